// Recording fakes of the daemon's collaborators, a settable clock, and SVIDs made on the spot.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/collaborators.h"
#include "daemon/daemon.h"
#include "testutil/ca.h"

namespace mervok::daemon {

inline text::TimePoint at(testutil::SysTime t) { return std::chrono::time_point_cast<std::chrono::nanoseconds>(t); }

// An identity manager whose snapshots the test publishes.
class FakeIdentity final : public Identity {
 public:
  FakeIdentity() : snap_(std::make_shared<const identity::Snapshot>()), changed_(std::make_shared<base::Signal>()) {}

  void Publish(identity::Snapshot next) {
    std::shared_ptr<base::Signal> old;
    {
      std::lock_guard lock(mu_);
      snap_ = std::make_shared<const identity::Snapshot>(std::move(next));
      old = std::exchange(changed_, std::make_shared<base::Signal>());
    }
    old->Fire();
  }
  int Reloads() const { return reloads_.load(); }

  std::shared_ptr<const base::Signal> Changed() override {
    std::lock_guard lock(mu_);
    return changed_;
  }
  base::Result<std::string> MintJWT(const base::Ctx&, std::string_view, const std::vector<std::string>&) override {
    return base::Error("jwt: not in this fake");
  }
  void Reload() override {
    reloads_.fetch_add(1);
    if (on_reload) on_reload();
  }
  // Called at each Reload, on the caller's thread (set before the daemon starts).
  std::function<void()> on_reload;
  identity::SnapshotPtr Snapshot() override {
    std::lock_guard lock(mu_);
    return snap_;
  }

 private:
  std::mutex mu_;
  identity::SnapshotPtr snap_;             // guarded by mu_
  std::shared_ptr<base::Signal> changed_;  // guarded by mu_
  std::atomic<int> reloads_{0};
};

// A registrar that answers PutCLI from a script (then `fallback`) and records every call.
class FakeRegistrar final : public Registrar {
 public:
  // Called at the start of each PutCLI with its number (1 for the first), before the answer is chosen.
  std::function<void(int n)> on_put;
  // The answer to PostSession (with the scope asked for); none: "registrar: not in this fake".
  std::function<base::Result<registrar::Entry>(std::string_view scope)> on_post;
  // The answer once the script is used up.
  base::Result<registrar::Entry> fallback = base::Error("registrar unreachable: script used up");

  void Script(std::vector<base::Result<registrar::Entry>> answers) {
    std::lock_guard lock(mu_);
    script_.assign(answers.begin(), answers.end());
  }
  int Puts() const {
    std::lock_guard lock(mu_);
    return puts_;
  }
  std::vector<registrar::Workload> PutWorkloads() const {
    std::lock_guard lock(mu_);
    return workloads_;
  }
  std::vector<std::string> Deleted() const {
    std::lock_guard lock(mu_);
    return deleted_;
  }
  // Waits until at least `n` puts have been made (or `limit` has passed).
  bool WaitPuts(int n, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return puts_ >= n; });
  }

  base::Result<void> DeleteSession(const base::Ctx&, std::string_view sid) override {
    std::lock_guard lock(mu_);
    deleted_.emplace_back(sid);
    return base::Ok();
  }
  base::Result<registrar::Entry> PostSession(const base::Ctx&, std::string_view scope,
                                             const registrar::Workload&) override {
    {
      std::lock_guard lock(mu_);
      posted_.emplace_back(scope);
    }
    if (on_post) return on_post(scope);
    return base::Error("registrar: not in this fake");
  }
  std::vector<std::string> Posted() const {
    std::lock_guard lock(mu_);
    return posted_;
  }
  base::Result<registrar::Entry> PutCLI(const base::Ctx&, const registrar::Workload& workload) override {
    int n = 0;
    {
      std::lock_guard lock(mu_);
      n = puts_ + 1;
      workloads_.push_back(workload);
    }
    if (on_put) on_put(n);
    base::Result<registrar::Entry> answer = fallback;
    {
      std::lock_guard lock(mu_);
      if (!script_.empty()) {
        answer = script_.front();
        script_.pop_front();
      }
      puts_ = n;
    }
    cv_.notify_all();
    return answer;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<base::Result<registrar::Entry>> script_;  // guarded by mu_
  int puts_ = 0;                                       // guarded by mu_
  std::vector<registrar::Workload> workloads_;         // guarded by mu_
  std::vector<std::string> deleted_;                   // guarded by mu_
  std::vector<std::string> posted_;                    // guarded by mu_
};

class FakeBus final : public Bus {
 public:
  FakeBus(std::string url, bool connected) : url_(std::move(url)), connected_(connected) {}
  void SetConnected(bool c) { connected_.store(c); }
  bool Connected() const override { return connected_.load(); }
  base::Result<Unsubscribe> Subscribe(std::string_view, Callback) override {
    return base::Error("bus: not in this fake");
  }
  std::string URL() const override { return url_; }

 private:
  std::string url_;
  std::atomic<bool> connected_;
};

// A clock the test moves.
class FakeClock {
 public:
  explicit FakeClock(text::TimePoint t) : t_(t) {}
  text::TimePoint Now() const {
    std::lock_guard lock(mu_);
    return t_;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    t_ += d;
  }

 private:
  mutable std::mutex mu_;
  text::TimePoint t_;  // guarded by mu_
};

// SVIDs issued by a CA of the test's own, valid from an hour ago for a day.
struct SVIDMaker {
  testutil::SysTime now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  testutil::CA ca{now, "SVID CA"};

  spiffe::SVIDPtr operator()(std::string id, std::chrono::seconds valid = std::chrono::hours(24)) const {
    testutil::CertTemplate s;
    s.URIs = {id};
    s.NotAfter = valid;
    auto c = ca.Issue(s);
    return std::make_shared<const spiffe::SVID>(
        spiffe::SVID{std::move(id), "entry-" + std::to_string(++n_), c.Chain, c.Key});
  }

 private:
  mutable int n_ = 0;
};

// The configuration of the tests' machine m1 of account and tenant acme on example.test, with defaults.
inline config::Config TestConfig() {
  config::Config c;
  c.Network = "example.test";
  c.Account = "acme";
  c.Tenant = "acme";
  c.Machine = "m1";
  return c.WithDefaults();
}

// A daemon serving its control socket (Paths.DaemonSocket()) on a thread of its own until Stop, which shuts it
// down as a stop signal does.
class Serving {
 public:
  ~Serving() { Stop(); }
  // Listens and starts serving; false when the socket cannot be made.
  bool Start(Daemon& d) {
    auto l = Listen(d.Paths.DaemonSocket());
    if (!l) {
      ADD_FAILURE() << l.error().message();
      return false;
    }
    listener_ = std::move(*l);
    thread_ = std::thread([this, &d] { EXPECT_TRUE(d.Serve(stop_.get_token(), *listener_)); });
    return true;
  }
  void Stop() {
    stop_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::unique_ptr<Listener> listener_;
  std::stop_source stop_;
  std::thread thread_;
};

// Reaches into a Daemon's session table, which only sessions fill otherwise.
struct DaemonTestPeer {
  static void AddSession(Daemon& d, ipc::SessionInfo info, std::string dir, std::string sid) {
    std::lock_guard lock(d.mu_);
    const std::string id = info.ID;
    d.sessions_[id] = Daemon::Session{std::move(info), nullptr, {}, std::move(dir), std::move(sid)};
  }
  static size_t Sessions(Daemon& d) {
    std::lock_guard lock(d.mu_);
    return d.sessions_.size();
  }
};

}  // namespace mervok::daemon
