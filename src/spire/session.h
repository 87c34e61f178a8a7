// spire: the agent's session with the SPIRE server.
//
// A Session is one gRPC connection on which the agent SVID is the TLS client certificate (made by
// Client::Session). Over it the agent renews its own SVID, refreshes the trust bundle, lists the registration
// entries the server authorizes for it, mints one X.509-SVID per entry and, on demand, a JWT-SVID.
//
// Sessions are short-lived: one per sync, one per renewal attempt, one per JWT request. A Session is used by
// one thread at a time and closed by its user. Every call runs under the caller's Ctx as is (no time limit is
// added here). A TLS failure (the server no longer accepting the agent SVID, for example) shows as the first
// call's error. Nothing here logs or retries.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "spiffe/bundle.h"
#include "spiffe/svid.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace mervok::spire {

// A registration entry as the agent sees it.
struct Entry {
  std::string ID;
  // "spiffe://" + trust domain + path, as the server states them.
  std::string SpiffeID;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// What MintX509 made: the SVIDs of the entries that succeeded (in entry order) and, when any entry failed, one
// error. Both can be present at once.
struct Minted {
  std::vector<spiffe::SVIDPtr> SVIDs;
  std::optional<base::Error> Err;
};

class Session {
 public:
  Session() = default;
  explicit Session(std::shared_ptr<grpc::Channel> conn) : conn_(std::move(conn)) {}

  // A renewed agent SVID for a fresh key. Fails with newCSR's failure, "spire: renew agent: %w" or
  // svidFromProto's failure.
  base::Result<spiffe::SVIDPtr> RenewAgent(const base::Ctx& ctx);

  // The server's bundle. Fails with "spire: bundle: %w" or bundleFromProto's failure.
  base::Result<spiffe::BundlePtr> Bundle(const base::Ctx& ctx);

  // The entries the server authorizes for this agent, in the server's order, unfiltered. An entry without
  // SPIFFE ID gets "spiffe://". Fails with "spire: entries: %w".
  base::Result<std::vector<Entry>> Entries(const base::Ctx& ctx);

  // One X.509-SVID per entry, each for a key of its own, in one BatchNewX509SVID call (none for an empty
  // list). Whole-call failures leave no SVIDs: newCSR's failure, "spire: mint: %w", or "spire: mint: %d results
  // for %d entries". A refused entry gives "entry %s: %s" (its ID and the server's message) and an SVID that
  // fails its checks gives svidFromProto's failure; those are joined one per line in entry order and the
  // other entries' SVIDs (with EntryID set) are returned with them.
  Minted MintX509(const base::Ctx& ctx, const std::vector<Entry>& entries);

  // A JWT-SVID for the entry and audience. Fails with "spire: jwt: %w". An answer without SVID gives "".
  base::Result<std::string> MintJWT(const base::Ctx& ctx, std::string_view entry_id,
                                    const std::vector<std::string>& audience);

  // Releases the connection.
  base::Result<void> Close();

 private:
  std::shared_ptr<grpc::Channel> conn_;
};

}  // namespace mervok::spire
