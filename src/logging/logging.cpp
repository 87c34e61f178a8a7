/*
 * Builds one line of text or JSON from a level, a message and attributes and hands it to a sink,
 * and converts levels to and from their names. Log filters first, then assembles the whole line in
 * a local string and takes the lock only for the sink call. Copies of a Logger, including those
 * made by With, share options, mutex and sink through one shared_ptr, while each keeps its own
 * preset attributes. Capture shares its lines with its sinks in the same way.
 */
#include "logging/logging.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "json/json.h"
#include "text/utf8.h"

namespace mervok::logging {

namespace {

// Whether a text value must be quoted to read back as one value.
bool needsQuoting(std::string_view s) {
  // A bare empty value would leave nothing after the equals sign.
  if (s.empty()) return true;
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // In ASCII, b <= ' ' covers the space and the control characters below it; 0x7f is the one
      // control character above.
      if (b <= ' ' || b == '=' || b == '"' || b == 0x7f) return true;
      i++;
      continue;
    }
    const auto [r, width] = text::DecodeRune(s.substr(i));
    if (r == text::kRuneError || !text::IsPrint(r)) return true;
    i += width;
  }
  return false;
}

void appendText(std::string& out, std::string_view s) {
  if (needsQuoting(s)) {
    out += text::Quote(s);
  } else {
    out += s;
  }
}

// RFC 3339 with exactly three digits of milliseconds, cut off.
std::string millisTime(const text::Time& t) {
  using namespace std::chrono;
  std::string out = text::FormatRFC3339Seconds(t);
  // floor rounds towards the past, so the remainder stays within 0 to 999 ms even before 1970, and
  // each digit below is valid: 250123456 ns gives 250, hence ".250".
  const auto ms = duration_cast<milliseconds>(t.At - floor<seconds>(t.At)).count();
  char frac[5] = {'.', static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                  static_cast<char>('0' + ms % 10), 0};
  // The search starts at 19, the length of "2024-05-01T09:30:00", because the date's own hyphens
  // would match earlier.
  const auto zone = out.find_first_of("Z+-", 19);
  out.insert(zone == std::string::npos ? out.size() : zone, frac);
  return out;
}

void appendValue(std::string& out, const Attr::Value& v, Format format) {
  const bool json = format == Format::kJSON;
  if (const auto* s = std::get_if<std::string>(&v)) {
    if (json) {
      out += json::QuoteString(*s, false);
    } else {
      appendText(out, *s);
    }
  } else if (const auto* i = std::get_if<int64_t>(&v)) {
    out += std::to_string(*i);
  } else if (const auto* b = std::get_if<bool>(&v)) {
    out += *b ? "true" : "false";
  } else if (const auto* d = std::get_if<std::chrono::nanoseconds>(&v)) {
    out += json ? std::to_string(d->count()) : text::FormatDuration(*d);
  } else if (const auto* t = std::get_if<text::Time>(&v)) {
    out += json ? json::QuoteString(text::FormatRFC3339(*t)) : millisTime(*t);
  }
}

void appendAttr(std::string& out, const Attr& a, Format format) {
  if (format == Format::kJSON) {
    // The comma needs no condition, since Log has already written time, level and msg.
    out += ',';
    out += json::QuoteString(a.key(), false);
    out += ':';
  } else {
    out += ' ';
    appendText(out, a.key());
    out += '=';
  }
  appendValue(out, a.value(), format);
}

void writeStderr(std::string_view line) {
  while (!line.empty()) {
    const auto n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report it
    // write may take only part of the line; the rest goes out on the next round.
    line.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string LevelString(Level level) {
  // A negative offset brings its own minus sign from to_string, so only '+' is added by hand: -6
  // is DEBUG with -2, "DEBUG-2".
  auto str = [](const char* name, Level offset) {
    std::string out = name;
    if (offset > 0) out += '+';
    if (offset != 0) out += std::to_string(offset);
    return out;
  };
  if (level < kInfo) return str("DEBUG", level - kDebug);
  if (level < kWarn) return str("INFO", level - kInfo);
  if (level < kError) return str("WARN", level - kWarn);
  return str("ERROR", level - kError);
}

base::Result<Level> ParseLevel(std::string_view text) {
  std::string_view name = text;
  int offset = 0;
  // The first sign splits name from offset, and the offset is checked first, so a text wrong in
  // both parts is reported as a bad offset.
  if (const auto sign = text.find_first_of("+-"); sign != std::string_view::npos) {
    name = text.substr(0, sign);
    const auto digits = text.substr(sign + 1);
    const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), offset);
    // Offsets beyond a thousand steps mean nothing on a scale of four levels; refusing them avoids overflow.
    if (digits.empty() || digits[0] < '0' || digits[0] > '9' || res.ec != std::errc() ||
        res.ptr != digits.data() + digits.size() || offset > 1000) {
      return base::Error("level " + text::Quote(text) + ": bad offset " + text::Quote(text.substr(sign)));
    }
    if (text[sign] == '-') offset = -offset;
  }
  std::string upper(name);
  for (auto& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  Level base;
  if (upper == "DEBUG") {
    base = kDebug;
  } else if (upper == "INFO") {
    base = kInfo;
  } else if (upper == "WARN") {
    base = kWarn;
  } else if (upper == "ERROR") {
    base = kError;
  } else {
    return base::Error("level " + text::Quote(text) + ": unknown name");
  }
  return base + offset;
}

Logger::Logger(Sink sink, Options options) : shared_(std::make_shared<Shared>()) {
  // Log calls Now without testing it, so an empty clock must be replaced here.
  if (!options.Now) options.Now = text::Now;
  shared_->options = std::move(options);
  shared_->sink = std::move(sink);
}

Logger Logger::Stderr(Options options) { return Logger(writeStderr, std::move(options)); }

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  // Enabled is also the null check for shared_, which a default Logger leaves empty.
  if (!Enabled(level)) return;
  const auto& opts = shared_->options;
  // The clock runs outside the lock: it must bear concurrent calls, and lines from different
  // threads may arrive slightly out of time order.
  const auto now = opts.Now();
  std::string line;
  if (opts.Format == Format::kJSON) {
    line += "{\"time\":";
    line += json::QuoteString(text::FormatRFC3339(now));
    line += ",\"level\":";
    line += json::QuoteString(LevelString(level));
    line += ",\"msg\":";
    line += json::QuoteString(msg, false);
  } else {
    line += "time=";
    line += millisTime(now);
    line += " level=";
    line += LevelString(level);
    line += " msg=";
    appendText(line, msg);
  }
  for (const auto& a : preset_) appendAttr(line, a, opts.Format);
  for (const auto& a : attrs) appendAttr(line, a, opts.Format);
  if (opts.Format == Format::kJSON) line += '}';
  line += '\n';
  // The mutex is not recursive, so a sink must not log through a Logger sharing it. The view it
  // receives is valid only during the call.
  std::lock_guard lock(shared_->mu);
  if (shared_->sink) shared_->sink(line);
}

Logger Logger::With(std::initializer_list<Attr> attrs) const {
  Logger out = *this;
  out.preset_.insert(out.preset_.end(), attrs.begin(), attrs.end());
  return out;
}

Sink Capture::sink() {
  // The lambda holds its own shared_ptr, so the sink keeps working after the Capture is gone.
  return [state = state_](std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    std::lock_guard lock(state->mu);
    state->lines.emplace_back(line);
  };
}

std::vector<std::string> Capture::Lines() const {
  std::lock_guard lock(state_->mu);
  return state_->lines;
}

}  // namespace mervok::logging
