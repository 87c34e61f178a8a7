// Start-up of the built mervok beside /bin/true, and the daemon's resident memory once idle with 50 SVIDs.
//
//   build/bench/mervok_startup_bench [RUNS]     (default 200 runs of each command)
//
// MERVOK_BINARY names another mervok to measure (an earlier build, say) instead of the one built beside it.
//
// Each command runs as a whole process (posix_spawn to waitpid), in turn with /bin/true so that a machine
// whose speed drifts affects both alike; the medians are printed beside the targets, and the median of the
// paired differences. `mervok status` asks a running daemon: the SPIRE and registrar stand-ins and a real
// nats-server on 127.0.0.1, with 50 workload entries for the machine's agent besides its /cli entry. Once the
// daemon holds all 51 SVIDs and has been left alone for a few seconds, its VmRSS and RssAnon are read from
// /proc/PID/status.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/world_test.h"

namespace {

using namespace std::chrono_literals;
using namespace mervok;
using Args = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

constexpr int kEntries = 50;

// Runs `argv` with `env`, its output to `out` (or /dev/null); returns the exit status and sets `took`.
int run(const Args& argv, const Args& env, Clock::duration& took, const std::string& out = "/dev/null") {
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  if (const char* extra = std::getenv("MERVOK_BENCH_DAEMON_ENV")) e.push_back(const_cast<char*>(extra));
  e.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const auto start = Clock::now();
  const int rc = posix_spawn(&pid, a[0], &files, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&files);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  took = Clock::now() - start;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// `argv` and /bin/true in turn, `runs` times each, after a few runs not counted.
void startup(const std::string& name, const Args& argv, const Args& env, int runs, double target_ms) {
  std::vector<double> cmd, floor, diff;
  for (int i = -5; i < runs; ++i) {
    Clock::duration a{}, b{};
    run(argv, env, a);
    run({"/bin/true"}, env, b);
    if (i < 0) continue;
    cmd.push_back(ms(a));
    floor.push_back(ms(b));
    diff.push_back(ms(a) - ms(b));
  }
  std::printf("%-16s median %6.2f ms   (true %5.2f ms, paired difference %5.2f ms)   target <= %.0f ms\n",
              name.c_str(), median(cmd), median(floor), median(diff), target_ms);
}

// A field of /proc/PID/status in KiB ("VmRSS", "RssAnon"), or -1.
long procField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

// Resident KiB of each mapped file (and "[anon]" for the rest) in /proc/PID/smaps, largest first.
std::vector<std::pair<long, std::string>> residentByFile(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::vector<std::pair<long, std::string>> out;
  std::string current = "[anon]";
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Rss:")) {
      const long kib = std::strtol(line.c_str() + 4, nullptr, 10);
      auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.second == current; });
      if (it == out.end()) {
        out.emplace_back(kib, current);
      } else {
        it->first += kib;
      }
    } else if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 16) {
      const size_t slash = line.find('/');
      current = slash != std::string::npos ? line.substr(slash) : "[anon]";
    }
  }
  std::sort(out.rbegin(), out.rend());
  return out;
}

int svidsShown(const std::string& status_text) {
  int n = 0;
  for (size_t at = status_text.find("\n  svid "); at != std::string::npos; at = status_text.find("\n  svid ", at + 1)) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const char* other = std::getenv("MERVOK_BINARY");
  const std::string mervok = other != nullptr && *other != '\0' ? other : MERVOK_BINARY_PATH;

  auto made = daemon::World::Make();
  if (!made) {
    std::cerr << "startup bench: " << made.error().message() << "\n";
    return 1;
  }
  daemon::World& w = **made;
  for (int i = 0; i < kEntries; ++i) w.bed.AddEntry("bench-" + std::to_string(i), "/bench/w" + std::to_string(i));
  testutil::WriteAll(w.paths.ConfigFile(), w.ConfigJSON());
  const auto root = w.dir.path();
  const Args env = {"HOME=" + root.string(), "PATH=/usr/bin:/bin", "XDG_CONFIG_HOME=" + (root / "cfg").string(),
                    "XDG_STATE_HOME=" + (root / "state").string(), "XDG_RUNTIME_DIR=" + (root / "run").string()};

  std::printf("mervok %s, %d runs each\n", mervok.c_str(), runs);
  startup("mervok version", {mervok, "version"}, env, runs, 3);

  // The daemon, until `mervok status` shows the /cli SVID and the 50 others.
  std::vector<char*> a{const_cast<char*>(mervok.c_str()), const_cast<char*>("daemon"), nullptr};
  std::vector<char*> e;
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  if (const char* extra = std::getenv("MERVOK_BENCH_DAEMON_ENV")) e.push_back(const_cast<char*>(extra));
  e.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, 2, (root / "daemon.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t daemon_pid = -1;
  if (posix_spawn(&daemon_pid, a[0], &files, nullptr, a.data(), e.data()) != 0) {
    std::cerr << "startup bench: cannot start the daemon\n";
    return 1;
  }
  posix_spawn_file_actions_destroy(&files);
  const std::string status_out = (root / "status.txt").string();
  int shown = 0;
  for (const auto until = Clock::now() + 60s; Clock::now() < until; std::this_thread::sleep_for(100ms)) {
    Clock::duration took{};
    if (run({mervok, "status"}, env, took, status_out) == 0) shown = svidsShown(testutil::ReadAll(status_out));
    if (shown == kEntries + 1) break;
  }
  int rc = 0;
  if (shown != kEntries + 1) {
    std::cerr << "startup bench: the daemon showed " << shown << " SVIDs, not " << kEntries + 1 << "\n"
              << testutil::ReadAll(root / "daemon.log");
    rc = 1;
  } else {
    startup("mervok status", {mervok, "status"}, env, runs, 5);
    std::this_thread::sleep_for(3s);  // idle: no status request, no sync due
    const long rss = procField(daemon_pid, "VmRSS"), anon = procField(daemon_pid, "RssAnon");
    std::printf("daemon idle RSS  %6.1f MiB (%.1f anonymous, %ld threads) with %d SVIDs   target <= 15 MiB\n",
                rss / 1024.0, anon / 1024.0, procField(daemon_pid, "Threads"), shown);
    const auto files = residentByFile(daemon_pid);
    for (size_t i = 0; i < files.size() && i < 6; ++i) {
      std::printf("  %8.1f MiB  %s\n", files[i].first / 1024.0, files[i].second.c_str());
    }
  }
  ::kill(daemon_pid, SIGTERM);
  int status = 0;
  while (::waitpid(daemon_pid, &status, 0) < 0 && errno == EINTR) {
  }
  return rc;
}
