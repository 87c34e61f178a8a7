// Sessions: a command run with an identity of its own, served on a Workload API socket of the session's.
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "daemon/daemon.h"
#include "fsutil/fsutil.h"

namespace mervok::daemon {

using base::Error;

namespace {

// A session's server together with the identity it reads, which must outlive it.
struct servedIdentity {
  // `*src` is the member, since `ident` has been moved from by then. This needs src declared
  // before server: members are built in that order and destroyed in reverse, so the server goes
  // before the identity it reads.
  servedIdentity(std::shared_ptr<Identity> ident, workload::Selector select)
      : src(std::move(ident)), server(*src, std::move(select)) {}
  std::shared_ptr<Identity> src;
  workload::Server server;
};

// 6 bytes of the system's random source as 12 lower-case hex digits.
base::Result<std::string> newID() {
  unsigned char b[6];
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so each pass fills
  // the rest from offset `got`.
  while (got < sizeof b) {
    const auto n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::Errno("getrandom", errno);
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char c : b) {
    // High half first, with leading zeros kept: 0x4f gives "4f" and 0x0a gives "0a", hence 12
    // digits for 6 bytes.
    id.push_back(kHex[c >> 4]);
    id.push_back(kHex[c & 15]);
  }
  return id;
}

// Matches one exact ID. The lambda owns the string because the selector outlives the openSession
// call that makes it.
workload::Selector byID(std::string id) {
  return [id = std::move(id)](const identity::Snapshot& s) { return s.ByID(id); };
}

// legacySelector: the first SVID whose path ends in `suffix`.
workload::Selector bySuffix(std::string suffix) {
  return [suffix = std::move(suffix)](const identity::Snapshot& s) { return s.Find(suffix); };
}

}  // namespace

void Daemon::serveSession(const std::stop_token& stop, ipc::Conn& conn, const ipc::SessionRequest& request) {
  const base::Ctx ctx{stop};
  auto info = openSession(ctx, request);
  if (!info) {
    (void)conn.Send(ipc::Failure(info.error()), ctx);
    return;
  }
  // Whichever way this function returns, the session ends with it.
  struct closing {
    Daemon& d;
    const std::string& id;
    // Only the map work runs under mu_; joining threads and asking the registrar can take long and
    // come after it. The log line is last, so once it appears the directory is gone and the delete
    // has been tried.
    ~closing() {
      std::string sid;
      {
        std::lock_guard lock(d.mu_);
        sid = d.closeSessionLocked(id);
      }
      d.joinEnded();
      d.endSession(sid);
      d.Log.Info("session closed", {{"id", id}});
    }
  } closing{*this, info->ID};

  ipc::Response answer;
  answer.OK = true;
  answer.Session = *info;
  if (!conn.Send(answer, ctx)) return;
  serveLater(info->ID);

  // What the client sends is of no interest, only its end. Stopped and joined when this function returns.
  const auto ended = std::make_shared<base::Signal>();
  // Declared after `closing`, so it is destroyed first: its destructor requests `own` to stop and
  // joins, which ends the use of `conn` before the session is torn down. The wait below returns at
  // the client's end or at the daemon's stop.
  std::jthread watcher([&conn, ended](std::stop_token own) {
    (void)conn.DiscardUntilEnd(base::Ctx{own});
    ended->Fire();
  });
  (void)ended->Wait(stop);
}

base::Result<ipc::SessionInfo> Daemon::openSession(const base::Ctx& ctx, const ipc::SessionRequest& request) {
  const std::string& scope = request.Scope;
  if (!scope.empty() && !registrar::ScopeOK(scope)) {
    return Error("scope " + text::Quote(scope) + ": a lower-case letter, then 1-30 lower-case letters or dashes");
  }
  // An empty tenant means the daemon's own. The comparison is exact, so "Acme" is refused where
  // "acme" is served.
  const std::string tenant = request.Tenant.empty() ? Cfg.Tenant : request.Tenant;
  if (tenant != Cfg.Tenant) {
    return Error("this daemon serves tenant " + text::Quote(Cfg.Tenant) + ", not " + text::Quote(tenant) +
                 " (set \"tenant\" in config.json)");
  }

  workload::Selector select;
  std::string spiffe_id;
  std::string sid;
  // Success pins the session to its own entry. An unreachable registrar leaves `select` empty,
  // which leads to the per-scope entry below; any other error is the answer.
  if (!scope.empty() && Reg) {
    auto reg = registerSession(ctx, scope);
    if (reg) {
      select = byID(reg->svid->ID);
      spiffe_id = reg->svid->ID;
      sid = reg->entry.Session;
    } else if (registrar::Unreachable(reg.error())) {
      Log.Warn("registrar unreachable, session falls back to a per-scope entry", {{"scope", scope}, {"err", reg.error()}});
    } else {
      return reg.error().Wrap("session");
    }
  }
  if (!select) {
    const std::string suffix = scope.empty() ? Cfg.Identity.CLISuffix : Cfg.Identity.SessionInfix + scope;
    const auto snap = Ident->Snapshot();
    const auto svid = snap->Find(suffix);
    if (!svid) {
      // Without an agent SVID no entry can be judged missing, so this reports the last sync error
      // instead of blaming the registration.
      if (!snap->Agent) return Error("identity not ready (" + (snap->LastError.empty() ? std::string("no sync yet") : snap->LastError) + ")");
      return Error(std::string(identity::ErrNoIdentity.Text) + ": no SPIRE entry for this machine ends in " + suffix,
                   identity::ErrNoIdentity);
    }
    select = bySuffix(suffix);
    spiffe_id = svid->ID;
  }

  auto info = listenSession(request, std::move(select), tenant, sid, spiffe_id);
  if (!info) {
    // Nobody else would delete the registrar's entry now, as no session in the map carries its
    // sid. An empty sid makes this a no-op.
    endSession(sid);
    return info.error();
  }
  Log.Info("session opened", {{"id", info->ID}, {"scope", scope}, {"name", request.Name}, {"spiffe_id", spiffe_id}});
  return info;
}

base::Result<Daemon::Registered> Daemon::registerSession(const base::Ctx& ctx, const std::string& scope) {
  auto entry = Reg->PostSession(ctx, scope, Self);
  if (!entry) return entry.error();
  auto svid = awaitSVID(ctx, entry->SpiffeID);
  if (!svid) {
    endSession(entry->Session);
    return svid.error();
  }
  return Registered{std::move(*entry), std::move(*svid)};
}

base::Result<spiffe::SVIDPtr> Daemon::awaitSVID(const base::Ctx& ctx, const std::string& spiffe_id) {
  // A zero or negative SessionWait selects the default.
  const auto limit = SessionWait > std::chrono::nanoseconds::zero() ? SessionWait : std::chrono::nanoseconds(kSessionWait);
  const auto deadline = base::Clock::now() + std::chrono::duration_cast<base::Clock::duration>(limit);
  for (;;) {
    // Taken before the lookup, so a snapshot published between the lookup and the wait still wakes
    // the wait.
    const auto changed = Ident->Changed();
    if (auto svid = Ident->Snapshot()->ByID(spiffe_id)) return svid;
    Ident->Reload();
    const auto left = deadline - base::Clock::now();
    if (left <= base::Clock::duration::zero() || !changed->WaitFor(ctx.Stop, left)) {
      // WaitFor fails both on a stop and on a time-out; the token tells them apart.
      if (ctx.Stop.stop_requested()) return Error(base::ErrCanceled);
      return Error(std::string(identity::ErrNoIdentity.Text) + ": SPIRE has not served " + spiffe_id + " after " +
                       text::FormatDuration(limit),
                   identity::ErrNoIdentity);
    }
    // Spaces out the reloads when snapshots keep changing without the wanted SVID. The lookup
    // precedes the deadline check, so an SVID that arrives during this pause is still accepted.
    if (!base::SleepFor(ctx.Stop, kSessionSettle)) return Error(base::ErrCanceled);
  }
}

base::Result<ipc::SessionInfo> Daemon::listenSession(const ipc::SessionRequest& request, workload::Selector select,
                                                     const std::string& tenant, const std::string& sid,
                                                     const std::string& spiffe_id) {
  auto rid = newID();
  if (!rid) return rid.error();
  // Named by the random id even when the registrar supplies the session's ID, so the path does not
  // depend on its answer.
  const std::string dir = Paths.SessionDir(*rid);
  const std::string socket = (std::filesystem::path(dir) / "agent.sock").string();
  if (auto r = fsutil::PrivateDir(Paths.SessionsDir()); !r) return r.error();
  if (auto r = fsutil::PrivateDir(dir); !r) return r.error();
  auto fd = listenUnix(socket);
  if (!fd) {
    (void)fsutil::RemoveAll(dir);
    return fd.error();
  }

  Session s;
  const auto served = std::make_shared<servedIdentity>(Ident, std::move(select));
  // Points at the server but shares ownership of the whole servedIdentity, so the copy held by the
  // serving thread keeps the identity alive too.
  s.ws = std::shared_ptr<workload::Server>(served, &served->server);
  s.listener = *fd;  // served once the client has its answer (serveLater)
  s.dir = dir;
  s.sid = sid;
  s.info.ID = sid.empty() ? *rid : sid;
  s.info.Scope = request.Scope;
  s.info.Tenant = tenant;
  s.info.Name = request.Name;
  s.info.PID = request.PID;
  s.info.SpiffeID = spiffe_id;
  s.info.Socket = socket;
  s.info.Started = text::Local(now());
  const ipc::SessionInfo info = s.info;
  // Locked only now: the socket and directory are made without holding up other users of mu_.
  std::lock_guard lock(mu_);
  sessions_[info.ID] = std::move(s);
  return info;
}

// The session's server starts serving its socket only now that the client has its answer: making a gRPC
// server (its threads among them) beside the answer slowed the answer. A client that connects before then
// waits in the socket's backlog, as it would for a server still being made.
void Daemon::serveLater(const std::string& id) {
  std::lock_guard lock(mu_);
  const auto it = sessions_.find(id);
  if (it == sessions_.end() || it->second.listener < 0) return;  // closed meanwhile
  Session& s = it->second;
  s.serving = std::thread([ws = s.ws, fd = s.listener] { (void)ws->Serve(fd); });
  // The descriptor now belongs to the serving side; -1 keeps closeSessionLocked from closing it as
  // well.
  s.listener = -1;
}

// The caller holds mu_. Returns the registrar's session id to delete, or "" for an unknown or
// already closed session, so a second call does nothing.
std::string Daemon::closeSessionLocked(const std::string& id) {
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) return "";
  Session s = std::move(it->second);
  sessions_.erase(it);
  if (s.ws) s.ws->Stop();
  if (s.listener >= 0) ::close(s.listener);  // never served
  // Not joined here because mu_ is held, and not dropped because destroying a joinable std::thread
  // terminates the process. joinEnded takes it from ended_.
  if (s.serving.joinable()) ended_.push_back(std::move(s.serving));
  (void)fsutil::RemoveAll(s.dir);  // never through a link planted inside
  return s.sid;
}

void Daemon::joinEnded() {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mu_);
    // The swap gives each thread to exactly one caller, which may thereby join threads of other
    // sessions that ended at the same time.
    ended.swap(ended_);
  }
  for (auto& t : ended) t.join();
}

void Daemon::endSession(const std::string& sid) {
  if (sid.empty() || !Reg) return;
  // A fresh context rather than the session's, whose stop has already been requested at shutdown
  // and would cancel the delete.
  const base::Ctx ctx = base::Ctx{}.WithTimeout(kEndSessionLimit);  // also during shutdown
  if (auto r = Reg->DeleteSession(ctx, sid); !r) {
    Log.Warn("registrar: session entry not deleted, it expires on its own", {{"session", sid}, {"err", r.error()}});
    return;
  }
  Ident->Reload();
}

}  // namespace mervok::daemon
