// json: writing and reading JSON by the program's rules.
//
// Writing: build a Value (nlohmann's ordered_json keeps members in insertion order, so insert members in the
// order of the record's table and maps from a sorted container) and Marshal it. Strings are escaped as the
// usual encoders do by default: " \\ \n \r \t with a backslash, other control characters as \u00XX (\b and
// \f too), <, > and & as \u003c, \u003e and \u0026, U+2028/U+2029 as \u2028/\u2029, each byte that is not
// valid UTF-8 as U+FFFD; everything else as it is. Numbers: integers as integers; floats in the shortest form
// that reads back the same, as decimals from 1e-6 up to 1e21 and with an exponent outside (1e-7, 1e+21);
// NaN and infinities as null. Binary values are written as padded base64 strings.
//
// Reading: Parse gives a Value; Member finds a member by name without regard to case (an exact match wins);
// the Get* helpers read a member of the wanted type, leave the target alone when the member is missing or
// null, and fail on a wrong type with a message naming the member. Unknown members are ignored.
//
// Pure functions; call from any thread.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "text/text.h"

namespace mervok::json {

using Value = nlohmann::ordered_json;

// Compact: no spaces or line breaks, no final newline.
std::string Marshal(const Value& v);
// Indented by two spaces per level, members as "name": value, no final newline; empty objects and arrays
// as {} and [].
std::string MarshalIndent(const Value& v);
// The JSON string literal for `s` (with the quotes), escaped as above; with `escape_html` false, <, > and &
// stay as they are (the log's JSON lines).
std::string QuoteString(std::string_view s, bool escape_html = true);
// The same, appended to `out`.
void AppendQuoted(std::string& out, std::string_view s, bool escape_html = true);

// What WrittenAsIs and WrittenAsIsRun below are made of (the compact scanner uses RunWithout too).
namespace detail {
inline constexpr auto kWrittenAsIs = [] {
  std::array<bool, 256> as_is{};
  for (int c = 0x20; c < 0x7f; c++) {
    as_is[static_cast<size_t>(c)] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
  return as_is;
}();

// For eight bytes of text read as one little-endian word, a mask with the high bit set in each byte that is
// below 0x20, above 0x7f or one of `Stops`. Exact up to the first byte so marked (those after it may be
// marked too, by a borrow), which is all a scan for the end of a run needs.
template <unsigned char... Stops>
constexpr uint64_t StopBytes(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
  auto zero = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  return ((w - 0x20 * kOnes) & ~w & kHigh) | (w & kHigh) | (zero(w ^ (Stops * kOnes)) | ... | 0);
}

// The end of the run from `from` of the bytes of `s` that StopBytes<Stops...> leaves unmarked.
template <unsigned char... Stops>
size_t RunWithout(std::string_view s, size_t from) {
  size_t i = from;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= s.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (const uint64_t stops = StopBytes<Stops...>(w); stops != 0) {
        return i + static_cast<size_t>(std::countr_zero(stops)) / 8;
      }
    }
    if (i == s.size()) return i;
    // The last few bytes, followed by zeros, which stop the run at the end.
    uint64_t w = 0;
    std::memcpy(&w, s.data() + i, s.size() - i);
    return i + static_cast<size_t>(std::countr_zero(StopBytes<Stops...>(w))) / 8;
  } else {
    auto stop = [](unsigned char c) { return c < 0x20 || c > 0x7f || ((c == Stops) || ...); };
    while (i < s.size() && !stop(static_cast<unsigned char>(s[i]))) i++;
    return i;
  }
}
}  // namespace detail

// Whether QuoteString writes byte `c` as it stands wherever it comes: printable ASCII but the quote, the
// backslash and the HTML characters.
constexpr bool WrittenAsIs(unsigned char c) { return detail::kWrittenAsIs[c]; }

// The end of the run of such bytes in `s` that starts at `from`: the first byte after it that is not one, or
// s.size().
inline size_t WrittenAsIsRun(std::string_view s, size_t from) {
  return detail::RunWithout<'"', '\\', '<', '>', '&', 0x7f>(s, from);
}

// Parses one JSON document (surrounding whitespace allowed, nothing else after it). Fails with "json: " and
// the parser's description of the fault (for instance "parse error at line 1, column 2: ..."). Strings are read
// as the usual decoders read them: a byte that is not valid UTF-8, and an escaped surrogate ("\ud800") that
// is not half of a pair, each become U+FFFD.
// Arrays and objects nested deeper than kMaxDepth fail with "json: nesting deeper than 100", and memory that
// runs out with "json: out of memory".
base::Result<Value> Parse(std::string_view text);
inline constexpr int kMaxDepth = 100;
// Like Parse, but a number beyond the range of a double (such as 1e999, which Parse refuses) is read as a
// string holding it as written: a reader that ignores its member is not stopped by it, and one that wants a
// number there fails with a type error.
base::Result<Value> ParseIgnoringRange(std::string_view text);

// `text` without the whitespace between its tokens when it is exactly one valid JSON text (RFC 8259, UTF-8;
// surrounding whitespace allowed), every token kept as written (numbers keep their digits, strings their
// escapes); else nullopt. Nests to any depth without recursion.
std::optional<std::string> Compact(std::string_view text);
// Compact(text) appended to `out`; false, with `out` as it was, when Compact gives nullopt.
bool AppendCompact(std::string& out, std::string_view text);

// Where NextValue stands within one value; starts zeroed for each value.
struct ValueScan {
  size_t Pos = 0;  // the next byte of the value to look at
  int Depth = 0;
  bool InString = false;
  bool Escaped = false;
};
// The length of the JSON value at the start of `text` (no whitespace before it), found without parsing it,
// so that a reader of consecutive values in a stream can cut out each one for Parse. Objects, arrays and
// strings end at their closing character; numbers and literals at the next delimiter (whitespace, a bracket,
// a brace, ',', ':' or '"'), or with `at_end` (no more bytes will come) at the end of `text`; a delimiter at
// the start is a value of one byte (which Parse refuses). Nullopt while the value goes on past `text`: call
// again with `text` extended and the same `scan`, which remembers how far it has looked, so every byte is
// looked at once.
std::optional<size_t> NextValue(std::string_view text, ValueScan& scan, bool at_end = false);

// The member `name` of object `obj`, matched without regard to ASCII case (an exact match wins), or null when
// `obj` is not an object or has no such member.
const Value* Member(const Value& obj, std::string_view name);

// The kind of a value as the failures below name it: string, number N (as written), bool, array, object or
// null.
std::string TypeName(const Value& v);
// "json: cannot unmarshal <TypeName(got)> into <name> of type <want>", for readers of their own records.
base::Error TypeError(const Value& got, std::string_view name, std::string_view want);

// Typed reads of member `name`. A missing or null member leaves `out` unchanged and succeeds; a member of
// another type fails with "json: cannot unmarshal <type> into <name> of type <want>", where <type> is string,
// number N (N as written), bool, array or object and <want> is string, bool, int64, []string, time.Time or
// []uint8. GetInt takes only integers that fit in 64 signed bits (1.5, 1e3 and 2^63 fail). GetStrings reads a
// null element as "". GetTime and GetBytes pass on the failure of ParseRFC3339 and UnBase64.
base::Result<void> GetString(const Value& obj, std::string_view name, std::string& out);
base::Result<void> GetBool(const Value& obj, std::string_view name, bool& out);
base::Result<void> GetInt(const Value& obj, std::string_view name, int64_t& out);
base::Result<void> GetStrings(const Value& obj, std::string_view name, std::vector<std::string>& out);
// An RFC 3339 string member.
base::Result<void> GetTime(const Value& obj, std::string_view name, text::Time& out);
// A padded standard base64 string member, decoded.
base::Result<void> GetBytes(const Value& obj, std::string_view name, std::string& out);

// Base64 forms used by JSON members and JOSE: standard with padding, and URL-safe without padding.
std::string Base64(std::string_view bytes);
// Base64(bytes) appended to `out`.
void AppendBase64(std::string& out, std::string_view bytes);
base::Result<std::string> UnBase64(std::string_view text);
// UnBase64(text) appended to `out`; false, with `out` as it was, where UnBase64 fails.
bool AppendUnBase64(std::string& out, std::string_view text);
std::string Base64URL(std::string_view bytes);
// The decoders are strict: UnBase64 needs the padding and refuses '-', '_', whitespace and non-zero trailing
// bits; UnBase64URL refuses padding, '+', '/', whitespace and non-zero trailing bits. Both fail with
// "illegal base64 data at input byte N" (N counted from 0).
base::Result<std::string> UnBase64URL(std::string_view text);

}  // namespace mervok::json
