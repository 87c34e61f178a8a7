// The NATS connection's cost, end to end: a message published on the client's own connection goes through
// TLS to a local nats-server and back to the subscription's callback. Latency is one message at a time
// (publish, wait for the callback); throughput is a burst then the wait for its last message.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "bus/bus.h"
#include "bus/testenv.h"

namespace {

using namespace mervok;
using namespace mervok::bus::testenv;

// One server and one connected client for the whole run.
struct Setup {
  World world;
  std::unique_ptr<devkit::NatsServer> server;
  std::unique_ptr<bus::Conn> conn;

  std::mutex mu;
  std::condition_variable cv;
  int64_t received = 0;  // guarded by mu
  bus::Conn::Unsubscribe unsubscribe;

  Setup() {
    const auto dir = world.Sub("bench");
    auto s = devkit::NatsServer::Start(dir, world.Files().Write(dir));
    if (!s) die(s.error().message());
    server = std::move(*s);
    bus::Config cfg;
    cfg.URL = server->URL();
    cfg.TrustDomain = kTrustDomain;
    cfg.Tenant = kTenant;
    cfg.Name = "bus-bench";
    cfg.Cert = [holder = world.client]() -> base::Result<tlsutil::CertificatePtr> { return holder->Get(); };
    cfg.Roots = [roots = world.roots] { return roots; };
    auto c = bus::Connect(cfg);
    if (!c) die(c.error().message());
    conn = std::move(*c);
    auto u = conn->Subscribe("acme.bench", [this](bus::Msg) {
      {
        std::lock_guard l(mu);
        ++received;
      }
      cv.notify_one();
    });
    if (!u) die(u.error().message());
    unsubscribe = std::move(*u);
  }
  ~Setup() {
    (void)unsubscribe();
    conn.reset();
  }
  [[noreturn]] static void die(const std::string& why) {
    std::fprintf(stderr, "bus bench set-up: %s\n", why.c_str());
    std::exit(1);
  }
  // Waits until `n` messages have arrived in all.
  void waitFor(int64_t n) {
    std::unique_lock l(mu);
    if (!cv.wait_for(l, kPatience, [&] { return received >= n; })) die("messages did not arrive");
  }
  int64_t count() {
    std::lock_guard l(mu);
    return received;
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_PublishToCallbackLatency(benchmark::State& state) {
  Setup& s = setup();
  const std::string payload(static_cast<std::size_t>(state.range(0)), 'p');
  int64_t want = s.count();
  for (auto _ : state) {
    if (!s.conn->Publish("acme.bench", payload)) Setup::die("publish failed");
    s.waitFor(++want);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PublishToCallbackLatency)->Arg(16)->Arg(1024)->Arg(64 * 1024)->UseRealTime();

void BM_PublishToCallbackThroughput(benchmark::State& state) {
  Setup& s = setup();
  const std::string payload(static_cast<std::size_t>(state.range(0)), 'p');
  constexpr int kBurst = 1000;
  int64_t want = s.count();
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) {
      if (!s.conn->Publish("acme.bench", payload)) Setup::die("publish failed");
    }
    want += kBurst;
    s.waitFor(want);
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  state.SetBytesProcessed(state.iterations() * kBurst * state.range(0));
}
BENCHMARK(BM_PublishToCallbackThroughput)->Arg(16)->Arg(1024)->UseRealTime();

}  // namespace
