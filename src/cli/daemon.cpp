// mervok daemon: the background daemon in the foreground; "daemon install" is in install.cpp.
#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli.h"
#include "daemon/daemon.h"
#include "logging/logging.h"

namespace mervok::cli {
namespace {

constexpr std::string_view kHelp = R"TXT(
Runs in the foreground until SIGINT or SIGTERM; systemd (or launchd, tmux, ...) keeps it running.

What it does:
  - attests this machine to SPIRE with the 7-day machine certificate (x509pop) and renews the 1-hour agent SVID
    and every workload SVID authorized for this machine at half their life;
  - has spire-registrar make its own entry, .../machine/M/cli (8 days), at start, after each login and daily,
    over mutual TLS with the machine certificate; per "mervok run --scope" it makes and deletes a session entry;
  - keeps one NATS connection to the tenant (mutual TLS by the SVID whose SPIFFE ID ends in /cli), used by
    "mervok wait";
  - listens on $XDG_RUNTIME_DIR/mervok/daemon.sock (mode 0600, dir 0700) for the CLI, and opens a Workload API
    socket per "mervok run" session, removed when the session ends.

Flags:
  --log-level LEVEL  debug, info (default), warn or error; logs go to stderr
  --log-json         log JSON lines instead of text

daemon install writes $XDG_CONFIG_HOME/systemd/user/mervok.service for this binary:
  --now        also run: systemctl --user daemon-reload && systemctl --user enable --now mervok.service
  --print      print the unit to stdout and write nothing
  --bin PATH   the binary the unit runs (default: this one)
To keep it running after logout: loginctl enable-linger "$USER".
)TXT";

// How long the daemon's end waits for the threads started during it to be gone.
constexpr std::chrono::seconds kThreadEndLimit{10};

// The ids of this process's threads.
std::set<long> threadIDs() {
  std::set<long> ids;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return ids;
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long id = std::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0') ids.insert(id);
  }
  ::closedir(dir);
  return ids;
}

// Waits, for at most `limit`, until every thread that is not in `before` has ended.
//
// gRPC is set up with the first object of a sync (or of a session's server) and shut down with the last, on
// the thread that drops it. That may be one of gRPC's own threads, a handshake's that was still under way
// when the sync was cancelled; the shutdown then runs on a thread of its own, later. And a shutdown ends
// gRPC's threads without joining all of them. A thread that has done TLS handshakes still has OpenSSL's
// thread-exit handler to run, which frees its error queue and random generator; were the process to exit
// first, OpenSSL's exit handler would take that handler away and the thread's state would be lost (which
// the leak check of the sanitizer builds reports), or the two would race over what is being freed. Threads
// are looked at rather than gRPC's state, whose lock a stuck shutdown could hold for good.
void awaitThreadsSince(const std::set<long>& before, std::chrono::nanoseconds limit) {
  using std::chrono::steady_clock;
  const auto deadline = steady_clock::now() + limit;
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    const std::set<long> now = threadIDs();
    const bool done = std::all_of(now.begin(), now.end(), [&](long id) { return before.contains(id); });
    if (done || steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(20000));
  }
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

base::Result<void> runDaemon(std::stop_token token, const Env& env, const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "install") {
    return runDaemonInstall(token, env, std::vector<std::string>(args.begin() + 1, args.end()));
  }
  // A write past the file size limit (ulimit -f) must fail with EFBIG, which the writer reports, rather than
  // end the daemon. Nothing the daemon starts is another program, so the ignored signal is inherited by none.
  std::signal(SIGXFSZ, SIG_IGN);
  std::string level;
  bool log_json = false;
  auto flags = newFlags(env, *find("daemon"));
  flags.String("log-level", &level, "info")
      .ValuesFrom({lower(logging::LevelString(logging::kDebug)), lower(logging::LevelString(logging::kInfo)),
                   lower(logging::LevelString(logging::kWarn)), lower(logging::LevelString(logging::kError))});
  flags.Bool("log-json", &log_json);
  // Not in the help: how long a scoped session waits for its SVID (tests shorten it; default 60s).
  std::chrono::nanoseconds session_wait{};
  flags.Duration("session-wait", &session_wait).Hide();
  if (auto r = parse(flags, args); !r) return r;
  if (!flags.Args().empty()) return usageError("unknown argument " + text::Quote(flags.Args()[0]));
  auto threshold = logging::ParseLevel(level);
  if (!threshold) return usageError("--log-level: " + threshold.error().message());

  logging::Options options;
  options.Level = *threshold;
  options.Format = log_json ? logging::Format::kJSON : logging::Format::kText;
  std::ostream& err = env.Stderr;
  const logging::Logger log(
      [&err](std::string_view line) {
        err << line;
        err.flush();
      },
      options);

  auto cfg = loadConfig(env);
  if (!cfg) return cfg.error();
  if (auto r = cfg->Effective.Validate(); !r) return r;
  if (env.BeforeDaemon) env.BeforeDaemon();
  const std::set<long> threads = threadIDs();
  auto ran = daemon::Run(token, env.Paths, log, cfg->Effective, session_wait, env.DaemonSettled);
  // The daemon's end waits for what it started, gRPC's threads among it (see awaitThreadsSince).
  if (ran) awaitThreadsSince(threads, kThreadEndLimit);
  return ran;
}

}  // namespace

Command daemonCommand() {
  return {"daemon",
          "run the background daemon (SVID renewal, NATS, sessions); `daemon install` writes its systemd unit",
          "mervok daemon [--log-level LEVEL] [--log-json]\n  mervok daemon install [--now] [--print] [--bin PATH]",
          std::string(kHelp), runDaemon};
}

}  // namespace mervok::cli
