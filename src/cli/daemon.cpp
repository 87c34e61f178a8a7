// mervok daemon: the background daemon in the foreground; "daemon install" is in install.cpp.
#include <cctype>
#include <stop_token>
#include <string>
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

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

base::Result<void> runDaemon(std::stop_token token, const Env& env, const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "install") {
    return runDaemonInstall(token, env, std::vector<std::string>(args.begin() + 1, args.end()));
  }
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
  return daemon::Run(token, env.Paths, log, cfg->Effective, session_wait, env.DaemonSettled);
}

}  // namespace

Command daemonCommand() {
  return {"daemon",
          "run the background daemon (SVID renewal, NATS, sessions); `daemon install` writes its systemd unit",
          "mervok daemon [--log-level LEVEL] [--log-json]\n  mervok daemon install [--now] [--print] [--bin PATH]",
          std::string(kHelp), runDaemon};
}

}  // namespace mervok::cli
