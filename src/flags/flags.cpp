/*
 * Parses command-line arguments against declared flags, together with the text forms of the
 * durations and booleans they take. A declaring call stores the default in the caller's variable
 * and files the pointer under the flag's name; Parse then walks the arguments through parseOne,
 * which looks the name up and writes the converted value through that pointer. Flags have to be
 * declared before Parse, since an unknown name ends it with an error. Values are written as they
 * are met, so after a failed Parse the flags ahead of the bad one are already set, while Args() is
 * unchanged.
 */
#include "flags/flags.h"

#include <cstdint>

#include "text/text.h"

namespace mervok::flags {
namespace {

using base::Error;

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |min int64|

// The digits at the front of s, accumulated into x; false on overflow past 1<<63.
bool leadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Tested before multiplying so that x * 10 cannot wrap. The largest x let through is
    // 922337203685477580; with a last digit of 9 it becomes 9223372036854775809, which still fits
    // in uint64_t and is then rejected by the second test.
    if (x > kMaxMagnitude / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kMaxMagnitude) return false;
  }
  s.remove_prefix(i);
  return true;
}

// The digits at the front of s as a fraction x / scale; digits beyond what fits are consumed and ignored.
void leadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  // For "25" the result is x = 25 and scale = 100. The scale grows only with digits that were
  // taken into x, so the ratio stays right when later digits are dropped.
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (overflow) continue;
    if (x > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Nanoseconds in one unit, compared byte by byte; 0 means unknown, and the caller has to rule it
// out before dividing by the result.
uint64_t unitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs") return 1000;  // "us", U+00B5 "µs", U+03BC "μs"
  if (u == "ms") return 1000 * 1000;
  if (u == "s") return 1000 * 1000 * 1000;
  if (u == "m") return uint64_t{60} * 1000 * 1000 * 1000;
  if (u == "h") return uint64_t{3600} * 1000 * 1000 * 1000;
  return 0;
}

}  // namespace

// For "-1.5h": the sign is noted, v = 1, f = 5 and scale = 10. One hour is 3600000000000 ns, the
// fraction adds half of that, and the sum 5400000000000 is negated at the end.
base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return Error("time: invalid duration " + text::Quote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The one number that needs no unit. The sign is already gone, so "-0" and "+0" pass too, while
  // "00" goes on into the loop and fails for its missing unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    const size_t before_int = s.size();
    uint64_t v = 0;
    if (!leadingInt(s, v)) return invalid();
    // Digits on one side of the point are enough: "1.s" and ".5s" are both accepted.
    const bool pre = before_int != s.size();
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t before_frac = s.size();
      leadingFraction(s, f, scale);
      post = before_frac != s.size();
    }
    if (!pre && !post) return invalid();  // "." or ".s"
    // The unit runs up to the next digit or point, which is how "1h30m" splits into two terms. A
    // space becomes part of it, so "1 h" fails with the unknown unit " h".
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return Error("time: missing unit in duration " + text::Quote(orig));
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    const uint64_t unit = unitOf(u);
    if (unit == 0) return Error("time: unknown unit " + text::Quote(u) + " in duration " + text::Quote(orig));
    if (v > kMaxMagnitude / unit) return invalid();
    v *= unit;
    // The cast cuts off what is left below a nanosecond: "1.5ns" gives 1.
    if (f > 0) {
      // The fraction's share in nanoseconds; the float64 arithmetic rounds the same way as the usual parsers.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return invalid();
    }
    d += v;
    if (d > kMaxMagnitude) return invalid();
  }
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - d));  // two's complement, fits for 1<<63
  // The positive range ends one below the negative one: 9223372036854775808ns is valid with a
  // minus sign and invalid without.
  if (d > kMaxMagnitude - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

base::Result<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return Error("parse error");
}

FlagSet::FlagSet(std::string name, std::ostream& out, std::function<void()> usage)
    : name_(std::move(name)), out_(out), usage_(std::move(usage)) {}

namespace {

thread_local std::function<void(const FlagSet&)> parse_observer;

}  // namespace

void SetParseObserver(std::function<void(const FlagSet&)> observer) { parse_observer = std::move(observer); }

// A name declared again keeps its record and its place, but takes the new kind and target. The
// variable of the earlier declaration keeps its default and is no longer written by parsing.
Flag& FlagSet::declare(std::string name, Target target, Kind kind) {
  for (Flag& f : declared_) {
    if (f.Name == name) {
      f.Kind = kind;
      flags_[std::move(name)] = target;
      return f;
    }
  }
  // A deque leaves references to existing elements valid when it grows at the end, so records
  // handed out earlier stay usable; a vector could move them.
  Flag& f = declared_.emplace_back();
  f.Name = name;
  f.Kind = kind;
  flags_[std::move(name)] = target;
  return f;
}

Flag& FlagSet::Bool(std::string name, bool* target, bool def) {
  *target = def;
  return declare(std::move(name), target, Kind::kBool);
}

Flag& FlagSet::String(std::string name, std::string* target, std::string def) {
  *target = std::move(def);
  return declare(std::move(name), target, Kind::kString);
}

Flag& FlagSet::Duration(std::string name, std::chrono::nanoseconds* target, std::chrono::nanoseconds def) {
  *target = def;
  return declare(std::move(name), target, Kind::kDuration);
}

Error FlagSet::fail(std::string line) {
  out_ << line << '\n';
  if (usage_) usage_();
  return Error(std::move(line), ErrSyntax);
}

// True means that a flag was consumed and i stands after it and its value. False means the flags
// are over, with i at the first positional argument or past the end.
base::Result<bool> FlagSet::parseOne(const std::vector<std::string>& args, size_t& i) {
  const std::string& s = args[i];
  if (s.size() < 2 || s[0] != '-') return false;
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the flags and is dropped
      ++i;
      return false;
    }
  }
  std::string name = s.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
  ++i;
  bool has_value = false;
  std::string value;
  // Only the first "=" splits, so "--dir=a=b" gives the value "a=b". With "--dir=" the value is
  // empty but present, and the next argument is not taken.
  if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    has_value = true;
  }
  const auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Reached only for undeclared names, so a set may declare its own "h" or "help".
    if (name == "help" || name == "h") {
      if (usage_) usage_();
      return Error(ErrHelp);
    }
    return fail("flag provided but not defined: -" + name);
  }
  const Target& target = it->second;
  if (bool* const* b = std::get_if<bool*>(&target)) {
    // A boolean flag does not look at the next argument: "--login false" sets it to true and
    // leaves "false" as the first positional argument.
    if (!has_value) {
      **b = true;
      return true;
    }
    auto parsed = ParseBool(value);
    if (!parsed) return fail("invalid boolean value " + text::Quote(value) + " for -" + name + ": parse error");
    **b = *parsed;
    return true;
  }
  if (!has_value && i < args.size()) {
    value = args[i++];
    has_value = true;
  }
  if (!has_value) return fail("flag needs an argument: -" + name);
  if (std::string* const* str = std::get_if<std::string*>(&target)) {
    **str = value;
    return true;
  }
  // Neither bool nor string, so a duration. A further type in Target needs its own branch above,
  // or std::get throws here.
  auto d = ParseDuration(value);
  if (!d) return fail("invalid value " + text::Quote(value) + " for flag -" + name + ": parse error");
  *std::get<std::chrono::nanoseconds*>(target) = *d;
  return true;
}

base::Result<void> FlagSet::Parse(const std::vector<std::string>& args) {
  // Runs before any argument is looked at, so the observer sees the declarations even if parsing
  // then fails.
  if (parse_observer) parse_observer(*this);
  size_t i = 0;
  while (i < args.size()) {
    auto more = parseOne(args, i);
    if (!more) return more.error();
    if (!*more) break;
  }
  // Replaces what an earlier Parse left; when the flags used up all arguments, the list becomes
  // empty.
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return base::Ok();
}

}  // namespace mervok::flags
