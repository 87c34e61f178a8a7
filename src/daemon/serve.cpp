// The accept loop, the dispatch of one connection and the status record.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <list>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

#include "daemon/daemon.h"
#include "version/version.h"

namespace mervok::daemon {

using base::Error;

namespace {

// After this many accept failures in a row the loop pauses between attempts (kAcceptPauseFirst, doubling up
// to kAcceptPauseMax), so that a lasting failure such as running out of descriptors does not spin.
constexpr int kAcceptFailuresBeforePause = 2;
constexpr std::chrono::milliseconds kAcceptPauseFirst{5};
constexpr std::chrono::seconds kAcceptPauseMax{1};

// The connection tasks of one Serve. Only the accept loop touches the list.
class connTasks {
 public:
  // Starts `body` on a thread of its own; when no thread can be made the std::system_error is passed on and
  // nothing is left behind.
  template <class F>
  void Start(F body) {
    reap();
    auto& task = tasks_.emplace_back();
    try {
      task.thread = std::thread([body = std::move(body), &done = task.done]() mutable {
        body();
        done.store(true);
      });
    } catch (...) {
      tasks_.pop_back();
      throw;
    }
  }
  // The tasks still running, after joining the finished ones.
  size_t Running() {
    reap();
    return tasks_.size();
  }
  // Waits for every task.
  void JoinAll() {
    for (auto& t : tasks_) t.thread.join();
    tasks_.clear();
  }

 private:
  struct task {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  // Joins the tasks that have finished (their threads are about to end or have ended).
  void reap() {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done.load()) {
        it->thread.join();
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::list<task> tasks_;
};

text::Time timeOf(text::TimePoint t) { return t == text::TimePoint{} ? text::Time{} : text::Local(t); }

ipc::Response failure(std::string message) { return ipc::Failure(Error(std::move(message))); }

}  // namespace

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
                            }) {}

void Daemon::SetBus(std::shared_ptr<Bus> bus) {
  std::lock_guard lock(mu_);
  if (!bus_) bus_ = std::move(bus);
}

std::shared_ptr<Bus> Daemon::getBus() {
  std::lock_guard lock(mu_);
  return bus_;
}

base::Result<void> Daemon::Serve(const std::stop_token& stop, Listener& listener) {
  {
    std::lock_guard lock(mu_);
    started_ = text::Local(now());
  }
  std::error_code ignored;
  std::filesystem::remove_all(Paths.SessionsDir(), ignored);

  std::stop_callback close_listener(stop, [&listener] { listener.Close(); });
  connTasks tasks;
  int failures = 0;
  auto pause = std::chrono::nanoseconds(kAcceptPauseFirst);
  for (;;) {
    auto fd = listener.Accept();
    if (!fd) {
      if (stop.stop_requested() || listener.Closed()) break;
      Log.Warn("accept", {{"err", fd.error()}});
      if (++failures >= kAcceptFailuresBeforePause) {
        if (!base::SleepFor(stop, pause)) break;
        pause = std::min<std::chrono::nanoseconds>(pause * 2, kAcceptPauseMax);
      }
      continue;
    }
    failures = 0;
    pause = kAcceptPauseFirst;
    // The daemon serves its own user only, whatever the socket's mode has become.
    if (auto peer = ipc::PeerUser(*fd); !peer || *peer != ::geteuid()) {
      Log.Warn("accept", {{"err", peer ? Error("peer uid " + std::to_string(*peer) + " is not this user: refused")
                                       : peer.error()}});
      ::close(*fd);
      continue;
    }
    auto conn = ipc::Conn::NewConn(*fd);
    if (!conn) {
      Log.Warn("accept", {{"err", conn.error()}});
      continue;  // the failed Conn has closed the descriptor
    }
    auto shared = std::make_shared<ipc::Conn>(std::move(*conn));
    if (tasks.Running() >= kMaxConnections) {
      refuse(*shared, Error(ErrTooManyConnections));
      continue;
    }
    // A thread or the memory for it that cannot be had ends this connection only, with an answer saying so.
    try {
      tasks.Start([this, stop, shared] { handle(stop, std::move(*shared)); });
    } catch (const std::system_error& e) {
      refuse(*shared, Error(std::string("daemon: cannot serve the request: ") + e.what()));
    } catch (const std::bad_alloc&) {
      refuse(*shared, Error("daemon: cannot serve the request: out of memory"));
    }
  }
  tasks.JoinAll();

  std::vector<std::string> sids;
  {
    std::lock_guard lock(mu_);
    std::vector<std::string> ids;
    for (const auto& [id, s] : sessions_) ids.push_back(id);
    for (const auto& id : ids) {
      if (auto sid = closeSessionLocked(id); !sid.empty()) sids.push_back(std::move(sid));
    }
  }
  joinEnded();
  for (const auto& sid : sids) endSession(sid);
  return base::Ok();
}

void Daemon::refuse(ipc::Conn& conn, const base::Error& why) {
  Log.Warn("request refused", {{"err", why}});
  // A fresh connection's send buffer takes the answer at once; a client that is gone is no concern.
  conn.SetDeadline(base::Clock::now() + kRefusalLimit);
  (void)conn.Send(ipc::Failure(why));
  conn.Close();
}

void Daemon::handle(const std::stop_token& stop, ipc::Conn conn) {
  // Memory that runs out while serving ends this request only.
  try {
    serveRequest(stop, conn);
  } catch (const std::bad_alloc&) {
    refuse(conn, Error("daemon: cannot serve the request: out of memory"));
  } catch (const std::system_error& e) {
    refuse(conn, Error(std::string("daemon: cannot serve the request: ") + e.what()));
  }
}

void Daemon::serveRequest(const std::stop_token& stop, ipc::Conn& conn) {
  const base::Ctx ctx{stop};
  conn.SetReadDeadline(base::Clock::now() + std::chrono::duration_cast<base::Clock::duration>(RequestLimit));
  auto request = conn.RecvRequest(ctx);
  if (!request) return;  // too late, not a request, or the daemon stops: closed without an answer
  conn.SetReadDeadline(base::Clock::time_point::max());

  auto answer = [&](const ipc::Response& r) { (void)conn.Send(r, ctx); };  // a client gone is no concern
  const std::string& op = request->Op;
  if (op == "status") {
    ipc::Response r;
    r.OK = true;
    r.Status = Status();
    answer(r);
  } else if (op == "reload") {
    Ident->Reload();
    kick();
    ipc::Response r;
    r.OK = true;
    answer(r);
  } else if (op == "session") {
    if (!request->Session) return answer(failure("session: no parameters"));
    serveSession(stop, conn, *request->Session);
  } else if (op == "wait") {
    if (!request->Wait || request->Wait->Subject.empty()) return answer(failure("wait: no subject"));
    serveWait(stop, conn, *request->Wait);
  } else {
    answer(failure("unknown op " + text::Quote(op)));
  }
}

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
  s.Registrar.URL = text::RedactURL(Cfg.Endpoints.Registrar);
  s.Registrar.Error = text::RedactURL(s.Registrar.Error);

  if (const auto bus = getBus()) {
    s.NATS = {text::RedactURL(bus->URL()), bus->Connected(), ""};
    if (!s.NATS.Connected) s.NATS.Error = text::RedactURL(bus->LastError());
  } else {
    s.NATS = {text::RedactURL(Cfg.Endpoints.NATS), false, ""};
  }
  s.LastError = text::RedactURL(s.LastError);

  {
    std::lock_guard lock(mu_);
    for (const auto& [id, session] : sessions_) s.Sessions.push_back(session.info);
  }
  std::sort(s.Sessions.begin(), s.Sessions.end(),
            [](const ipc::SessionInfo& a, const ipc::SessionInfo& b) { return a.Started.At < b.Started.At; });
  return s;
}

}  // namespace mervok::daemon
