// mervok wait: NATS events through the daemon, one JSON line each.
#include "cli/wait.h"

#include <cerrno>
#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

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

}  // namespace

std::string eventLine(const ipc::Event& event) {
  std::string line = "{\"subject\":" + json::QuoteString(event.Subject);
  if (!event.Reply.empty()) line += ",\"reply\":" + json::QuoteString(event.Reply);
  if (!event.Header.empty()) {
    json::Value header = json::Value::object();
    for (const auto& [name, values] : event.Header) header[name] = values;  // std::map: byte order
    line += ",\"header\":" + json::Marshal(header);
  }
  auto data = json::Compact(event.Data);
  line += ",\"data\":" + (data ? *data : json::QuoteString(event.Data));
  line += ",\"time\":" + json::QuoteString(text::FormatRFC3339(event.Time)) + "}";
  return line;
}

base::Result<void> printEvent(const Env& env, const ipc::Event& event, bool raw) {
  errno = 0;
  env.Stdout << (raw ? event.Data : eventLine(event)) << '\n';
  env.Stdout.flush();
  if (!env.Stdout) {
    if (errno != 0) return base::Error::Errno("write", errno);
    return base::Error("write: the output stream failed");
  }
  return base::Ok();
}

namespace {

base::Result<void> runWait(std::stop_token token, const Env& env, const std::vector<std::string>& args) {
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

  auto conn = ipc::Dial(daemonSocket(env));
  if (!conn) return conn.error();
  ipc::Request request;
  request.Op = "wait";
  request.Wait = ipc::WaitRequest{subject};
  if (auto sent = conn->Send(request); !sent) return sent.error();
  // The daemon answers once the NATS server holds the subscription (a flush of up to a few seconds). A signal
  // meanwhile ends the command as it does later on.
  if (auto ready = conn->Recv(base::Ctx{token}); !ready) {
    if (token.stop_requested()) return base::Ok();
    return ready.error();
  }

  // From here on a stop request or the time limit ends a pending read at once.
  base::Ctx ctx{token};
  if (timeout > std::chrono::nanoseconds::zero()) ctx = ctx.WithTimeout(timeout);
  base::Error ended("");
  for (;;) {
    auto answer = conn->Recv(ctx, nullptr, ipc::kMaxEvent);  // an event may be as large as the bus allows
    if (!answer) {
      ended = answer.error();
      break;
    }
    if (!answer->Event) continue;
    if (auto printed = printEvent(env, *answer->Event, raw); !printed) return printed;
    if (once) return base::Ok();
  }
  if (timeout > std::chrono::nanoseconds::zero() && ctx.Expired()) {
    return exitError(124, "no event on " + subject + " within " + text::FormatDuration(timeout));
  }
  if (token.stop_requested()) return base::Ok();
  return ended.Wrap("daemon");
}

}  // namespace

Command waitCommand() {
  return {"wait", "block until a NATS event matches, print it as JSON (instant agent wake-up)",
          "mervok wait --subject PATTERN [--once] [--timeout DURATION] [--raw]", std::string(kHelp), runWait};
}

}  // namespace mervok::cli
