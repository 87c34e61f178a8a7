// mervok wait: NATS events through the daemon, one JSON line each.
#include "cli/wait.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace mervok::cli {

using namespace std::string_view_literals;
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

// Consumes the literal `prefix` from the front of `s`. Its length is known here, so the comparison is a few
// loads rather than a call.
template <size_t N>
bool take(std::string_view& s, const char (&prefix)[N]) {
  constexpr size_t n = N - 1;
  if (s.size() < n || std::memcmp(s.data(), prefix, n) != 0) return false;
  s.remove_prefix(n);
  return true;
}

// Consumes a JSON string from the front of `s` and gives its text as the encoder writes it (json::QuoteString
// of its value): as it stands when it holds only bytes the encoder writes unchanged, decoded and quoted again
// otherwise. Nullopt when `s` does not start with a whole, valid string.
std::optional<std::string_view> takeString(std::string_view& s, std::string& scratch) {
  if (s.empty() || s[0] != '"') return std::nullopt;
  size_t i = json::WrittenAsIsRun(s, 1);
  if (i < s.size() && s[i] == '"') {
    const std::string_view whole = s.substr(0, i + 1);
    s.remove_prefix(i + 1);
    return whole;
  }
  for (; i < s.size(); ++i) {  // an escape or a byte the encoder writes otherwise: the decoder reads it
    if (s[i] == '"') {
      const std::string_view whole = s.substr(0, i + 1);
      s.remove_prefix(i + 1);
      auto value = json::Parse(whole);
      if (!value || !value->is_string()) return std::nullopt;
      scratch = json::QuoteString(value->get_ref<const std::string&>());
      return scratch;
    }
    if (s[i] == '\\') ++i;
  }
  return std::nullopt;
}

}  // namespace

// The output of a record exactly as the daemon writes an event without a header:
// {"ok":true,"event":{"subject":S[,"reply":R],"data":"BASE64","time":T}}. False for any other record.
bool RecordPrinter::AppendScanned(std::string& out, std::string_view rec) {
  if (!take(rec, R"({"ok":true,"event":{"subject":)")) return false;
  const auto subject = takeString(rec, subject_text_);
  if (!subject) return false;
  std::optional<std::string_view> reply;
  if (take(rec, R"(,"reply":)") && !(reply = takeString(rec, reply_text_))) return false;
  if (!take(rec, R"(,"data":")")) return false;
  // The base64 text ends at the next quote; an escape in it is a backslash, which the decoder refuses.
  const size_t end = rec.find('"');
  if (end == std::string_view::npos) return false;
  const std::string_view encoded = rec.substr(0, end);
  rec.remove_prefix(end + 1);
  if (!take(rec, R"(,"time":)")) return false;
  const auto time = takeString(rec, time_text_);
  if (!time || rec != "}}"sv) return false;
  const std::string_view written_time = time->substr(1, time->size() - 2);
  if (raw_) {
    // Written as FormatRFC3339 writes it; only whether it reads matters here.
    time_.clear();
    if (!times_.Append(time_, written_time)) return false;
    if (!json::AppendUnBase64(out, encoded)) return false;
    out += '\n';
    return true;
  }
  data_.clear();
  if (!json::AppendUnBase64(data_, encoded)) return false;
  const size_t old = out.size();
  out += R"({"subject":)"sv;
  out += *subject;
  if (reply) {
    out += R"(,"reply":)"sv;
    out += *reply;
  }
  out += R"(,"data":)"sv;
  if (!json::AppendCompact(out, data_)) json::AppendQuoted(out, data_);
  out += R"(,"time":")"sv;
  // Written as FormatRFC3339 writes it, which QuoteString leaves as it is.
  if (!times_.Append(out, written_time)) {
    out.resize(old);
    return false;
  }
  out += "\"}\n"sv;
  return true;
}

base::Result<bool> RecordPrinter::Append(std::string& out, std::string_view record) {
  if (AppendScanned(out, record)) return true;
  auto answer = ipc::DecodeResponse(record);
  if (!answer) return answer.error();
  if (!answer->Event) return false;
  out += raw_ ? answer->Event->Data : eventLine(*answer->Event);
  out += '\n';
  return true;
}

base::Result<bool> appendRecordOutput(std::string& out, std::string_view record, bool raw) {
  return RecordPrinter(raw).Append(out, record);
}

namespace {

// How much output is gathered at most before it is written.
constexpr size_t kOutputBlock = 64 << 10;

// Writes what `pending` holds to env.Stdout, flushes and empties it.
base::Result<void> flushOutput(const Env& env, std::string& pending) {
  if (pending.empty()) return base::Ok();
  errno = 0;
  env.Stdout.write(pending.data(), static_cast<std::streamsize>(pending.size()));
  env.Stdout.flush();
  pending.clear();
  if (!env.Stdout) {
    if (errno != 0) return base::Error::Errno("write", errno);
    return base::Error("write: the output stream failed");
  }
  return base::Ok();
}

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
  // Lines are gathered while the socket has more to read and written out before the read waits again.
  std::string pending;
  std::optional<base::Error> output_failed;
  const std::function<base::Result<void>()> before_wait = [&]() -> base::Result<void> {
    if (auto flushed = flushOutput(env, pending); !flushed) {
      output_failed = flushed.error();
      return flushed;
    }
    return base::Ok();
  };
  base::Error ended("");
  bool delivered = false;  // the one event of --once
  RecordPrinter printer(raw);
  for (;;) {
    // The daemon writes one record per line: a line already read that scans as its event is taken whole,
    // without looking for the end of a JSON value first. Anything else goes through NextRecord.
    base::Result<bool> printed = true;
    if (auto line = conn->BufferedLine(ipc::kMaxEvent); line && printer.AppendScanned(pending, *line)) {
      conn->TakeLine(*line);
    } else {
      auto record = conn->NextRecord(ctx, ipc::kMaxEvent, before_wait);  // an event may be as large as the bus allows
      if (output_failed) return *output_failed;
      if (!record) {
        ended = record.error();
        break;
      }
      printed = printer.Append(pending, *record);
    }
    if (!printed) {
      ended = printed.error();
      break;
    }
    if (pending.size() >= kOutputBlock) {  // a stream that never pauses is still written out as it goes
      if (auto flushed = flushOutput(env, pending); !flushed) return flushed;
    }
    if (*printed && once) {
      delivered = true;
      break;
    }
  }
  if (auto flushed = flushOutput(env, pending); !flushed) return flushed;
  if (delivered) return base::Ok();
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
