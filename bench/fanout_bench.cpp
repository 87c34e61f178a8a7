// Many waits at once on one daemon: 100 and then 1000 clients ask for "wait" on the same subject together.
// Prints, beside the targets, the time until every one was answered ready (<= 1 s, none failing), the time
// from one publish until the last of them has its event, and what the waits cost the daemon: its threads
// (1000 waits: <= 20) and resident memory over its idle figure (<= 10 MiB).
//
//   build/bench/mervok_fanout_bench
//
// The daemon runs in this process with its own NATS connection to a local nats-server, as `mervok daemon`
// does; the clients are plain sockets of the control protocol that read nothing but their answers, so what
// the process gains in threads and memory is the daemon's.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bus/bus.h"
#include "bus/testenv.h"  // needs bus.h first
#include "daemon/daemon.h"

namespace {

using namespace mervok;
using namespace mervok::bus::testenv;
using Clock = std::chrono::steady_clock;

constexpr const char* kSubject = "acme.bench.fanout";

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "fanout bench: %s\n", why.c_str());
  std::exit(1);
}

// A field of /proc/self/status ("VmRSS" in KiB, "Threads").
long selfField(const std::string& name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name + ":")) return std::atol(line.c_str() + name.size() + 1);
  }
  return -1;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Reads from `fd` until a line has come (appended to `got`); false on the end, a failure or after `limit`.
bool readLine(int fd, std::string& got, Clock::time_point limit) {
  while (got.find('\n') == std::string::npos) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) != 1) return false;
    char buf[4096];
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return true;
}

struct Bench {
  World world;
  std::unique_ptr<devkit::NatsServer> server;
  std::unique_ptr<daemon::Daemon> d;
  std::unique_ptr<daemon::Listener> listener;
  std::stop_source stop;
  std::thread serving;
  std::unique_ptr<bus::Conn> publisher;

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

  Bench() {
    daemon::RaiseDescriptorLimit();
    const auto dir = world.Sub("nats");
    auto s = devkit::NatsServer::Start(dir, world.Files().Write(dir));
    if (!s) die(s.error().message());
    server = std::move(*s);
    publisher = connect("publisher");
  }
  ~Bench() {
    stop.request_stop();
    if (serving.joinable()) serving.join();
  }

  void startDaemon() {
    daemon::DaemonOptions o;
    o.Paths = {(world.Dir.path() / "cfg").string(), (world.Dir.path() / "state").string(),
               (world.Dir.path() / "run").string()};
    d = std::make_unique<daemon::Daemon>(std::move(o));
    d->SetBus(std::make_shared<daemon::ConnBus>(connect("mervok-daemon/m1")));
    auto l = daemon::Listen(d->Paths.DaemonSocket());
    if (!l) die(l.error().message());
    listener = std::move(*l);
    serving = std::thread([this] { (void)d->Serve(stop.get_token(), *listener); });
    if (!ipc::Dial(d->Paths.DaemonSocket())) die("the daemon does not answer");
  }

  // `n` waits asked for together; prints what they took and cost. The clients stay connected until the end.
  void round(int n, long idle_threads, long idle_rss_kib) {
    const std::string request = R"({"op":"wait","wait":{"subject":")" + std::string(kSubject) + "\"}}\n";
    std::vector<int> fds;
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      auto c = ipc::Dial(d->Paths.DaemonSocket(), std::chrono::seconds(10));
      if (!c) die(c.error().message());
      const int fd = c->Release();
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        die("send");
      }
      fds.push_back(fd);
    }
    int failed = 0;
    std::string first_failure;
    const auto limit = Clock::now() + std::chrono::seconds(30);
    for (const int fd : fds) {
      std::string got;
      if (!readLine(fd, got, limit) || got.rfind(R"({"ok":true,"ready":true})", 0) != 0) {
        if (failed++ == 0) first_failure = got.empty() ? "no answer" : got.substr(0, got.find('\n'));
      }
    }
    const auto ready = Clock::now() - start;

    const long threads = selfField("Threads");
    const long rss = selfField("VmRSS");

    const auto sent = Clock::now();
    if (!publisher->Publish(kSubject, R"({"fan":"out"})")) die("publish failed");
    Clock::duration last{};
    int delivered = 0;
    for (const int fd : fds) {
      std::string got;
      if (readLine(fd, got, Clock::now() + std::chrono::seconds(10))) {
        delivered++;
        last = Clock::now() - sent;
      }
    }
    std::printf("%4d waits: all ready in %7.1f ms (target <= 1000 ms), %d failed%s%s (target 0)\n", n, ms(ready),
                failed, failed ? ": " : "", first_failure.c_str());
    std::printf("            publish -> last of %d delivered %7.1f ms\n", delivered, ms(last));
    std::printf("            daemon threads %ld (idle %ld; target for 1000 waits <= 20), RSS %+.1f MiB over idle "
                "(target for 1000 waits <= 10 MiB)\n",
                threads - idle_threads + daemonIdleThreads, daemonIdleThreads, (rss - idle_rss_kib) / 1024.0);
    for (const int fd : fds) ::close(fd);
  }
  long daemonIdleThreads = 0;
};

}  // namespace

int main() {
  Bench b;
  const long before_daemon = selfField("Threads");
  b.startDaemon();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // idle
  const long idle_threads = selfField("Threads");
  const long idle_rss = selfField("VmRSS");
  b.daemonIdleThreads = idle_threads - before_daemon;
  std::printf("daemon idle: %ld threads, process RSS %.1f MiB\n", b.daemonIdleThreads, idle_rss / 1024.0);
  for (const int n : {100, 1000}) {
    b.round(n, idle_threads, idle_rss);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the ended waits are let go of
  }
  return 0;
}
