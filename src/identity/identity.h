// identity: the daemon's single keeper of SPIFFE identity.
//
// One loop (Run) syncs with the SPIRE server again and again: it loads the machine credential, makes sure a
// trust bundle is held, attests or renews the agent SVID, refreshes the bundle, lists the entries the server
// authorizes for this machine and keeps one X.509-SVID per entry, each renewed at half its life. Every result
// is published as an immutable Snapshot together with a change signal that wakes every waiter.
//
// Threads: one thread runs Run (and with it every sync). Snapshot, Changed, Reload and MintJWT may be called
// from any thread. The manager's one lock is held only to copy or replace the snapshot and swap the signal,
// never across I/O or a hook. Snapshots, bundles and SVIDs are never changed once published, so readers share
// them without locks. A reader that must not miss a change takes Changed() first, then Snapshot(), acts on
// the snapshot, then waits on the signal it took:
//
//   auto changed = manager.Changed();
//   auto snap = manager.Snapshot();
//   if (!ready(*snap) && !changed->Wait(stop)) return;  // stopped; otherwise read the snapshot again
//
// One sync publishes up to five times, so a waiter may wake several times per sync.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "logging/logging.h"
#include "machine/machine.h"
#include "spiffe/bundle.h"
#include "spiffe/svid.h"
#include "spire/client.h"
#include "spire/session.h"
#include "text/text.h"
#include "tlsutil/tlsutil.h"

namespace mervok::identity {

using TimePoint = text::TimePoint;

// The failure of asking for an identity that is not held (also used by the daemon).
inline constexpr base::ErrorKind ErrNoIdentity{"no SPIFFE identity"};

// The longest pause between syncs unless the manager is told otherwise.
inline constexpr std::chrono::minutes kDefaultPollInterval{5};
// The bound of each call to the SPIRE server during a sync or a JWT request (attestation has its own).
inline constexpr std::chrono::seconds kCallTimeout{30};

// The manager's published state. Never changed once published.
struct Snapshot {
  // The names of the machine credential last loaded and found unexpired; none before that.
  std::optional<machine::Names> Machine;
  // That credential's not-after time.
  TimePoint MachineExpires{};
  // The current agent SVID, or null.
  spiffe::SVIDPtr Agent;
  // The current trust bundle, or null.
  spiffe::BundlePtr Bundle;
  // The workload SVIDs, one per authorized entry (after a partial minting failure an entry may also keep its
  // old SVID behind its new one).
  std::vector<spiffe::SVIDPtr> SVIDs;
  // The start of the last sync that reached its final publication; zero before.
  TimePoint LastSync{};
  // The message of the last failed sync; empty after a sync that succeeded.
  std::string LastError;

  // The first SVID whose ID parses as a URI whose path ends with `suffix` (IDs that do not parse are
  // skipped), or null.
  spiffe::SVIDPtr Find(std::string_view suffix) const;
  // The first SVID whose ID is exactly `id`, or null.
  spiffe::SVIDPtr ByID(std::string_view id) const;
  // The bundle's pool, or an empty pool (which trusts nothing) when no bundle is held.
  tlsutil::Pool Roots() const;
};
using SnapshotPtr = std::shared_ptr<const Snapshot>;

// The pause after the n-th failure in a row (n >= 1): 1 s doubling up to 60 s.
std::chrono::nanoseconds RetryDelay(int failures);

// What a Manager is made of; the creator fills it in and hands it to the constructor.
struct ManagerOptions {
  // The SPIRE server address and trust domain.
  spire::Client Client;
  // Loads the machine credential; required.
  std::function<base::Result<machine::Credential>()> LoadCredential;
  // Fetches the bundle from the bundle endpoint; required. Called only while no bundle is held.
  std::function<base::Result<spiffe::BundlePtr>(const base::Ctx&)> FetchBundle;
  // Stores a new bundle (the daemon writes bundle.json); optional. A failure is logged once ("saving bundle
  // failed"), and the bundle is stored again at the start of every later sync until a store succeeds (or a
  // newer bundle takes its place); the failures of such a spell are not logged again.
  std::function<base::Result<void>(const spiffe::Bundle&)> SaveBundle;
  // The bundle to start with (the cached one), or null.
  spiffe::BundlePtr Bundle;
  // The longest pause between syncs; kDefaultPollInterval when zero.
  std::chrono::nanoseconds PollInterval{0};
  // The clock; the system clock when empty.
  std::function<TimePoint()> Now;
  // Where records go; the default logger drops them.
  logging::Logger Log;
  // How Run waits between syncs: until `d` has passed, a reload is pending (consume it), or `stop`. The
  // default waits on `reload` with the real clock; tests replace it.
  std::function<void(const std::stop_token& stop, std::chrono::nanoseconds d, base::Kick& reload)> Pause;
};

class Manager {
 public:
  // A manager with `options`, the defaults filled in for what is left empty; the first snapshot holds
  // options.Bundle and nothing else.
  explicit Manager(ManagerOptions options);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The published snapshot (never null).
  SnapshotPtr Snapshot();
  // The current change signal; it fires at the next publication.
  std::shared_ptr<const base::Signal> Changed();
  // Asks for a sync now; never blocks. Requests made while a sync runs collapse into one further sync.
  void Reload();
  // The sync loop: syncs at once, then again at the time each sync names, on Reload, or after a failure
  // (logged as "identity sync failed") after RetryDelay. Returns only when `stop` is requested, with
  // base::ErrCanceled.
  base::Result<void> Run(const std::stop_token& stop);
  // One sync. Returns when the next one is due; a failure is also published as LastError. Syncs must not
  // overlap: only the thread that runs Run calls it (or a test, instead of Run). Each call to the server
  // within it is bounded by kCallTimeout, the attestation by the client's AttestTimeout.
  base::Result<TimePoint> Sync(const base::Ctx& ctx);
  // A JWT-SVID for the held SVID whose ID is `spiffe_id`, minted over a fresh session. Without that SVID, an
  // agent SVID or a bundle: "no SPIFFE identity: <id>" (ErrNoIdentity), without contacting the server.
  base::Result<std::string> MintJWT(const base::Ctx& ctx, std::string_view spiffe_id,
                                    const std::vector<std::string>& audience);

 private:
  // Applies `change` to a copy of the snapshot, publishes it and fires the change signal.
  void publish(const std::function<void(identity::Snapshot&)>& change);
  base::Result<TimePoint> sync(const base::Ctx& ctx);
  base::Result<spiffe::SVIDPtr> agentSVID(const base::Ctx& ctx, const identity::Snapshot& snap,
                                         const spiffe::Bundle& bundle, const machine::Credential& cred,
                                         TimePoint now);
  // Stores `bundle` by SaveBundle; on failure keeps it in unsaved_ for the next sync.
  void saveBundle(spiffe::BundlePtr bundle);

  const ManagerOptions opts_;  // with the defaults filled in
  std::mutex mu_;
  SnapshotPtr snap_;                         // guarded by mu_
  std::shared_ptr<base::Signal> changed_;    // guarded by mu_
  base::Kick reload_;
  // Only the sync thread touches these.
  std::string attested_;  // serial (decimal) of the machine certificate of the last attestation
  std::string entry_set_;  // the authorized entries last logged
  spiffe::BundlePtr unsaved_;  // a bundle whose store failed and is to be tried again; null when none
};

}  // namespace mervok::identity
