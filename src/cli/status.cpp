// mervok status: the running daemon's state.
#include <stop_token>
#include <string>
#include <vector>

#include "cli/cli.h"

namespace mervok::cli {
namespace {

constexpr std::string_view kHelp = R"TXT(
Asks the running daemon for its state: the machine certificate and when it ends, the agent SVID, every
workload SVID, the last sync and its error, the NATS connection, and the open sessions. No key leaves the daemon.

Flags:
  --json   print the state as JSON

Exit status: 0 if the daemon answered, 3 if it is not running.
)TXT";

base::Result<void> runStatus(std::stop_token, const Env& env, const std::vector<std::string>& args) {
  bool json = false;
  auto flags = newFlags(env, *find("status"));
  flags.Bool("json", &json);
  if (auto r = parse(flags, args); !r) return r;
  return notImplemented();
}

}  // namespace

command statusCommand() {
  return {"status", "show the daemon: identities and their expiry, NATS, sessions", "mervok status [--json]",
          std::string(kHelp), runStatus};
}

}  // namespace mervok::cli
