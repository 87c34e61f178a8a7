// mervok wait: NATS events through the daemon, one JSON line each.
#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "cli/cli.h"

namespace mervok::cli {
namespace {

constexpr std::string_view kHelp = R"TXT(
Subscribes through the daemon's NATS connection and prints each matching message as one JSON line:

  {"subject":"...","reply":"...","header":{...},"data":<payload>,"time":"..."}

data is the payload itself when it is JSON, else a string. The subscription is live on the server before
anything else happens, so an event published after "mervok wait" starts is never missed; delivery is a push,
typically well under 100ms, with no polling. What you may subscribe to is the tenant NATS's ACL for the
daemon's SPIFFE ID.

Flags:
  --subject PATTERN   NATS subject, wildcards * and > allowed (required)
  --once              exit 0 after the first event
  --timeout DURATION  give up after DURATION (e.g. 30s, 10m) with exit status 124
  --raw               print the payload alone, one per line

Exit status: 0 after --once delivered or on SIGINT; 124 on timeout; 1 if the daemon or NATS is not there.

Example, an agent's loop:
  while ev=$(mervok wait --subject 'tenant.mervok.pr.>' --once --timeout 1h); do handle "$ev"; done
)TXT";

base::Result<void> runWait(std::stop_token, const Env& env, const std::vector<std::string>& args) {
  std::string subject;
  bool once = false;
  bool raw = false;
  std::chrono::nanoseconds timeout{};
  auto flags = newFlags(env, *find("wait"));
  flags.String("subject", &subject);
  flags.Bool("once", &once);
  flags.Duration("timeout", &timeout);
  flags.Bool("raw", &raw);
  if (auto r = parse(flags, args); !r) return r;
  if (subject.empty()) return usageError("--subject is required");
  if (!flags.Args().empty()) return usageError("unknown argument " + text::Quote(flags.Args()[0]));
  return notImplemented();
}

}  // namespace

command waitCommand() {
  return {"wait", "block until a NATS event matches, print it as JSON (instant agent wake-up)",
          "mervok wait --subject PATTERN [--once] [--timeout DURATION] [--raw]", std::string(kHelp), runWait};
}

}  // namespace mervok::cli
