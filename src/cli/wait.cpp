// mervok wait: NATS events through the daemon, one JSON line each.
#include "cli/wait.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stop_token>
#include <string>
#include <vector>

#include "text/utf8.h"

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

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A scanner over one JSON text that copies each token, as written, to `out`. Each scan* call starts at the
// token's first byte and returns false when the token is malformed.
struct Scanner {
  std::string_view in;
  size_t pos = 0;
  std::string& out;

  bool more() const { return pos < in.size(); }
  char peek() const { return in[pos]; }
  void skipSpace() {
    while (more() && isSpace(peek())) pos++;
  }

  bool scanString() {
    const size_t start = pos++;  // the opening quote
    while (more()) {
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        pos++;
        out.append(in.substr(start, pos - start));
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++pos >= in.size()) return false;
        const char e = peek();
        if (e == 'u') {
          if (pos + 4 >= in.size()) return false;
          for (size_t i = 1; i <= 4; i++) {
            if (!isHex(in[pos + i])) return false;
          }
          pos += 5;
        } else if (std::strchr("\"\\/bfnrt", e) != nullptr) {
          pos++;
        } else {
          return false;
        }
        continue;
      }
      if (c < 0x80) {
        pos++;
        continue;
      }
      const auto rune = text::DecodeRune(in.substr(pos));
      if (rune.r == text::kRuneError && rune.width == 1) return false;  // not UTF-8
      pos += rune.width;
    }
    return false;  // no closing quote
  }

  // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
  bool scanNumber() {
    const size_t start = pos;
    auto digits = [&] {
      const size_t from = pos;
      while (more() && isDigit(peek())) pos++;
      return pos > from;
    };
    if (peek() == '-') pos++;
    if (!more() || !isDigit(peek())) return false;
    if (peek() == '0') {
      pos++;
    } else {
      digits();
    }
    if (more() && peek() == '.') {
      pos++;
      if (!digits()) return false;
    }
    if (more() && (peek() == 'e' || peek() == 'E')) {
      pos++;
      if (more() && (peek() == '+' || peek() == '-')) pos++;
      if (!digits()) return false;
    }
    out.append(in.substr(start, pos - start));
    return true;
  }

  bool scanLiteral() {
    for (std::string_view word : {"true", "false", "null"}) {
      if (in.substr(pos, word.size()) == word) {
        pos += word.size();
        out.append(word);
        return true;
      }
    }
    return false;
  }
};

}  // namespace

std::optional<std::string> compactJSON(std::string_view payload) {
  std::string out;
  out.reserve(payload.size());
  Scanner s{payload, 0, out};
  // Where the scanner stands: before a value, right after "[" (a value or "]"), right after "{" (a name or
  // "}"), before a member's name (after ","), before its ":", or after a complete value.
  enum class At { kValue, kArrayStart, kObjectStart, kName, kColon, kAfterValue };
  At at = At::kValue;
  std::vector<char> open;  // the enclosing '[' and '{', innermost last; no recursion, so any depth is fine
  for (;;) {
    s.skipSpace();
    if (!s.more()) break;
    const char c = s.peek();
    switch (at) {
      case At::kArrayStart:
        if (c == ']') {
          s.pos++;
          out.push_back(']');
          open.pop_back();
          at = At::kAfterValue;
          continue;
        }
        [[fallthrough]];
      case At::kValue:
        if (c == '{' || c == '[') {
          s.pos++;
          out.push_back(c);
          open.push_back(c);
          at = c == '{' ? At::kObjectStart : At::kArrayStart;
          continue;
        }
        if (!(c == '"'                          ? s.scanString()
              : (c == '-' || isDigit(c))        ? s.scanNumber()
                                                : s.scanLiteral())) {
          return std::nullopt;
        }
        at = At::kAfterValue;
        continue;
      case At::kObjectStart:
        if (c == '}') {
          s.pos++;
          out.push_back('}');
          open.pop_back();
          at = At::kAfterValue;
          continue;
        }
        [[fallthrough]];
      case At::kName:
        if (c != '"' || !s.scanString()) return std::nullopt;
        at = At::kColon;
        continue;
      case At::kColon:
        if (c != ':') return std::nullopt;
        s.pos++;
        out.push_back(':');
        at = At::kValue;
        continue;
      case At::kAfterValue: {
        if (open.empty()) return std::nullopt;  // something after the one value
        const char close = open.back() == '{' ? '}' : ']';
        s.pos++;
        if (c == ',') {
          out.push_back(',');
          at = open.back() == '{' ? At::kName : At::kValue;
        } else if (c == close) {
          out.push_back(close);
          open.pop_back();
        } else {
          return std::nullopt;
        }
        continue;
      }
    }
  }
  if (at != At::kAfterValue || !open.empty()) return std::nullopt;
  return out;
}

std::string eventLine(const ipc::Event& event) {
  std::string line = "{\"subject\":" + json::QuoteString(event.Subject);
  if (!event.Reply.empty()) line += ",\"reply\":" + json::QuoteString(event.Reply);
  if (!event.Header.empty()) {
    json::Value header = json::Value::object();
    for (const auto& [name, values] : event.Header) header[name] = values;  // std::map: byte order
    line += ",\"header\":" + json::Marshal(header);
  }
  auto data = compactJSON(event.Data);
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
    auto answer = conn->Recv(ctx);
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
