// mervok whoami: who this machine belongs to, from the local files.
#include <stop_token>
#include <string>
#include <vector>

#include "cli/cli.h"

namespace mervok::cli {
namespace {

constexpr std::string_view kHelp = R"TXT(
Reads the local files, no network: the person of the last sign-in (from the ID token), the machine
certificate's account, person and machine names and its expiry, and the agent's SPIFFE ID. Adds the daemon's
own SPIFFE ID when the daemon runs.

Flags:
  --json   print as JSON

Exit status: 0 when this machine is joined, 1 when not ("mervok login" first).
)TXT";

base::Result<void> runWhoami(std::stop_token, const Env& env, const std::vector<std::string>& args) {
  bool json = false;
  auto flags = newFlags(env, *find("whoami"));
  flags.Bool("json", &json);
  if (auto r = parse(flags, args); !r) return r;
  auto cfg = loadConfig(env);
  if (!cfg) return cfg.error();
  return notImplemented();
}

}  // namespace

Command whoamiCommand() {
  return {"whoami", "show who you are signed in as and which machine this is", "mervok whoami [--json]",
          std::string(kHelp), runWhoami};
}

}  // namespace mervok::cli
