// workload: the per-session SPIFFE Workload API server.
//
// A Server answers the SpiffeWorkloadAPI service on one listening unix socket that its owner made (mode 0600
// inside a private directory). It holds no identity of its own: every call reads the daemon's current
// identity state through a Source and picks the session's one SVID with the session's Selector, so a session
// can never be handed another session's or the machine's identity. The three streaming calls (FetchX509SVID,
// FetchX509Bundles, FetchJWTBundles) send the current message at once and again whenever a new snapshot
// changes what the stream carries; FetchJWTSVID mints through the Source; ValidateJWTSVID checks a token
// locally against the bundle's JWT authorities (VerifyJWT). The two WIT calls answer Unimplemented.
//
// Every call except the WIT ones needs the metadata "workload.spiffe.io: true" (exactly one value, exactly
// that text), else it fails with InvalidArgument "security header missing from request". A session without
// its SVID, or any call before a bundle is held, gets PermissionDenied "no identity issued".
//
// Threads: Serve runs on the owner's task until Stop; each streaming call and each JWT minting runs on a
// thread of its own, many at once. Stop may come from any thread, before, during or after Serve. The Source
// must allow concurrent Changed, Snapshot and MintJWT calls. Nothing here logs: failures reach the client as
// gRPC statuses.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "identity/identity.h"
#include "spiffe/svid.h"

namespace grpc {
class Server;
}

namespace mervok::workload {

// The view of the daemon's identity that a server needs (the identity manager offers exactly these calls).
// All three may be called from any thread at once.
class Source {
 public:
  virtual ~Source() = default;
  // A signal that fires at the next publication of a snapshot. Taken before Snapshot() so that a
  // publication between the two is not missed.
  virtual std::shared_ptr<const base::Signal> Changed() = 0;
  // A JWT-SVID for the held SVID `spiffe_id` and `audience`.
  virtual base::Result<std::string> MintJWT(const base::Ctx& ctx, std::string_view spiffe_id,
                                            const std::vector<std::string>& audience) = 0;
  // The current snapshot (never null).
  virtual identity::SnapshotPtr Snapshot() = 0;
};

// The session's choice of its one SVID from a snapshot, or null when the snapshot does not hold it. Pure;
// called from any thread.
using Selector = std::function<spiffe::SVIDPtr(const identity::Snapshot&)>;

class Server {
 public:
  // `src` must outlive the server.
  Server(Source& src, Selector select);
  // Stops the server. Serve must have returned (or never have been called) by then.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves the listening socket `listener` (a bound, listening unix stream socket; the server owns it from
  // here and closes it before returning) until Stop. Returns success after Stop. After a Stop that came first,
  // it closes the listener and returns at once ("close: <reason>" if that fails). An accept failure that is
  // not passing (not a signal, an aborted connection or a lack of descriptors or memory) ends the serving
  // with "accept: <reason>"; calls in progress keep running until Stop. Call once.
  base::Result<void> Serve(int listener);

  // Stops at once, not gracefully: no further connection is accepted, the listener and every open connection
  // are closed and every running call is cancelled (a stream ends with OK on the server's side; its client
  // sees the connection go; a minting in progress sees its Ctx stopped). Returns once Serve has closed the
  // listener and every call has finished, which they do as soon as they see the cancellation, so Stop may
  // be called under a lock that the Source and the Selector never take (the daemon's session table). Final:
  // the server is not served again. Safe to call more than once, from any thread, and before Serve.
  void Stop();

 private:
  class Service;

  // Hands each connection on `listener` to `gs` until `wake` is readable (Stop) or accepting fails for good.
  base::Result<void> acceptLoop(int listener, int wake, grpc::Server* gs);

  Source& src_;
  Selector select_;
  std::unique_ptr<Service> service_;

  std::mutex mu_;
  int wake_fd_ = -1;                  // guarded by mu_; an eventfd while Serve runs: Stop writes it
  std::condition_variable done_cv_;
  std::unique_ptr<grpc::Server> gs_;  // guarded by mu_; kept until destruction so Stop can shut it down
  bool stopped_ = false;              // guarded by mu_; set once by Stop, never cleared
  bool serving_ = false;              // guarded by mu_; Serve runs and has not yet finished with the listener
  int stopping_ = 0;                  // guarded by mu_; Stop calls in progress (the destructor waits for them)
};

}  // namespace mervok::workload
