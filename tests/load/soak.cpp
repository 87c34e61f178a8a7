// The soak check of the built daemon, a program of its own (about 90 seconds, so not run by `./dev test`):
//   MERVOK_BINARY=build/mervok build/tests/load/mervok_soak [SECONDS]
// Against the SPIRE and registrar stand-ins and a real nats-server it holds 16 sessions, 100 waits and 200
// clients asking for the status without pause for SECONDS (default 60), then adds the attacks a local
// client can make, all at once: unfinished and oversized requests, idle and one-byte-at-a-time connections,
// requests with numbers beyond a double's range. Throughout, every status answer must come within 1 s, and
// the daemon's peak resident memory must stay under kMaxPeakKiB; afterwards its threads and descriptors
// must be back at their start values. It prints the figures and exits 1 when a bound is broken.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "daemon/world_test.h"
#include "e2e/proc.h"
#include "ipc/ipc.h"

namespace {

using namespace mervok;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSessions = 16;
constexpr int kWaits = 100;
constexpr int kStatusClients = 200;
constexpr auto kStatusBound = 1s;
constexpr long kMaxPeakKiB = 256 * 1024;  // the daemon's peak resident memory

size_t entries(const fs::path& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

long statusKiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

struct Usage {
  size_t threads = 0, fds = 0;
  long rss = 0;
  static Usage Of(pid_t pid) {
    const fs::path proc = "/proc/" + std::to_string(pid);
    return {entries(proc / "task"), entries(proc / "fd"), statusKiB(pid, "VmRSS")};
  }
};

// A raw connection to the control socket, for the attacks.
int dialRaw(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Status latencies, kept by every status client.
struct Latencies {
  std::mutex mu;
  std::vector<double> ms;
  int failures = 0;
  std::string first_failure;
  void add(double v) {
    std::lock_guard l(mu);
    ms.push_back(v);
  }
  void fail(const std::string& why) {
    std::lock_guard l(mu);
    if (failures++ == 0) first_failure = why;
  }
  double quantile(double q) {
    std::lock_guard l(mu);
    if (ms.empty()) return 0;
    std::vector<double> v = ms;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
  }
  size_t count() {
    std::lock_guard l(mu);
    return ms.size();
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  if (std::string(e2e::binary()).empty()) {
    std::fprintf(stderr, "MERVOK_BINARY is not set\n");
    return 2;
  }
  rlimit nofile;
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &nofile);

  auto made = daemon::World::Make();
  if (!made) {
    std::fprintf(stderr, "world: %s\n", made.error().message().c_str());
    return 2;
  }
  daemon::World& w = **made;
  testutil::WriteAll(w.paths.ConfigFile(), w.ConfigJSON());
  const fs::path root = w.dir.path();
  const e2e::Args env = e2e::HomeEnv(root);
  e2e::Proc d({"daemon"}, env);
  if (!d.WaitFor("msg=\"nats connected\"")) {
    std::fprintf(stderr, "the daemon did not connect:\n%s", d.Stderr().c_str());
    return 2;
  }
  const std::string sock = w.paths.DaemonSocket();
  // One status answered first, so that the start values include what the first request makes.
  (void)ipc::Call(sock, "status");
  const Usage start = Usage::Of(d.Pid());
  std::printf("start: %zu threads, %zu descriptors, %ld KiB resident\n", start.threads, start.fds, start.rss);

  // 16 sessions and 100 waits, held open.
  std::vector<ipc::Conn> held;
  for (int i = 0; i < kSessions; ++i) {
    auto c = ipc::Dial(sock);
    ipc::SessionRequest session;
    session.Name = "soak";
    session.PID = ::getpid();
    if (!c || !c->Send(ipc::Request{"session", session, {}})) return 2;
    auto r = c->Recv();
    if (!r || !r->Session) {
      std::fprintf(stderr, "session %d: %s\n", i, r ? "no session" : r.error().message().c_str());
      return 1;
    }
    held.push_back(std::move(*c));
  }
  for (int i = 0; i < kWaits; ++i) {
    auto c = ipc::Dial(sock);
    if (!c || !c->Send(ipc::Request{"wait", {}, ipc::WaitRequest{"acme.soak." + std::to_string(i)}})) return 2;
    auto r = c->Recv();
    if (!r || !r->Ready) {
      std::fprintf(stderr, "wait %d: %s\n", i, r ? "not ready" : r.error().message().c_str());
      return 1;
    }
    held.push_back(std::move(*c));
  }
  const Usage loaded = Usage::Of(d.Pid());
  std::printf("with %d sessions and %d waits: %zu threads, %zu descriptors, %ld KiB resident\n", kSessions, kWaits,
              loaded.threads, loaded.fds, loaded.rss);

  // 200 status clients without pause, through both phases.
  Latencies lat;
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < kStatusClients; ++i) {
    clients.emplace_back([&] {
      while (!stop.load()) {
        const auto t0 = Clock::now();
        auto r = ipc::Call(sock, "status", std::nullopt, std::nullopt, 5s);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (!r || !r->Status) {
          lat.fail(r ? "no status" : r.error().message());
          continue;
        }
        lat.add(ms);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));  // the soak itself
  const double calm_max = lat.quantile(1.0);
  const size_t calm_count = lat.count();
  std::printf("%d s of %d status clients: %zu answers, p50 %.1f ms, p99 %.1f ms, max %.1f ms; resident %ld KiB\n",
              seconds, kStatusClients, calm_count, lat.quantile(0.5), lat.quantile(0.99), calm_max,
              statusKiB(d.Pid(), "VmRSS"));

  // Every attack at once, for 15 s, with the status clients still asking.
  std::vector<int> attack_fds;
  std::vector<std::thread> attackers;
  std::atomic<int> refused_big{0}, answered_odd{0};
  for (int i = 0; i < 8; ++i) {  // unfinished requests far above the request cap
    attackers.emplace_back([&] {
      const int fd = dialRaw(sock);
      if (fd < 0) return;
      const std::string chunk(64 << 10, '[');
      for (int k = 0; k < 128; ++k) {
        if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) {
          refused_big++;
          break;
        }
      }
      ::close(fd);
    });
  }
  for (int i = 0; i < 300; ++i) {  // idle connections that never send
    const int fd = dialRaw(sock);
    if (fd >= 0) attack_fds.push_back(fd);
  }
  for (int i = 0; i < 100; ++i) {  // one byte at a time, never finishing
    attackers.emplace_back([&, i] {
      const int fd = dialRaw(sock);
      if (fd < 0) return;
      const std::string slow = R"({"op":"status","pad":")" + std::string(1000, 'x');
      for (size_t k = 0; k < slow.size() && !stop.load(); ++k) {
        if (::send(fd, &slow[k], 1, MSG_NOSIGNAL) < 0) break;
        std::this_thread::sleep_for(100ms + std::chrono::milliseconds(i));
      }
      ::close(fd);
    });
  }
  for (int i = 0; i < 50; ++i) {  // a member beyond a double's range, to be ignored
    attackers.emplace_back([&] {
      auto c = ipc::Dial(sock);
      if (!c) return;
      const std::string req = "{\"op\":\"status\",\"x\":1e999}\n";
      if (::send(c->Raw(), req.data(), req.size(), MSG_NOSIGNAL) < 0) return;
      if (auto r = c->Recv(); r && r->Status) answered_odd++;
    });
  }
  const auto attack_end = Clock::now() + 15s;
  long peak = statusKiB(d.Pid(), "VmHWM");
  while (Clock::now() < attack_end) {
    std::this_thread::sleep_for(500ms);
    peak = std::max(peak, statusKiB(d.Pid(), "VmHWM"));
  }
  stop = true;
  for (auto& t : clients) t.join();
  for (auto& t : attackers) t.join();
  for (int fd : attack_fds) ::close(fd);
  held.clear();
  std::printf("under attack: %zu answers in all, max %.1f ms, p99 %.1f ms; %d status failures%s%s\n", lat.count(),
              lat.quantile(1.0), lat.quantile(0.99), lat.failures, lat.failures ? ": " : "",
              lat.first_failure.c_str());
  std::printf("oversized requests ended by the daemon: %d of 8; 1e999 requests answered: %d of 50\n",
              refused_big.load(), answered_odd.load());
  std::printf("peak resident memory %ld KiB (bound %ld KiB)\n", peak, kMaxPeakKiB);

  // Back to the start values: the daemon ends its tasks a moment after their clients leave.
  Usage end = Usage::Of(d.Pid());
  for (int i = 0; i < 600 && (end.threads > start.threads || end.fds > start.fds); ++i) {
    std::this_thread::sleep_for(50ms);
    end = Usage::Of(d.Pid());
  }
  std::printf("end: %zu threads, %zu descriptors, %ld KiB resident\n", end.threads, end.fds, end.rss);

  bool ok = true;
  auto check = [&](bool cond, const char* what) {
    if (!cond) {
      std::printf("FAILED: %s\n", what);
      ok = false;
    }
  };
  check(lat.failures == 0, "every status request answered");
  check(lat.quantile(1.0) <= std::chrono::duration<double, std::milli>(kStatusBound).count(),
        "every status answer within 1 s");
  check(peak > 0 && peak <= kMaxPeakKiB, "peak resident memory within the bound");
  check(answered_odd.load() == 50, "requests with 1e999 answered");
  check(end.threads <= start.threads, "threads back at the start value");
  check(end.fds <= start.fds, "descriptors back at the start value");
  d.Signal(SIGTERM);
  const int code = d.Wait();
  check(code == 0, "the daemon ends with status 0 on SIGTERM");
  if (!ok) {  // the daemon's warnings and errors, to see why
    std::istringstream log(d.Stderr());
    std::map<std::string, int> seen;
    for (std::string line; std::getline(log, line);) {
      if (line.find("level=WARN") == std::string::npos && line.find("level=ERROR") == std::string::npos) continue;
      const auto msg = line.find("msg=");
      if (seen[line.substr(msg == std::string::npos ? 0 : msg, 80)]++ == 0) std::printf("daemon: %s\n", line.c_str());
    }
  }
  std::printf(ok ? "soak passed\n" : "soak FAILED\n");
  return ok ? 0 : 1;
}
