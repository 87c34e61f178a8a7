// The wake-up latency of `mervok wait`: from a publish by a separate NATS client to the event line read from
// the command's standard output, through a local nats-server, the daemon's NATS connection, its relay and the
// control socket; beside it, in the same rounds, a subscriber on its own NATS connection to the same server.
// One message at a time, paired per message: prints the median and 99th percentile of both and of what the
// relay adds to each message, beside the targets (+50 us at the median, +500 us at the 99th percentile).
// Then flat out: events per second reaching the command's output beside the direct subscriber's (target at
// least 0.8 of it), and a run offered at 100k events/s that must lose nothing.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bus/bus.h"
#include "bus/testenv.h"  // needs bus.h first
#include "daemon/daemon.h"

namespace {

using namespace mervok;
using namespace mervok::bus::testenv;
using Clock = std::chrono::steady_clock;

constexpr const char* kSubject = "acme.bench.wake";

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "wait bench set-up: %s\n", why.c_str());
  std::exit(1);
}

// A nats-server, the daemon serving its control socket with its own NATS connection, `mervok wait` reading
// from it, a direct subscriber and a publisher, for the whole run.
struct Setup {
  World world;
  std::unique_ptr<devkit::NatsServer> server;
  daemon::Daemon d{[this] {
    daemon::DaemonOptions o;
    o.Paths = {(world.Dir.path() / "cfg").string(), (world.Dir.path() / "state").string(),
               (world.Dir.path() / "run").string()};
    return o;
  }()};
  std::unique_ptr<daemon::Listener> listener;
  std::stop_source stop;
  std::thread serving;
  std::unique_ptr<bus::Conn> direct, publisher;
  bus::Conn::Unsubscribe unsubscribe;
  pid_t child = -1;
  int child_out = -1;
  std::string pending;  // bytes read from the command and not yet taken as lines

  std::mutex mu;
  std::condition_variable cv;
  int64_t direct_count = 0;  // guarded by mu
  Clock::time_point direct_at;  // guarded by mu: when the last direct message arrived

  Setup() {
    const auto dir = world.Sub("nats");
    auto s = devkit::NatsServer::Start(dir, world.Files().Write(dir));
    if (!s) die(s.error().message());
    server = std::move(*s);

    auto daemon_conn = connect("mervok-daemon/m1");
    d.SetBus(std::make_shared<daemon::ConnBus>(std::move(daemon_conn)));
    auto l = daemon::Listen(d.Paths.DaemonSocket());
    if (!l) die(l.error().message());
    listener = std::move(*l);
    serving = std::thread([this] { (void)d.Serve(stop.get_token(), *listener); });

    direct = connect("direct");
    auto u = direct->Subscribe(kSubject, [this](bus::Msg) {
      const auto now = Clock::now();
      {
        std::lock_guard lock(mu);
        ++direct_count;
        direct_at = now;
      }
      cv.notify_one();
    });
    if (!u) die(u.error().message());
    unsubscribe = std::move(*u);
    publisher = connect("publisher");
    startWait();

    // The command's subscription is in force once a message reaches it: publish until one does.
    for (int i = 0;; i++) {
      if (i == 500) die("mervok wait printed nothing");
      publish();
      if (line(std::chrono::milliseconds(20))) break;
    }
    while (line(std::chrono::milliseconds(200))) {
    }
  }
  ~Setup() {
    if (child > 0) {
      ::kill(child, SIGTERM);
      int status;
      ::waitpid(child, &status, 0);
    }
    (void)unsubscribe();
    stop.request_stop();
    if (serving.joinable()) serving.join();
  }

  std::unique_ptr<bus::Conn> connect(const std::string& name) {
    bus::Config cfg;
    cfg.URL = server->URL();
    cfg.TrustDomain = kTrustDomain;
    cfg.Tenant = kTenant;
    cfg.Name = name;
    cfg.Cert = [holder = world.Client]() -> base::Result<tlsutil::CertificatePtr> { return holder->Get(); };
    cfg.Roots = [roots = world.Roots] { return roots; };
    auto c = bus::Connect(cfg);
    if (!c) die(c.error().message());
    return std::move(*c);
  }

  void startWait() {
    const char* bin = MERVOK_BINARY_PATH;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) die("pipe");
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&files, out[1], 1);
    const std::string socket = "MERVOK_SOCKET=" + d.Paths.DaemonSocket();
    const std::string home = "HOME=" + world.Dir.path().string();
    char* argv[] = {const_cast<char*>(bin), const_cast<char*>("wait"), const_cast<char*>("--subject"),
                    const_cast<char*>(kSubject), nullptr};
    char* envp[] = {const_cast<char*>(socket.c_str()), const_cast<char*>(home.c_str()), nullptr};
    if (posix_spawn(&child, bin, &files, nullptr, argv, envp) != 0) die(std::string("cannot start ") + bin);
    posix_spawn_file_actions_destroy(&files);
    ::close(out[1]);
    child_out = out[0];
  }

  void publish() {
    if (!publisher->Publish(kSubject, R"({"wake":true})")) die("publish failed");
  }

  // Waits up to `limit` for the next line of the command's output; false when none came.
  bool line(Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (auto nl = pending.find('\n'); nl != std::string::npos) {
        pending.erase(0, nl + 1);
        return true;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{child_out, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) != 1) return false;
      char buf[4096];
      const auto n = ::read(child_out, buf, sizeof buf);
      if (n <= 0) die("mervok wait ended");
      pending.append(buf, static_cast<size_t>(n));
    }
  }

  // Reads the command's output until `n` more lines have come or nothing has come for `quiet`; gives the
  // lines read and when the last of them came.
  std::pair<int64_t, Clock::time_point> lines(int64_t n, Clock::duration quiet) {
    int64_t got = 0;
    Clock::time_point last = Clock::now();
    for (char c : pending) got += c == '\n';
    pending.clear();
    static char buf[64 << 10];
    while (got < n) {
      pollfd p{child_out, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(quiet).count())) != 1) break;
      const auto r = ::read(child_out, buf, sizeof buf);
      if (r <= 0) die("mervok wait ended");
      for (ssize_t i = 0; i < r; ++i) got += buf[i] == '\n';
      last = Clock::now();
    }
    return {got, last};
  }

  // When the direct subscriber got message number `n` (counted from the start).
  Clock::time_point directAt(int64_t n) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, kPatience, [&] { return direct_count >= n; })) die("the direct subscriber got nothing");
    return direct_at;
  }
  // Waits until the direct subscriber has `n` messages (counted from the start) or none came for `quiet`;
  // gives its count and when the last came.
  std::pair<int64_t, Clock::time_point> directUpTo(int64_t n, Clock::duration quiet) {
    std::unique_lock lock(mu);
    for (;;) {
      const int64_t before = direct_count;
      if (cv.wait_for(lock, quiet, [&] { return direct_count >= n; })) break;
      if (direct_count == before) break;
    }
    return {direct_count, direct_at};
  }
  int64_t directCount() {
    std::lock_guard lock(mu);
    return direct_count;
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void BM_WaitWakeUp(benchmark::State& state) {
  Setup& s = setup();
  const int rounds = static_cast<int>(state.range(0));
  std::vector<double> wait_us, direct_us, added_us;
  for (auto _ : state) {
    wait_us.clear();
    direct_us.clear();
    added_us.clear();
    int64_t seen = s.directCount();
    for (int i = 0; i < rounds; i++) {
      const auto sent = Clock::now();
      s.publish();
      if (!s.line(kPatience)) die("mervok wait printed no line");
      const auto printed = Clock::now();
      const auto direct = s.directAt(++seen);
      wait_us.push_back(std::chrono::duration<double, std::micro>(printed - sent).count());
      direct_us.push_back(std::chrono::duration<double, std::micro>(direct - sent).count());
      added_us.push_back(wait_us.back() - direct_us.back());
    }
  }
  const double w50 = percentile(wait_us, 0.50), w99 = percentile(wait_us, 0.99);
  const double d50 = percentile(direct_us, 0.50), d99 = percentile(direct_us, 0.99);
  const double a50 = percentile(added_us, 0.50), a99 = percentile(added_us, 0.99);
  state.counters["wait_p50_us"] = w50;
  state.counters["wait_p99_us"] = w99;
  state.counters["direct_p50_us"] = d50;
  state.counters["direct_p99_us"] = d99;
  state.counters["added_p50_us"] = a50;
  state.counters["added_p99_us"] = a99;
  std::printf(
      "%d events: mervok wait median %.1f us, p99 %.1f us; direct subscriber median %.1f us, p99 %.1f us\n"
      "added by the relay, paired per message: median %+.1f us (target <= +50), p99 %+.1f us (target <= +500)\n",
      rounds, w50, w99, d50, d99, a50, a99);
}
BENCHMARK(BM_WaitWakeUp)->Arg(2000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// `n` events published at `per_second` (0: as fast as the publisher goes); gives the events/s that reached
// the command's output and the direct subscriber, and how many the command missed.
struct Flood {
  double wait_rate, direct_rate;
  int64_t missed;
};
Flood flood(Setup& s, int64_t n, double per_second) {
  const int64_t direct_before = s.directCount();
  (void)s.lines(INT64_MAX, std::chrono::milliseconds(100));  // whatever an earlier round left
  const auto start = Clock::now();
  std::thread publisher([&] {
    for (int64_t i = 0; i < n; ++i) {
      if (per_second > 0) {
        const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(static_cast<double>(i) / per_second));
        while (Clock::now() < due) {
        }
      }
      s.publish();
    }
  });
  const auto [got, last] = s.lines(n, std::chrono::seconds(2));
  publisher.join();
  const auto [direct_got, direct_last] = s.directUpTo(direct_before + n, std::chrono::seconds(2));
  auto rate = [&](int64_t count, Clock::time_point end) {
    return static_cast<double>(count) / std::chrono::duration<double>(end - start).count();
  };
  return {rate(got, last), rate(direct_got - direct_before, direct_last), n - got};
}

void BM_WaitFlatOut(benchmark::State& state) {
  Setup& s = setup();
  const int64_t n = state.range(0);
  Flood fast{}, paced{};
  for (auto _ : state) {
    fast = flood(s, n, 0);
    paced = flood(s, n, 100000);
  }
  state.counters["wait_events_per_s"] = fast.wait_rate;
  state.counters["direct_events_per_s"] = fast.direct_rate;
  state.counters["missed_at_100k"] = static_cast<double>(paced.missed);
  std::printf(
      "flat out, %lld events: mervok wait %.0f events/s, direct subscriber %.0f events/s: %.2fx (target >= 0.8x), "
      "%lld missed\n"
      "offered at 100k/s: %lld of %lld missed (target 0), mervok wait %.0f events/s\n",
      static_cast<long long>(n), fast.wait_rate, fast.direct_rate, fast.wait_rate / fast.direct_rate,
      static_cast<long long>(fast.missed), static_cast<long long>(paced.missed), static_cast<long long>(n),
      paced.wait_rate);
}
BENCHMARK(BM_WaitFlatOut)->Arg(200000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
