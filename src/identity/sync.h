// identity/sync.h: the rules of one sync, used by the Manager and its tests only (not part of the module's
// interface).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "identity/identity.h"
#include "spiffe/bundle.h"
#include "spiffe/svid.h"
#include "spire/session.h"

namespace mervok::identity {

// True when both bundles have the same X.509 authorities (DER, in order) and JWT key IDs (in order). Trust
// domain, sequence number, refresh hint and the JWT keys themselves are not compared.
bool sameRoots(const spiffe::Bundle& a, const spiffe::Bundle& b);

// When the next sync is due: the earliest of now + poll, the agent SVID's half life and each SVID's half
// life (on equal times the earlier candidate stays).
TimePoint nextSync(TimePoint now, std::chrono::nanoseconds poll, const spiffe::SVIDPtr& agent,
                   const std::vector<spiffe::SVIDPtr>& svids);

// The workload SVIDs for `entries` given the previous ones. An old SVID is kept when its ID is still the
// entry's SPIFFE ID and its half life lies after `now`; every other entry is minted by `mint` (one call, in
// entry order, none when nothing is needed). The list is the kept SVIDs then the minted ones, each in entry
// order. When minting failed, each entry that needed an SVID also keeps its old one while it is unexpired.
// `noted` is "ID=SpiffeID" of every entry joined with ","; it goes to `on_noted` (when set) before anything
// is minted.
struct Refreshed {
  std::vector<spiffe::SVIDPtr> SVIDs;
  std::optional<base::Error> Err;
  std::string Noted;
};
using MintFn = std::function<spire::Minted(const std::vector<spire::Entry>&)>;
using NotedFn = std::function<void(const std::string& noted)>;
Refreshed refreshSVIDs(const MintFn& mint, const std::vector<spire::Entry>& entries,
                       const std::vector<spiffe::SVIDPtr>& old, TimePoint now, const NotedFn& on_noted = nullptr);

}  // namespace mervok::identity
