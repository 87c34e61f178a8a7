// mervok run, and the shorthands agy, claude and codex: a command in a session with its own identity.
#include <stop_token>
#include <string>
#include <vector>

#include "cli/cli.h"

namespace mervok::cli {
namespace {

constexpr std::string_view kHelp = R"TXT(
Asks the daemon for a session, runs COMMAND in it, and ends the session when COMMAND exits (or this
process dies: the daemon notices the closed connection and removes the session's socket).

With --scope, the daemon asks spire-registrar for a new entry of its own,
  spiffe://DOMAIN/account/A/person/P/machine/M/session/SCOPE/SID
waits until SPIRE serves it, and deletes it when the session ends. The registrar refuses a scope it does not know
and more than 16 sessions per machine. If the registrar cannot be reached, the session falls back to an entry made
elsewhere whose SPIFFE ID ends in /session/SCOPE. With no scope the session has the daemon's own /cli identity.
The session's socket serves the SPIFFE Workload API with that one identity and nothing else of the machine.

COMMAND gets, beside the current environment:
  SPIFFE_ENDPOINT_SOCKET  unix:// path of the session's Workload API socket
  MERVOK_SOCKET           the daemon's socket (so "mervok wait" works inside the session)
  MERVOK_SESSION_ID       the session's id: the registrar's SID, or 12 hex digits without it
  MERVOK_SESSION_SCOPE    the scope, if any
  MERVOK_SPIFFE_ID        the session's SPIFFE ID
  MERVOK_TENANT           the tenant

Exit status: COMMAND's own (128+N if it died of signal N). SIGTERM and SIGHUP are passed on to COMMAND;
SIGINT and SIGQUIT are left to the terminal, which already sends them to COMMAND.

Flags:
  --scope SCOPE    the identity's scope, e.g. read-only, dev (default $MERVOK_SCOPE, else the daemon's identity)
  --tenant TENANT  must be the daemon's tenant (default: the daemon's)
  --name LABEL     a label shown by "mervok status" (default: COMMAND's base name)

Shorthands: "mervok agy|claude|codex [ARGS...]" run that tool with --name set to it.
)TXT";

base::Result<void> runRun(std::stop_token, const Env& env, const std::vector<std::string>& args) {
  std::string scope;
  std::string tenant;
  std::string name;
  auto flags = newFlags(env, *find("run"));
  flags.String("scope", &scope, env.Getenv("MERVOK_SCOPE"));
  flags.String("tenant", &tenant);
  flags.String("name", &name);
  if (auto r = parse(flags, args); !r) return r;
  if (flags.Args().empty()) return usageError("no COMMAND (put it after --)");
  return notImplemented();
}

}  // namespace

base::Result<void> runTool(std::stop_token, const Env&, const std::string&, const std::vector<std::string>&) {
  return notImplemented();
}

Command runCommand() {
  return {"run", "run a command in a session with its own scoped SPIFFE identity",
          "mervok run [--scope SCOPE] [--tenant TENANT] [--name LABEL] -- COMMAND [ARGS...]", std::string(kHelp),
          runRun};
}

}  // namespace mervok::cli
