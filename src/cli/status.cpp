// mervok status: the running daemon's state.
#include <chrono>
#include <cstdio>
#include <stop_token>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/status.h"
#include "ipc/ipc.h"

namespace mervok::cli {
namespace {

constexpr std::string_view kHelp = R"TXT(Asks the running daemon for its state: the machine certificate and when it ends, the agent SVID, every
workload SVID, the last sync and its error, the NATS connection, and the open sessions. No key leaves the daemon.

Flags:
  --json   print the state as JSON

Exit status: 0 if the daemon answered, 3 if it is not running.
)TXT";

// The span since `t`, to the nearest second (halves away from zero).
std::string since(const text::Time& t, text::TimePoint now) {
  using namespace std::chrono;
  const nanoseconds d = now - t.at;
  const nanoseconds whole = duration_cast<seconds>(d);  // truncated toward zero
  const nanoseconds rest = d - whole;
  nanoseconds rounded = whole;
  if (rest >= 500ms) rounded += 1s;
  if (rest <= -500ms) rounded -= 1s;
  return text::FormatDuration(rounded);
}

std::string padRight(std::string s, size_t width) {
  if (s.size() < width) s.resize(width, ' ');
  return s;
}

base::Result<void> runStatus(std::stop_token, const Env& env, const std::vector<std::string>& args) {
  bool json = false;
  auto flags = newFlags(env, *find("status"));
  flags.Bool("json", &json);
  if (auto r = parse(flags, args); !r) return r;

  auto r = ipc::Call(daemonSocket(env), "status");
  if (!r) {
    if (!r.error().Is(ipc::ErrNotRunning)) return r.error();
    if (json) {
      json::Value v = json::Value::object();
      v["running"] = false;
      if (auto w = jsonOut(env.Stdout, v); !w) return w;
    } else {
      env.Stdout << "daemon: not running (mervok daemon install --now)\n";
    }
    return exitError(3, "");
  }
  if (!r->status) return base::Error("the daemon answered without its status");
  if (json) return jsonOut(env.Stdout, ipc::ToJSON(*r->status));
  printStatus(env.Stdout, *r->status,
              std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  return base::Ok();
}

}  // namespace

void printStatus(std::ostream& w, const ipc::Status& s, text::TimePoint now) {
  w << "daemon:    running, pid " << s.pid << ", " << s.version << ", up " << since(s.started, now) << "\n";
  w << "network:   " << s.network << ", tenant " << s.tenant << "\n";
  if (!s.machine.empty()) {
    w << "machine:   " << s.machine << " (account " << s.account << ", person " << s.person
      << "), certificate until " << until(s.machine_expires, now) << "\n";
  } else {
    w << "machine:   not joined (mervok login)\n";
  }
  if (!s.agent_id.empty()) w << "agent:     " << s.agent_id << " until " << until(s.agent_expires, now) << "\n";
  w << "identity:  " << orNone(s.daemon_id) << "\n";
  for (const auto& svid : s.svids) w << "  svid     " << svid.id << " until " << until(svid.expires, now) << "\n";
  if (!s.last_sync.IsZero()) w << "synced:    " << since(s.last_sync, now) << " ago\n";
  if (!s.last_error.empty()) w << "error:     " << s.last_error << "\n";
  w << "nats:      " << s.nats.url << " " << (s.nats.connected ? "connected" : "disconnected") << "\n";
  if (s.registrar.url == "none") {
    w << "registrar: off (entries are made elsewhere)\n";
  } else if (!s.registrar.error.empty()) {
    w << "registrar: " << s.registrar.url << " failing: " << s.registrar.error << "\n";
  } else if (!s.registrar.registered.IsZero()) {
    w << "registrar: " << s.registrar.url << ", /cli entry until " << until(s.registrar.expires, now) << "\n";
  } else {
    w << "registrar: " << s.registrar.url << ", not called yet\n";
  }
  w << "sessions:  " << s.sessions.size() << "\n";
  for (const auto& session : s.sessions) {
    w << "  " << session.id << "  " << padRight(session.name, 12) << " scope=" << orNone(session.scope)
      << " pid=" << session.pid << " " << session.spiffe_id << "\n";
  }
}

command statusCommand() {
  return {"status", "show the daemon: identities and their expiry, NATS, sessions", "mervok status [--json]",
          std::string(kHelp), runStatus};
}

}  // namespace mervok::cli
