// The accept loop, the dispatch of one connection and the status record.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <list>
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
  template <class F>
  void Start(F body) {
    reap();
    auto& task = tasks_.emplace_back();
    task.thread = std::thread([body = std::move(body), &done = task.done]() mutable {
      body();
      done.store(true);
    });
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

text::TimePoint Daemon::now() const {
  if (Now) return Now();
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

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
    auto conn = ipc::Conn::NewConn(*fd);
    if (!conn) {
      Log.Warn("accept", {{"err", conn.error()}});
      continue;  // the failed Conn has closed the descriptor
    }
    tasks.Start([this, stop, c = std::move(*conn)]() mutable { handle(stop, std::move(c)); });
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

void Daemon::handle(const std::stop_token& stop, ipc::Conn conn) {
  const base::Ctx ctx{stop};
  conn.SetReadDeadline(base::Clock::now() + (RequestLimit > std::chrono::nanoseconds::zero()
                                                 ? std::chrono::duration_cast<base::Clock::duration>(RequestLimit)
                                                 : kRequestLimit));
  auto request = conn.RecvRequest(ctx);
  if (!request) return;  // too late, not a request, or the daemon stops: closed without an answer
  conn.SetReadDeadline(base::Clock::time_point::max());

  auto answer = [&](const ipc::Response& r) { (void)conn.Send(r, ctx); };  // a client gone is no concern
  const std::string& op = request->op;
  if (op == "status") {
    ipc::Response r;
    r.ok = true;
    r.status = Status();
    answer(r);
  } else if (op == "reload") {
    Ident->Reload();
    kick();
    ipc::Response r;
    r.ok = true;
    answer(r);
  } else if (op == "session") {
    if (!request->session) return answer(failure("session: no parameters"));
    serveSession(stop, conn, *request->session);
  } else if (op == "wait") {
    if (!request->wait || request->wait->subject.empty()) return answer(failure("wait: no subject"));
    serveWait(stop, conn, *request->wait);
  } else {
    answer(failure("unknown op " + text::Quote(op)));
  }
}

ipc::Status Daemon::Status() {
  const identity::SnapshotPtr snap = Ident->Snapshot();
  ipc::Status s;
  s.version = version::Get().Version;
  s.pid = ::getpid();
  s.network = Cfg.Network;
  s.tenant = Cfg.Tenant;
  s.last_sync = timeOf(snap->LastSync);
  s.last_error = snap->LastError;
  if (snap->Machine) {
    s.account = snap->Machine->Account;
    s.person = snap->Machine->Person;
    s.machine = snap->Machine->Machine;
    s.machine_expires = timeOf(snap->MachineExpires);
  }
  if (snap->Agent) {
    s.agent_id = snap->Agent->ID;
    s.agent_expires = timeOf(snap->Agent->Expires());
  }
  if (const auto cli = snap->Find(Cfg.Identity.CLISuffix)) s.daemon_id = cli->ID;
  for (const auto& svid : snap->SVIDs) s.svids.push_back({svid->ID, timeOf(svid->Expires())});

  {
    std::lock_guard lock(mu_);
    s.registrar = reg_;
    s.started = started_;
  }
  s.registrar.url = Cfg.Endpoints.Registrar;

  if (const auto bus = getBus()) {
    s.nats = {bus->URL(), bus->Connected()};
  } else {
    s.nats = {Cfg.Endpoints.NATS, false};
  }

  {
    std::lock_guard lock(mu_);
    for (const auto& [id, session] : sessions_) s.sessions.push_back(session.info);
  }
  std::sort(s.sessions.begin(), s.sessions.end(),
            [](const ipc::SessionInfo& a, const ipc::SessionInfo& b) { return a.started.at < b.started.at; });
  return s;
}

}  // namespace mervok::daemon
