// logging: the daemon's structured logger.
//
// A record is a level, a fixed message and attributes (key and value). It is written as one line, either
// text key=value pairs:
//   time=2024-05-01T09:30:00.250+02:00 level=INFO msg="session opened" id=k3j4 socket=/run/user/1000/x.sock
// or one JSON object:
//   {"time":"2024-05-01T09:30:00.250123+02:00","level":"INFO","msg":"session opened","id":"k3j4",...}
// time, level and msg come first, then the logger's own attributes (With), then the record's, in order.
//
// Text form: the time is RFC 3339 with milliseconds (always three digits, cut off, not rounded); a key or
// string value is written bare unless it is empty or holds a blank, '=', '"', a control character, another
// non-printable or space character, or bytes that are not UTF-8, in which case it is double-quoted with
// escapes (text::Quote). Spans are written as 1m30s, times like the record's time, errors by their message.
// JSON form: the time is RFC 3339 with the fraction to nanoseconds (trailing zeros dropped); strings are
// escaped as JSON requires (U+2028/2029 and bad bytes too, but <, > and & stay as they are), spans are
// integers of nanoseconds, times are strings like the record's time, errors their message.
//
// Levels are numbers: DEBUG -4, INFO 0, WARN 4, ERROR 8. A level between them is written with its offset
// from the one below (WARN+1, INFO-2 is DEBUG+2); below DEBUG as DEBUG-N, above ERROR as ERROR+N.
//
// Thread safety: a Logger is a cheap value that may be copied and used from any thread; each record is
// handed to the sink in one call under the sink's lock, so lines never interleave.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "text/text.h"

namespace mervok::logging {

using Level = int;
inline constexpr Level kDebug = -4;
inline constexpr Level kInfo = 0;
inline constexpr Level kWarn = 4;
inline constexpr Level kError = 8;

// DEBUG, INFO, WARN, ERROR, with the offset when the level lies between them ("WARN+1", "DEBUG-2").
std::string LevelString(Level level);

// Reads a level: debug, info, warn or error in any letter case, optionally followed directly by a sign and a
// whole number of steps ("warn+1", "INFO-2", "Error+0"). Fails with "level %q: unknown name" for a word that
// is no level, and "level %q: bad offset %q" when what follows the name is not a signed whole number.
base::Result<Level> ParseLevel(std::string_view text);

// One attribute. Made implicitly from {key, value}, so a call reads
//   log.Info("session opened", {{"id", id}, {"pid", pid}, {"retry", 30s}, {"err", error}});
class Attr {
 public:
  // Texts and errors are logged with the user information of any URL in them masked (text::RedactURL).
  Attr(std::string_view key, std::string_view v) : key_(key), value_(text::RedactURL(v)) {}
  Attr(std::string_view key, const char* v) : key_(key), value_(text::RedactURL(v)) {}
  Attr(std::string_view key, const std::string& v) : key_(key), value_(text::RedactURL(v)) {}
  template <std::same_as<bool> B>
  Attr(std::string_view key, B v) : key_(key), value_(v) {}
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Attr(std::string_view key, I v) : key_(key), value_(static_cast<int64_t>(v)) {}
  Attr(std::string_view key, std::chrono::nanoseconds v) : key_(key), value_(v) {}
  Attr(std::string_view key, const text::Time& v) : key_(key), value_(v) {}
  // A moment without a zone is shown in the local zone.
  Attr(std::string_view key, text::TimePoint v) : key_(key), value_(text::Local(v)) {}
  // An error is shown by its message.
  Attr(std::string_view key, const base::Error& e) : key_(key), value_(text::RedactURL(e.message())) {}

  const std::string& key() const { return key_; }
  using Value = std::variant<std::string, int64_t, bool, std::chrono::nanoseconds, text::Time>;
  const Value& value() const { return value_; }

 private:
  std::string key_;
  Value value_;
};

enum class Format { kText, kJSON };

// Receives each record as one line, final newline included.
using Sink = std::function<void(std::string_view line)>;

struct Options {
  logging::Level Level = kInfo;  // records below it are dropped
  logging::Format Format = logging::Format::kText;
  std::function<text::Time()> Now;  // the clock of the record times; text::Now when empty
};

class Logger {
 public:
  // A logger that drops everything (for collaborators that need one and tests that do not look).
  Logger() = default;
  Logger(Sink sink, Options options);
  // Writes to standard error, each record with one write(2) call.
  static Logger Stderr(Options options);

  bool Enabled(Level level) const { return shared_ && level >= shared_->options.Level; }
  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(kDebug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(kInfo, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(kWarn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(kError, msg, attrs); }

  // A logger to the same sink that puts `attrs` before each record's own.
  Logger With(std::initializer_list<Attr> attrs) const;

 private:
  struct Shared {
    Options options;
    std::mutex mu;
    Sink sink;  // called under mu
  };
  std::shared_ptr<Shared> shared_;
  std::vector<Attr> preset_;
};

// A sink for tests: keeps every line. Safe to use from several threads.
class Capture {
 public:
  Sink sink();
  // The lines so far, without their final newlines.
  std::vector<std::string> Lines() const;

 private:
  struct State {
    mutable std::mutex mu;
    std::vector<std::string> lines;  // guarded by mu
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace mervok::logging
