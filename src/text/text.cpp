#include "text/text.h"

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "text/utf8.h"

namespace mervok::text {

namespace {

struct Range {
  char32_t lo, hi;
};
constexpr Range kPrintable[] = {
#include "text/printable.inc"
};

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// Writes the digits of v (an unsigned decimal) in front of `end`, returning the new start.
char* putInt(char* end, uint64_t v) {
  if (v == 0) {
    *--end = '0';
    return end;
  }
  while (v > 0) {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return end;
}

// Writes the fraction v / 10^prec in front of `end` without trailing zeros (and without the point when it is
// zero); v becomes the integer part.
char* putFrac(char* end, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; i++) {
    const auto digit = v % 10;
    print = print || digit != 0;
    if (print) *--end = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--end = '.';
  return end;
}

void append2(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

// Appends `t` in RFC 3339 (with its fraction when `fraction`). The date and time to the second are worked out
// once per second, zone and thread: times are mostly written one after another in the same second.
void format(std::string& out, const Time& t, bool fraction) {
  using namespace std::chrono;
  struct second {
    std::int64_t at = INT64_MIN;  // local seconds since the epoch
    char text[24];
    std::size_t size = 0;
  };
  thread_local second last;
  const auto local = t.At + seconds(t.Offset);
  const auto whole = floor<seconds>(local);
  if (whole.time_since_epoch().count() != last.at) {
    std::string s;
    const auto day = floor<days>(local);
    const year_month_day ymd(day);
    const hh_mm_ss<seconds> hms(whole - day);
    const int year = static_cast<int>(ymd.year());
    if (year < 0) s += '-';
    const int y = year < 0 ? -year : year;
    append2(s, y / 100);
    append2(s, y % 100);
    s += '-';
    append2(s, static_cast<int>(static_cast<unsigned>(ymd.month())));
    s += '-';
    append2(s, static_cast<int>(static_cast<unsigned>(ymd.day())));
    s += 'T';
    append2(s, static_cast<int>(hms.hours().count()));
    s += ':';
    append2(s, static_cast<int>(hms.minutes().count()));
    s += ':';
    append2(s, static_cast<int>(hms.seconds().count()));
    last.size = s.copy(last.text, sizeof last.text);
    last.at = whole.time_since_epoch().count();
  }
  out.append(last.text, last.size);
  if (fraction) {
    uint64_t ns = static_cast<uint64_t>((local - whole).count());
    char buf[16];
    char* end = buf + sizeof buf;
    char* start = putFrac(end, ns, 9);
    out.append(start, end);
  }
  if (t.Offset == 0) {
    out += 'Z';
  } else {
    int off = t.Offset / 60;  // whole minutes, as the format has no seconds
    out += off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    append2(out, off / 60);
    out += ':';
    append2(out, off % 60);
  }
}

base::Error parseError(std::string_view s, std::string_view reason) {
  return base::Error("parsing time " + Quote(s) + " as RFC 3339: " + std::string(reason));
}

}  // namespace

bool IsPrint(char32_t r) {
  const auto* it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                                    [](char32_t v, const Range& range) { return v < range.lo; });
  if (it == std::begin(kPrintable)) return false;
  --it;
  return r <= it->hi;
}

std::string RedactURL(std::string_view s) {
  std::string out;
  for (;;) {
    const size_t scheme_end = s.find("://");
    if (scheme_end == std::string_view::npos) break;
    const size_t start = scheme_end + 3;
    out.append(s.substr(0, start));
    s.remove_prefix(start);
    // The authority ends at the path, query or fragment, a list's comma or the end of a word.
    const size_t end = std::min(s.find_first_of("/?#, \t\n\"'"), s.size());
    const size_t at = s.substr(0, end).rfind('@');
    if (at == std::string_view::npos) continue;
    const std::string_view info = s.substr(0, at);
    const size_t colon = info.find(':');
    out += colon == std::string_view::npos ? std::string("xxxxx") : std::string(info.substr(0, colon)) + ":xxxxx";
    s.remove_prefix(at);
  }
  out.append(s);
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto [r, width] = DecodeRune(s.substr(i));
    if (width == 1 && r == kRuneError) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    const auto rune = s.substr(i, width);
    i += width;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (IsPrint(r)) {
      out += rune;
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < ' ' || r == 0x7f) {
          out += "\\x";
          appendHex(out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          appendHex(out, r, 4);
        } else {
          out += "\\U";
          appendHex(out, r, 8);
        }
    }
  }
  out += '"';
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[32];
  char* end = buf + sizeof buf;
  char* w = end;
  const bool neg = d.count() < 0;
  uint64_t u = static_cast<uint64_t>(d.count());
  if (neg) u = -u;  // well defined for the most negative span too
  if (u < 1'000'000'000) {
    int prec = 0;
    *--w = 's';
    if (u == 0) return "0s";
    if (u < 1'000) {
      *--w = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      *--w = '\xb5';  // µ in UTF-8
      *--w = '\xc2';
    } else {
      prec = 6;
      *--w = 'm';
    }
    w = putFrac(w, u, prec);
    w = putInt(w, u);
  } else {
    *--w = 's';
    w = putFrac(w, u, 9);
    w = putInt(w, u % 60);
    u /= 60;
    if (u > 0) {
      *--w = 'm';
      w = putInt(w, u % 60);
      u /= 60;
      if (u > 0) {
        *--w = 'h';
        w = putInt(w, u);
      }
    }
  }
  if (neg) *--w = '-';
  return std::string(w, end);
}

std::string FormatRFC3339(const Time& t) {
  std::string out;
  format(out, t, true);
  return out;
}

void AppendRFC3339(std::string& out, const Time& t) { format(out, t, true); }

std::string FormatRFC3339Seconds(const Time& t) {
  std::string out;
  format(out, t, false);
  return out;
}

Time Local(TimePoint t) {
  const time_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  struct tm tm {};
  if (localtime_r(&secs, &tm) == nullptr) return Time{t, 0};
  return Time{t, static_cast<int>(tm.tm_gmtoff)};
}

Time Now() {
  // The offset changes only on a whole second: it is looked up once per second and thread, not per call.
  struct cached {
    std::int64_t second = INT64_MIN;
    int offset = 0;
  };
  thread_local cached last;
  const auto t = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  const std::int64_t second = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  if (second != last.second) {
    last.offset = Local(t).Offset;
    last.second = second;
  }
  return Time{t, last.offset};
}

base::Result<Time> ParseRFC3339(std::string_view s) {
  using namespace std::chrono;
  auto digits = [&](size_t at, size_t n, int& out) {
    if (at + n > s.size()) return false;
    int v = 0;
    for (size_t k = at; k < at + n; k++) {
      if (s[k] < '0' || s[k] > '9') return false;
      v = v * 10 + (s[k] - '0');
    }
    out = v;
    return true;
  };
  int year, month, day, hour, minute, second;
  if (s.size() < 20 || !digits(0, 4, year) || s[4] != '-' || !digits(5, 2, month) || s[7] != '-' ||
      !digits(8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, hour) || s[13] != ':' ||
      !digits(14, 2, minute) || s[16] != ':' || !digits(17, 2, second)) {
    return parseError(s, "bad format");
  }
  const year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                           std::chrono::day(static_cast<unsigned>(day))};
  if (month < 1 || month > 12) return parseError(s, "month out of range");
  if (!ymd.ok()) return parseError(s, "day out of range");
  if (hour > 23) return parseError(s, "hour out of range");
  if (minute > 59) return parseError(s, "minute out of range");
  if (second > 59) return parseError(s, "second out of range");
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    size_t k = i + 1;
    int64_t scale = 100'000'000;
    for (; k < s.size() && s[k] >= '0' && s[k] <= '9'; k++) {
      nanos += (s[k] - '0') * scale;  // digits past the ninth are cut off
      scale /= 10;
    }
    if (k == i + 1) return parseError(s, "bad fraction");
    i = k;
  }
  int offset = 0;
  const auto zone = s.substr(i);
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else {
    int oh, om;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !digits(i + 1, 2, oh) || zone[3] != ':' ||
        !digits(i + 4, 2, om)) {
      return parseError(s, "bad zone offset");
    }
    if (oh > 23 || om > 59) return parseError(s, "zone offset out of range");
    offset = (oh * 60 + om) * 60;
    if (zone[0] == '-') offset = -offset;
  }
  const auto utc = sys_days(ymd) + hours(hour) + minutes(minute) + std::chrono::seconds(second - offset);
  // A TimePoint counts nanoseconds in 64 bits: about the years 1678 to 2262.
  constexpr auto kMin = floor<std::chrono::seconds>(TimePoint::min()) + std::chrono::seconds(1);
  constexpr auto kMax = floor<std::chrono::seconds>(TimePoint::max()) - std::chrono::seconds(1);
  if (utc < kMin || utc > kMax) return parseError(s, "year out of range");
  return Time{TimePoint(utc) + nanoseconds(nanos), offset};
}

bool RFC3339Rewriter::Append(std::string& out, std::string_view s) {
  constexpr std::size_t kSecond = 19;  // YYYY-MM-DDTHH:MM:SS
  if (!second_.empty() && s.size() > kSecond && s.starts_with(second_)) {
    // The same second and zone give the same moment to the second, in range as before; a fraction of at most
    // nine digits without trailing zeros is written back as it stands.
    std::size_t i = kSecond;
    if (s[i] == '.') {
      std::size_t k = i + 1;
      while (k < s.size() && s[k] >= '0' && s[k] <= '9') k++;
      if (k - i - 1 >= 1 && k - i - 1 <= 9 && s[k - 1] != '0') i = k;
    }
    if (s.substr(i) == zone_) {
      out += s;
      return true;
    }
  }
  auto t = ParseRFC3339(s);
  if (!t) return false;
  const std::string written = FormatRFC3339(*t);
  out += written;
  if (written == s) {
    second_.assign(s.substr(0, kSecond));
    const auto zone = s.find_first_of("Z+-", kSecond);
    zone_.assign(zone == std::string_view::npos ? std::string_view() : s.substr(zone));
  }
  return true;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view TrimLeft(std::string_view s, std::string_view set) {
  while (!s.empty() && set.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  return s;
}

std::string_view TrimRight(std::string_view s, std::string_view set) {
  while (!s.empty() && set.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

}  // namespace mervok::text
