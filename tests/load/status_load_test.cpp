// Many clients asking one daemon for its status at once, for a while: every request is answered, and once
// they are done the daemon holds no more descriptors, threads or heap than before.
#include <dirent.h>
#include <malloc.h>

#include <atomic>
#include <iostream>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/daemon.h"
#include "daemon/fakes_test.h"
#include "testutil/testutil.h"

namespace mervok::daemon {
namespace {

using namespace std::chrono_literals;

constexpr int kClients = 200;

size_t entries(const char* dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n - (std::string(dir) == "/proc/self/fd" ? 1 : 0);  // the directory's own descriptor
}

struct Usage {
  size_t fds, threads, heap;
  static Usage Now() { return {entries("/proc/self/fd"), entries("/proc/self/task"), mallinfo2().uordblks}; }
};

std::chrono::seconds loadDuration() {
  const char* s = std::getenv("MERVOK_LOAD_SECONDS");
  return std::chrono::seconds(s != nullptr ? std::atoi(s) : 10);
}

TEST(StatusLoadTest, TwoHundredClientsForTenSecondsAreAllAnsweredAndLeaveNothingBehind) {
  testutil::TempDir dir;
  SVIDMaker mk;
  auto ident = std::make_shared<FakeIdentity>();
  identity::Snapshot snap;
  snap.Machine = machine::Names{"example.test", "acme", "p1", "m1"};
  snap.Agent = mk("spiffe://example.test/spire/agent/x509pop/account/acme/person/p1/machine/m1");
  for (int i = 0; i < 8; ++i) snap.SVIDs.push_back(mk("spiffe://example.test/w/" + std::to_string(i)));
  ident->Publish(snap);

  const Usage idle = Usage::Now();  // before the daemon's socket and accept loop exist
  DaemonOptions o;
  o.Paths = {(dir.path() / "c").string(), (dir.path() / "s").string(), (dir.path() / "r").string()};
  config::Config cfg;
  cfg.Network = "example.test";
  cfg.Endpoints.Registrar = "none";
  o.Cfg = cfg.WithDefaults();
  o.Ident = ident;
  Daemon d(std::move(o));
  d.SetBus(std::make_shared<FakeBus>("tls://127.0.0.1:4222", true));
  auto listener = Listen(d.Paths.DaemonSocket());
  ASSERT_TRUE(listener) << listener.error().message();
  std::stop_source stop;
  std::thread serving([&] { (void)d.Serve(stop.get_token(), **listener); });
  const std::string socket = d.Paths.DaemonSocket();
  ASSERT_TRUE(ipc::Call(socket, "status"));  // warmed up: the first allocations of every kind are made

  const Usage before = Usage::Now();
  std::atomic<long> answered{0};
  std::atomic<long> failed{0};
  std::mutex mu;
  std::string first_failure;
  const auto until = std::chrono::steady_clock::now() + loadDuration();
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      while (std::chrono::steady_clock::now() < until) {
        auto r = ipc::Call(socket, "status");
        if (r && r->OK && r->Status && r->Status->SVIDs.size() == 8) {
          answered.fetch_add(1);
          continue;
        }
        failed.fetch_add(1);
        std::lock_guard lock(mu);
        if (first_failure.empty()) first_failure = r ? "an answer without the status" : r.error().message();
      }
    });
  }
  for (auto& c : clients) c.join();
  std::cout << "answered " << answered.load() << " status requests from " << kClients << " clients\n";
  EXPECT_EQ(failed.load(), 0) << first_failure;
  EXPECT_GT(answered.load(), kClients);

  // The daemon still serves; at most the last few connections are still being closed.
  const Usage after = Usage::Now();
  EXPECT_LE(after.heap, before.heap + (1u << 20)) << "heap in use grew from " << before.heap << " to " << after.heap;
  EXPECT_LE(after.fds, before.fds + 3 * 8u) << "descriptors: " << before.fds << " before, " << after.fds << " after";

  // Once the daemon has stopped (every connection task joined), exactly what was there before it started.
  stop.request_stop();
  serving.join();
  listener->reset();
  const Usage stopped = Usage::Now();
  EXPECT_EQ(stopped.fds, idle.fds);
  EXPECT_EQ(stopped.threads, idle.threads);
}

}  // namespace
}  // namespace mervok::daemon
