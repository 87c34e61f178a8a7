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

// The exit statuses named here are the ones runStatus produces, so the two must change together.
constexpr std::string_view kHelp = R"TXT(Asks the running daemon for its state: the machine certificate and when it ends, the agent SVID, every
workload SVID, the last sync and its error, the NATS connection, and the open sessions. No key leaves the daemon.

Flags:
  --json   print the state as JSON

Exit status: 0 if the daemon answered, 3 if it is not running.
)TXT";

// The span since `t`, to the nearest second (halves away from zero).
std::string since(const text::Time& t, text::TimePoint now) {
  using namespace std::chrono;
  // Negative when `t` lies after `now`. With d = 4.5s, whole is 4s and rest 500ms, which gives 5s;
  // with 44.499s the rest is 499ms and the result stays 44s; -1.5s gives -2s.
  const nanoseconds d = now - t.At;
  const nanoseconds whole = duration_cast<seconds>(d);  // truncated toward zero
  // Has the sign of d and is shorter than a second, so at most one of the two corrections below
  // applies.
  const nanoseconds rest = d - whole;
  nanoseconds rounded = whole;
  if (rest >= 500ms) rounded += 1s;
  if (rest <= -500ms) rounded -= 1s;
  return text::FormatDuration(rounded);
}

// A string that is already as long as `width` comes back whole, so a long name pushes its line to
// the right and is not cut. The width counts bytes.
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
    // Only a daemon that is not running leads to status 3; other failures are returned with their
    // message and end in 1.
    if (!r.error().Is(ipc::ErrNotRunning)) return r.error();
    if (json) {
      json::Value v = json::Value::object();
      v["running"] = false;
      // A failed write is returned in place of status 3.
      if (auto w = jsonOut(env.Stdout, v); !w) return w;
    } else {
      env.Stdout << "daemon: not running (mervok daemon install --now)\n";
    }
    // The state is already on standard output, so the error carries no message.
    return exitError(3, "");
  }
  if (!r->Status) return base::Error("the daemon answered without its status");
  if (json) return jsonOut(env.Stdout, ipc::ToJSON(*r->Status));
  // The time is taken once, so the spans and expiries in one output refer to the same instant.
  printStatus(env.Stdout, *r->Status,
              std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  return base::Ok();
}

}  // namespace

// Labels are padded to 11 columns. Lines for things that do not exist yet are left out, except for
// the machine, the identity and the registrar, which say so in words.
void printStatus(std::ostream& w, const ipc::Status& s, text::TimePoint now) {
  w << "daemon:    running, pid " << s.PID << ", " << s.Version << ", up " << since(s.Started, now) << "\n";
  w << "network:   " << s.Network << ", tenant " << s.Tenant << "\n";
  if (!s.Machine.empty()) {
    w << "machine:   " << s.Machine << " (account " << s.Account << ", person " << s.Person
      << "), certificate until " << until(s.MachineExpires, now) << "\n";
  } else {
    w << "machine:   not joined (mervok login)\n";
  }
  if (!s.AgentID.empty()) w << "agent:     " << s.AgentID << " until " << until(s.AgentExpires, now) << "\n";
  w << "identity:  " << orNone(s.DaemonID) << "\n";
  for (const auto& svid : s.SVIDs) w << "  svid     " << svid.ID << " until " << until(svid.Expires, now) << "\n";
  // A zero time means no sync so far, and a span reckoned from it would be meaningless.
  if (!s.LastSync.IsZero()) w << "synced:    " << since(s.LastSync, now) << " ago\n";
  if (!s.LastError.empty()) w << "error:     " << s.LastError << "\n";
  w << "nats:      " << s.NATS.URL << " " << (s.NATS.Connected ? "connected" : "disconnected");
  if (!s.NATS.Error.empty()) w << ": " << s.NATS.Error;
  w << "\n";
  // The order decides: "none" wins over an error or an earlier registration that is still
  // recorded, and an error wins over an earlier registration.
  if (s.Registrar.URL == "none") {
    w << "registrar: off (entries are made elsewhere)\n";
  } else if (!s.Registrar.Error.empty()) {
    w << "registrar: " << s.Registrar.URL << " failing: " << s.Registrar.Error << "\n";
  } else if (!s.Registrar.Registered.IsZero()) {
    w << "registrar: " << s.Registrar.URL << ", /cli entry until " << until(s.Registrar.Expires, now) << "\n";
  } else {
    w << "registrar: " << s.Registrar.URL << ", not called yet\n";
  }
  w << "sessions:  " << s.Sessions.size() << "\n";
  for (const auto& session : s.Sessions) {
    w << "  " << session.ID << "  " << padRight(session.Name, 12) << " scope=" << orNone(session.Scope)
      << " pid=" << session.PID << " " << session.SpiffeID << "\n";
  }
}

// The name must stay "status", because runStatus looks its own command up under it to build the
// flags.
Command statusCommand() {
  return {"status", "show the daemon: identities and their expiry, NATS, sessions", "mervok status [--json]",
          std::string(kHelp), runStatus};
}

}  // namespace mervok::cli
