// text: the program's text forms: double-quoted strings with escapes (Go's %q), spans of time (1h30m0s, 1.5s,
// 500ms, 0s) and RFC 3339 times with nanosecond fractions trimmed and the zone offset ("Z" when it is zero).
//
// Pure functions; call from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace mervok::text {

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

// A moment together with the zone offset it was taken in (seconds east of UTC), so that a time read from a
// peer is written back exactly as received.
struct Time {
  TimePoint At{};
  int Offset = 0;
  bool IsZero() const { return At == TimePoint{}; }
  friend bool operator==(const Time&, const Time&) = default;
};

// `s` in double quotes with escapes (the %q of messages): \a \b \f \n \r \t \v \\ \"; other ASCII control
// characters as \xNN; other code points that are not printable (see IsPrint in text/utf8.h) as \uNNNN or
// \UNNNNNNNN; printable ones kept; each byte that is not part of valid UTF-8 as \xNN.
std::string Quote(std::string_view s);

// `s` with the user information of every URL in it masked, so that a URL, a list of them or a message that
// holds some can be shown or logged: "scheme://user:secret@host" becomes "scheme://user:xxxxx@host", and a
// user alone, which may be a token, "scheme://xxxxx@host". Masking a masked text changes nothing.
std::string RedactURL(std::string_view s);

// ASCII case folding: only A-Z and a-z are folded, every other byte stays as it is.
std::string ToLower(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);

// `s` without the bytes that are in `set` at its start (TrimLeft), its end (TrimRight) or both (Trim).
std::string_view TrimLeft(std::string_view s, std::string_view set);
std::string_view TrimRight(std::string_view s, std::string_view set);
inline std::string_view Trim(std::string_view s, std::string_view set) { return TrimLeft(TrimRight(s, set), set); }

// A span as hours, minutes and seconds run together with leading zero units left out (1h30m0s, 45s, 1.5s);
// under one second in ms, µs or ns (500ms, 1.5µs, 7ns); zero is 0s; negative spans get a leading "-".
std::string FormatDuration(std::chrono::nanoseconds d);

// RFC 3339 with the fraction to nanoseconds, trailing zeros dropped (no fraction when zero) and the offset
// ("Z" when zero), e.g. 2024-05-01T09:30:00.25+02:00.
std::string FormatRFC3339(const Time& t);
// The same, appended to `out`.
void AppendRFC3339(std::string& out, const Time& t);
// The same, with whole seconds only (2024-05-01T09:30:00Z).
std::string FormatRFC3339Seconds(const Time& t);
// `t` in the local zone: the offset is the local zone's at that moment.
Time Local(TimePoint t);
// `t` in UTC (offset 0).
inline Time UTC(TimePoint t) { return Time{t, 0}; }
// The current time in the local zone.
Time Now();

// Parses RFC 3339: date, "T" or "t", time, an optional fraction of any length (digits past the ninth are cut
// off), then "Z", "z" or ±hh:mm; the offset is kept. Fails with "parsing time %q as RFC 3339: <reason>", also for
// moments a TimePoint cannot hold (before 1678 or after 2262: "year out of range").
base::Result<Time> ParseRFC3339(std::string_view s);

// FormatRFC3339(ParseRFC3339(s)) for one time after another, quick for the usual run of times that are in
// that form already and share their date, whole seconds and zone offset (one writer's receipt times): such a
// time is checked against the last one and copied, without parsing and formatting it again. Not for use by
// two threads at once.
class RFC3339Rewriter {
 public:
  // Appends FormatRFC3339(*ParseRFC3339(s)) to `out`; false, with `out` untouched, when ParseRFC3339 fails.
  bool Append(std::string& out, std::string_view s);

 private:
  std::string second_;  // the date and time to the whole second of the last time found in the written form
  std::string zone_;    // and its zone offset; both empty before the first
};

}  // namespace mervok::text
