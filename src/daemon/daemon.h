// daemon: the long-running half of the program.
//
// Run builds the identity manager and the registrar client, starts the identity loop and the upkeep of the
// daemon's own /cli registration entry, opens the one NATS connection and serves the control socket: one
// thread (the control loop, daemon/loop.h) reads every connection's request and answers it. "status" and
// "reload" are answered there; "session" opens a session with a Workload API socket of its own and "wait" relays NATS
// messages, each for as long as its client keeps the connection open. At shutdown every connection task is
// waited for and the sessions still open are closed.
//
// Threads and locks. Tasks: the control loop (the caller of Serve), a few workers of it that subscribe and
// unsubscribe, one task per open session, the identity loop, the /cli upkeep (KeepCLI) and the NATS client's
// own tasks. A Daemon's public fields are const, set by its
// constructor. `mu_` guards the bus, the session table, the start time, the outcome of the last /cli put and
// the kick queue; it is held only for short copies and table changes (and while closeSessionLocked stops a
// session's server, so a session server's own lock comes after `mu_`). The identity manager, the registrar
// and NATS are never called while `mu_` is held.
//
// Logged records (keys in parentheses): warn "registrar off: sessions use per-scope entries made elsewhere"
// (err), error "identity loop stopped" (err), warn "nats disabled" (url, err), info "daemon listening" (socket,
// network, tenant), warn "accept" (err), warn "registrar: /cli entry not renewed" (err), info "registrar: /cli
// entry" (spiffe_id, expires), warn "registrar unreachable, session falls back to a per-scope entry" (scope,
// err), info "session opened" (id, scope, name, spiffe_id), info "session closed" (id), warn "registrar:
// session entry not deleted, it expires on its own" (session, err).
//
// Sessions. A "session" request gets a Workload API socket of its own, RUNTIME/sessions/RID/agent.sock (0600
// in a 0700 directory, RID 12 random hex digits), serving exactly one SVID: with a scope and a registrar, a
// registrar entry made for the session (the session's id is then the registrar's); with a scope and no usable
// registrar, the SVID whose path ends in the session infix and the scope; without a scope, the daemon's own
// /cli SVID. The session lasts as long as its connection: when the client closes it or dies, when the first
// answer cannot be written, or when the daemon stops, the server is stopped, the directory removed and the
// registrar entry deleted.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "config/config.h"
#include "daemon/collaborators.h"
#include "identity/identity.h"
#include "ipc/ipc.h"
#include "logging/logging.h"
#include "registrar/registrar.h"
#include "spiffe/bundle.h"
#include "text/text.h"
#include "tlsutil/tlsutil.h"
#include "workload/server.h"

namespace mervok::daemon {

class ControlLoop;

// Listen's failure when another daemon answers on the socket: "a daemon already listens on PATH".
inline constexpr base::ErrorKind ErrAlreadyListening{"a daemon already listens"};

// A control request must arrive within this time of the connection.
inline constexpr std::chrono::seconds kRequestLimit{10};
// How long a new registrar session waits for its SVID.
inline constexpr std::chrono::seconds kSessionWait{60};
// How long Listen tries to reach a daemon already on the socket.
inline constexpr std::chrono::seconds kProbeLimit{1};
// The most control connections served at once; one more is answered with ErrTooManyConnections and closed.
inline constexpr size_t kMaxConnections = 1024;
// How long a refusal may take to write.
inline constexpr std::chrono::milliseconds kRefusalLimit{100};
inline constexpr base::ErrorKind ErrTooManyConnections{"daemon: too many connections, try again later"};
// The /cli upkeep: renewed this long after a success; after a failure retried after kCLIRetryFirst, doubling
// up to kCLIRetryMax; while no machine credential is loaded, looked at again after kCLIIdle at the latest.
inline constexpr std::chrono::hours kCLIRenewal{24};
inline constexpr std::chrono::seconds kCLIRetryFirst{30};
inline constexpr std::chrono::minutes kCLIRetryMax{30};
inline constexpr std::chrono::hours kCLIIdle{1};
// The overall limit of one fetch from the bundle endpoint.
inline constexpr std::chrono::seconds kBundleFetchLimit{30};
// The budget of deleting one session's registrar entry, independent of the daemon's stop.
inline constexpr std::chrono::seconds kEndSessionLimit{5};
// After each change of the identity while a session waits for its SVID, the wait pauses this long: one sync
// publishes several times, and the new SVID comes with the last of them.
inline constexpr std::chrono::milliseconds kSessionSettle{500};

// The control socket's listener. The socket file is removed when the listener closes (unless another file
// has taken its place meanwhile).
class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Waits for the next connection and gives its descriptor (close-on-exec). Fails with "accept: REASON",
  // and with "accept: use of closed network connection" once Close has been called.
  base::Result<int> Accept();
  // Ends every pending and later Accept and removes the socket file. Idempotent; safe from any thread, also
  // while another thread is in Accept.
  void Close();
  bool Closed() const { return closed_.load(); }
  // The listening socket itself, for a caller that waits on it; still owned by the Listener.
  int Fd() const { return fd_; }
  const std::string& Path() const { return path_; }

 private:
  friend base::Result<std::unique_ptr<Listener>> Listen(const std::string& path);

// A listening unix stream socket at `path` (close-on-exec), its file at mode 0600 before anyone can connect.
// Fails with "listen unix PATH: bind: REASON" (also for a path too long for a socket), "... socket: ...",
// "... listen: ..." or "chmod PATH: REASON", leaving no file behind.
base::Result<int> listenUnix(const std::string& path);
  Listener(int fd, std::string path, dev_t dev, ino_t ino) : fd_(fd), path_(std::move(path)), dev_(dev), ino_(ino) {}

  int fd_;
  std::string path_;
  dev_t dev_;  // the socket file's identity, so that Close never removes a successor's socket
  ino_t ino_;
  std::atomic<bool> closed_{false};
  std::once_flag close_once_;
};

// Creates the control socket at `path`: makes its directory private (0700), refuses with "a daemon already
// listens on PATH" (ErrAlreadyListening) when a connection to `path` succeeds within kProbeLimit, otherwise
// removes whatever file is at `path` (a socket left by a daemon that died) and listens there with the socket
// file at mode 0600. Fails with PrivateDir's failure, "listen unix PATH: REASON" or "chmod PATH: REASON".
base::Result<std::unique_ptr<Listener>> Listen(const std::string& path);

// A listening unix stream socket at `path` (close-on-exec), its file at mode 0600 before anyone can connect.
// Fails with "listen unix PATH: bind: REASON" (also for a path too long for a socket), "... socket: ...",
// "... listen: ..." or "chmod PATH: REASON", leaving no file behind.
base::Result<int> listenUnix(const std::string& path);

// The trust bundle cached in the state directory (bundle.json) for `trust_domain`, or null when the file is
// missing, unreadable or does not parse.
spiffe::BundlePtr LoadCachedBundle(const config::Paths& paths, std::string_view trust_domain);

// The identity manager for `cfg`: the SPIRE server and network of the configuration, the machine credential
// loaded from the machine directory at each sync, the bundle fetched from the bundle endpoint (kBundleFetchLimit
// per fetch) and saved to bundle.json (0600, atomically), starting from the cached bundle.
std::unique_ptr<identity::Manager> NewIdentity(const config::Paths& paths, const logging::Logger& log,
                                               const config::Config& cfg);

// The registrar client and this process's Workload, as NewRegistrar makes them.
struct RegistrarSetup {
  registrar::Client Client;
  registrar::Workload Self;
};

// The registrar client for `cfg`, or none when the registrar endpoint is exactly "none". The client presents
// the machine credential (loaded from the machine directory at each call, chain as stored) and accepts the
// registrar by the X.509 authorities of `ident`'s current bundle (an empty pool while there is none); `ident`
// must outlive the client. Fails with registrar::Self's failure.
base::Result<std::optional<RegistrarSetup>> NewRegistrar(const config::Paths& paths, Identity& ident,
                                                         const config::Config& cfg);

// The X.509 authorities of `ident`'s current bundle as a pool, asked afresh at each call; an empty pool while
// there is no bundle. `ident` must outlive the function.
std::function<tlsutil::PoolPtr()> BundleRoots(Identity& ident);

// Raises the soft limit of open descriptors to the hard one (the daemon calls it at start).
void RaiseDescriptorLimit();

// The whole daemon: start-up in order (private runtime directory, control socket, identity manager,
// registrar, identity loop, /cli upkeep, NATS, "daemon listening") and then Serve until `stop` is requested.
// Fails with a start-up failure (runtime directory, socket) before anything else starts; otherwise returns
// success once the daemon has shut down, the NATS connection closed and its loops ended. `session_wait` is
// Daemon::SessionWait (zero: 60 seconds); only tests shorten it. `settled` is DaemonOptions::Settled.
base::Result<void> Run(const std::stop_token& stop, const config::Paths& paths, const logging::Logger& log,
                       const config::Config& cfg, std::chrono::nanoseconds session_wait = {},
                       std::function<void()> settled = {});

// One-slot queue of renewal requests for the /cli upkeep. Send never blocks; sends before a receive coalesce.
// While a waiter is armed, a send (or one already pending) requests stop on the waiter's source, which ends
// whatever wait that source's token governs.
class KickQueue {
 public:
  void Send();
  bool TryReceive();
  void Arm(std::stop_source wake);
  void Disarm();

 private:
  std::mutex mu_;
  bool pending_ = false;                 // guarded by mu_
  std::optional<std::stop_source> wake_;  // guarded by mu_
};

// What a Daemon is made of; the creator fills it in and hands it to the constructor.
struct DaemonOptions {
  config::Paths Paths;
  config::Config Cfg;  // with defaults applied
  std::shared_ptr<Identity> Ident;
  logging::Logger Log;  // the default logger drops every record
  std::shared_ptr<Registrar> Reg;  // null when the registrar is off
  registrar::Workload Self;        // told to the registrar
  // How long a new registrar session waits for its SVID; zero means kSessionWait.
  std::chrono::nanoseconds SessionWait{0};
  // How long a connection may take to send its request; zero means kRequestLimit.
  std::chrono::nanoseconds RequestLimit{0};
  // The clock of the status times and of the /cli schedule; the system clock when empty.
  std::function<text::TimePoint()> Now;
  // How the /cli upkeep waits: until `d` has passed, `changed` has fired, or `wake` is requested (a kick or the
  // daemon's stop). The default waits on `changed` with the real clock; tests replace it together with Now.
  std::function<void(const std::stop_token& wake, const base::Signal& changed, std::chrono::nanoseconds d)>
      CLIPause;
  // Called when the daemon has settled: once the control socket has been quiet for a while (LoopOptions::
  // Idle), and again after each later spell of requests. Empty: nothing is called.
  std::function<void()> Settled;
};

class Daemon {
 public:
  // A daemon made of `options`, the defaults filled in for what is left zero or empty.
  explicit Daemon(DaemonOptions options);
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // The options, with the defaults filled in; never changed.
  const config::Paths Paths;
  const config::Config Cfg;
  const std::shared_ptr<Identity> Ident;
  const logging::Logger Log;
  const std::shared_ptr<Registrar> Reg;
  const registrar::Workload Self;
  const std::chrono::nanoseconds SessionWait;
  const std::chrono::nanoseconds RequestLimit;
  const std::function<text::TimePoint()> Now;
  const std::function<void(const std::stop_token& wake, const base::Signal& changed, std::chrono::nanoseconds d)>
      CLIPause;
  const std::function<void()> Settled;

  // Serves the control socket: clears the sessions directory, serves every connection on the control loop
  // until `stop` is requested (which closes the listener), ends every wait and waits for every session's
  // task, then closes the sessions still open and deletes their registrar entries. Always succeeds.
  base::Result<void> Serve(const std::stop_token& stop, Listener& listener);

  // The daemon's state: the identity snapshot, the last /cli put, the NATS connection and the open sessions
  // (earliest first), read at separate moments.
  ipc::Status Status();

  // Sets the NATS connection; it is never replaced afterwards.
  void SetBus(std::shared_ptr<Bus> bus);

  // The /cli upkeep loop: puts the entry at the first snapshot with machine names, whenever the machine
  // certificate changes, 24 hours after each success, after a failure by the back-off, and at once after a
  // kick. Returns when `stop` is requested; at once when there is no registrar.
  void KeepCLI(const std::stop_token& stop);

  // The SVID whose ID ends in the configured /cli suffix as a TLS certificate. Fails with "no SPIFFE
  // identity: no entry ending in SUFFIX yet" (identity::ErrNoIdentity) before there is one. Called by the NATS
  // connection at each handshake.
  base::Result<tlsutil::CertificatePtr> CLICert();

  // Asks the /cli upkeep to renew at once; never blocks, repeated kicks coalesce.
  void kick();

 private:
  friend struct DaemonTestPeer;

  // One open session, owned by the table.
  struct Session {
    ipc::SessionInfo info;
    std::shared_ptr<workload::Server> ws;  // serves the session's socket; null only in tests
    std::thread serving;                   // runs ws->Serve, from when the client has its answer
    std::string dir;                       // the session's private directory
    std::string sid;                       // the registrar's session id; empty without a registrar entry
    int listener = -1;                     // the session's listening socket until ws serves it
  };
  // A registrar session entry whose SVID the identity manager holds.
  struct Registered {
    registrar::Entry entry;
    spiffe::SVIDPtr svid;
  };

  std::shared_ptr<Bus> getBus();
  std::shared_ptr<KickQueue> kickCh();
  text::TimePoint now() const { return Now(); }

  // One request, on the control loop's thread: answers "status" and "reload" there, hands a "session" to a
  // thread of its own and a "wait" to the loop's relay.
  void dispatch(const std::stop_token& stop, ControlLoop& loop, std::uint64_t id, const ipc::Request& request);
  // Answers `why` as a failure, logs it at warn level ("request refused") and closes the connection.
  void refuse(ipc::Conn& conn, const base::Error& why);
  // The "session" operation (sessions.cpp), holding the connection for as long as the session lasts.
  void serveSession(const std::stop_token& stop, ipc::Conn& conn, const ipc::SessionRequest& request);
  // Checks the request (scope, tenant), finds or makes the session's identity and opens its socket. Fails with
  // the message the client is answered with.
  base::Result<ipc::SessionInfo> openSession(const base::Ctx& ctx, const ipc::SessionRequest& request);
  // Makes a registrar session entry for `scope` and waits for its SVID; the entry is deleted again when the
  // SVID does not come.
  base::Result<Registered> registerSession(const base::Ctx& ctx, const std::string& scope);
  // Waits, within SessionWait (kSessionWait when zero), until the identity manager holds the SVID `spiffe_id`,
  // asking it to sync after each look. Fails with "no SPIFFE identity: SPIRE has not served ID after LIMIT"
  // (identity::ErrNoIdentity) or with the stop (base::ErrCanceled).
  base::Result<spiffe::SVIDPtr> awaitSVID(const base::Ctx& ctx, const std::string& spiffe_id);
  // Makes the session's private directory and socket, makes its Workload API server with `select` and enters
  // the session in the table; serveLater starts the serving.
  base::Result<ipc::SessionInfo> listenSession(const ipc::SessionRequest& request, workload::Selector select,
                                               const std::string& tenant, const std::string& sid,
                                               const std::string& spiffe_id);
  // Starts serving session `id`'s socket on a thread of its own, unless it was closed meanwhile.
  void serveLater(const std::string& id);
  // With mu_ held: removes session `id` from the table, stops its server and removes its directory; gives its
  // registrar session id ("" when it had none or `id` is not in the table). The server's thread is joined by
  // the next joinEnded.
  std::string closeSessionLocked(const std::string& id);
  // Without mu_: joins the server threads of the sessions closed so far.
  void joinEnded();
  // Deletes a registrar session entry within kEndSessionLimit of its own; nothing for "" or no registrar.
  void endSession(const std::string& sid);

  // One put of the /cli entry; records its outcome for the status.
  base::Result<void> putCLI(const base::Ctx& ctx, const identity::Snapshot& snapshot);

  std::mutex mu_;
  std::shared_ptr<Bus> bus_;                           // guarded by mu_
  std::unordered_map<std::string, Session> sessions_;  // guarded by mu_
  std::vector<std::thread> ended_;                     // guarded by mu_: server threads of closed sessions
  text::Time started_;                                 // guarded by mu_
  ipc::RegistrarInfo reg_;                             // guarded by mu_
  std::shared_ptr<KickQueue> kicks_;                   // guarded by mu_; made on first use
};

}  // namespace mervok::daemon
