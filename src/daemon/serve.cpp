// Serving the control socket, the dispatch of one request and the status record.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <new>
#include <system_error>

#include "daemon/daemon.h"
#include "daemon/loop.h"
#include "fsutil/fsutil.h"
#include "version/version.h"

namespace mervok::daemon {

using base::Error;

namespace {

// A time point still at the epoch counts as unset and becomes an empty text::Time, so a status
// does not show 1970 for something that never happened.
text::Time timeOf(text::TimePoint t) { return t == text::TimePoint{} ? text::Time{} : text::Local(t); }

ipc::Response failure(std::string message) { return ipc::Failure(Error(std::move(message))); }

}  // namespace

// Settings left out get their defaults here: a duration of zero or less becomes kSessionWait or
// kRequestLimit, and an empty Now or CLIPause becomes the system clock or a wait on the signal.
// Code that uses the members therefore need not test them again.
Daemon::Daemon(DaemonOptions o)
    : Paths(std::move(o.Paths)),
      Cfg(std::move(o.Cfg)),
      Ident(std::move(o.Ident)),
      Log(std::move(o.Log)),
      Reg(std::move(o.Reg)),
      Self(std::move(o.Self)),
      SessionWait(o.SessionWait > std::chrono::nanoseconds::zero() ? o.SessionWait : kSessionWait),
      RequestLimit(o.RequestLimit > std::chrono::nanoseconds::zero() ? o.RequestLimit : kRequestLimit),
      Now(o.Now ? std::move(o.Now)
                : [] { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }),
      CLIPause(o.CLIPause ? std::move(o.CLIPause)
                          : [](const std::stop_token& wake, const base::Signal& changed, std::chrono::nanoseconds d) {
                              (void)changed.WaitFor(wake, std::chrono::duration_cast<base::Clock::duration>(d));
                            }),
      Settled(std::move(o.Settled)) {}

// The first bus stays for the daemon's life; a later call leaves it in place and drops its
// argument.
void Daemon::SetBus(std::shared_ptr<Bus> bus) {
  std::lock_guard lock(mu_);
  if (!bus_) bus_ = std::move(bus);
}

// Hands out a shared_ptr of the caller's own, so the bus can be used after mu_ is released. It is
// null until SetBus has been called.
std::shared_ptr<Bus> Daemon::getBus() {
  std::lock_guard lock(mu_);
  return bus_;
}

base::Result<void> Daemon::Serve(const std::stop_token& stop, Listener& listener) {
  {
    // Status reads started_ under the same lock.
    std::lock_guard lock(mu_);
    started_ = text::Local(now());
  }
  (void)fsutil::RemoveAll(Paths.SessionsDir());  // what an earlier daemon left; never through a link

  LoopOptions options;
  options.RequestLimit = RequestLimit;
  options.Idle = Settled;
  auto loop = ControlLoop::New(Log, options, [this, stop](ControlLoop& l, ControlLoop::ConnID id, ipc::Request r) {
    dispatch(stop, l, id, r);
  });
  // A stop requested before this line runs the callback at once, here. The destructor waits for a
  // callback that is running on another thread, so the listener is not touched through it after
  // Serve returns.
  std::stop_callback close_listener(stop, [&listener] { listener.Close(); });
  if (loop) {
    (*loop)->Listen(listener.Fd());
    (*loop)->Run(stop);
  } else {
    // Without a loop nothing is served, but the clean-up below still runs and the result is Ok.
    Log.Warn("accept", {{"err", loop.error()}});
  }

  std::vector<std::string> sids;
  {
    std::lock_guard lock(mu_);
    std::vector<std::string> ids;
    // The ids are copied first so that sessions_ is not being iterated while closeSessionLocked
    // changes it.
    for (const auto& [id, s] : sessions_) ids.push_back(id);
    for (const auto& id : ids) {
      if (auto sid = closeSessionLocked(id); !sid.empty()) sids.push_back(std::move(sid));
    }
  }
  joinEnded();
  // Runs after mu_ is released, so ending the entries does not hold up others that need the lock.
  // Sessions with an empty sid were left out above.
  for (const auto& sid : sids) endSession(sid);
  return base::Ok();
}

// For the session threads: the loop's own Answer and Refuse may be called on the loop's thread
// only. The deadline keeps a client that does not read from holding the thread longer than
// kRefusalLimit.
void Daemon::refuse(ipc::Conn& conn, const base::Error& why) {
  Log.Warn("request refused", {{"err", why}});
  // A fresh connection's send buffer takes the answer at once; a client that is gone is no concern.
  conn.SetDeadline(base::Clock::now() + kRefusalLimit);
  (void)conn.Send(ipc::Failure(why));
  conn.Close();
}

// Runs on the loop's thread, so whatever blocks here holds up every connection. Each path answers,
// starts a wait or detaches a session exactly once. Op is compared exactly: "STATUS" is unknown.
void Daemon::dispatch(const std::stop_token& stop, ControlLoop& loop, std::uint64_t id, const ipc::Request& request) {
  const std::string& op = request.Op;
  if (op == "status") {
    ipc::Response r;
    r.OK = true;
    r.Status = Status();
    loop.Answer(id, r);
  } else if (op == "reload") {
    Ident->Reload();
    kick();
    ipc::Response r;
    // Says only that the request was taken; no outcome of the reload is looked at.
    r.OK = true;
    loop.Answer(id, r);
  } else if (op == "session") {
    if (!request.Session) return loop.Answer(id, failure("session: no parameters"));
    // The parameters are copied because `request` is gone once the dispatch returns, while the
    // body runs on. Capturing `this` holds because Run joins the session threads before Serve goes
    // on.
    loop.Detach(id, [this, stop, session = *request.Session](ipc::Conn conn) {
      // Memory that runs out while serving ends this request only.
      try {
        serveSession(stop, conn, session);
      } catch (const std::bad_alloc&) {
        refuse(conn, Error("daemon: cannot serve the request: out of memory"));
      } catch (const std::system_error& e) {
        // std::system_error is what the standard library throws when, for example, a thread cannot
        // be started. Left uncaught in a thread's function, it would end the whole process.
        refuse(conn, Error(std::string("daemon: cannot serve the request: ") + e.what()));
      }
    });
  } else if (op == "wait") {
    if (!request.Wait || request.Wait->Subject.empty()) return loop.Answer(id, failure("wait: no subject"));
    // The bus may still be null here; the client is then told that nats is not connected.
    loop.StartWait(id, getBus(), request.Wait->Subject);
  } else {
    loop.Answer(id, failure("unknown op " + text::Quote(op)));
  }
}

// The identity fields all come from one snapshot, so they agree with each other even when a sync
// finishes meanwhile. mu_ is taken in short stretches and is free when getBus is called, since
// getBus locks it itself.
ipc::Status Daemon::Status() {
  const identity::SnapshotPtr snap = Ident->Snapshot();
  ipc::Status s;
  s.Version = version::Get().Version;
  s.PID = ::getpid();
  s.Network = Cfg.Network;
  s.Tenant = Cfg.Tenant;
  s.LastSync = timeOf(snap->LastSync);
  s.LastError = snap->LastError;
  if (snap->Machine) {
    s.Account = snap->Machine->Account;
    s.Person = snap->Machine->Person;
    s.Machine = snap->Machine->Machine;
    s.MachineExpires = timeOf(snap->MachineExpires);
  }
  if (snap->Agent) {
    s.AgentID = snap->Agent->ID;
    s.AgentExpires = timeOf(snap->Agent->Expires());
  }
  if (const auto cli = snap->Find(Cfg.Identity.CLISuffix)) s.DaemonID = cli->ID;
  for (const auto& svid : snap->SVIDs) s.SVIDs.push_back({svid->ID, timeOf(svid->Expires())});

  {
    std::lock_guard lock(mu_);
    s.Registrar = reg_;
    s.Started = started_;
  }
  // Must follow the copy of reg_, which would otherwise overwrite the configured URL.
  s.Registrar.URL = text::RedactURL(Cfg.Endpoints.Registrar);
  s.Registrar.Error = text::RedactURL(s.Registrar.Error);

  if (const auto bus = getBus()) {
    s.NATS = {text::RedactURL(bus->URL()), bus->Connected(), ""};
    if (!s.NATS.Connected) s.NATS.Error = text::RedactURL(bus->LastError());
  } else {
    // No bus has been set yet: the configured endpoint is shown as not connected, with no error.
    s.NATS = {text::RedactURL(Cfg.Endpoints.NATS), false, ""};
  }
  s.LastError = text::RedactURL(s.LastError);

  {
    std::lock_guard lock(mu_);
    for (const auto& [id, session] : sessions_) s.Sessions.push_back(session.info);
  }
  // Compares instants, so sessions recorded in different time zones still sort rightly. The order
  // of two with the same start is not fixed.
  std::sort(s.Sessions.begin(), s.Sessions.end(),
            [](const ipc::SessionInfo& a, const ipc::SessionInfo& b) { return a.Started.At < b.Started.At; });
  return s;
}

}  // namespace mervok::daemon
