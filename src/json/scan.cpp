// Compact and NextValue: reading JSON texts token by token, without building a Value.
#include <cstring>
#include <string>

#include "json/json.h"
#include "text/utf8.h"

namespace mervok::json {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A scanner over one JSON text that copies each token, as written, to `out`, which has room for the whole
// text (the tokens never take more). Each scan* call starts at the token's first byte and returns false when
// the token is malformed.
struct Scanner {
  std::string_view in;
  size_t pos = 0;
  char* out;

  void put(char c) { *out++ = c; }
  void put(std::string_view s) {
    std::memcpy(out, s.data(), s.size());
    out += s.size();
  }

  bool more() const { return pos < in.size(); }
  char peek() const { return in[pos]; }
  void skipSpace() {
    while (more() && isSpace(peek())) pos++;
  }

  bool scanString() {
    const size_t start = pos++;  // the opening quote
    while (more()) {
      pos = detail::RunWithout<'"', '\\'>(in, pos);  // printable ASCII and DEL stand as they are
      if (!more()) break;
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        pos++;
        put(in.substr(start, pos - start));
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
        } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {  // a NUL is no escape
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
      if (rune.CodePoint == text::kRuneError && rune.Width == 1) return false;  // not UTF-8
      pos += rune.Width;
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
    put(in.substr(start, pos - start));
    return true;
  }

  bool scanLiteral() {
    for (std::string_view word : {"true", "false", "null"}) {
      if (in.substr(pos, word.size()) == word) {
        pos += word.size();
        put(word);
        return true;
      }
    }
    return false;
  }
};

// Writes the compact form of `text` to `out` and returns its length, or nullopt.
std::optional<size_t> compact(std::string_view text, char* out) {
  Scanner s{text, 0, out};
  // Where the scanner stands: before a value, right after "[" (a value or "]"), right after "{" (a name or
  // "}"), before a member's name (after ","), or after a complete value.
  enum class At { kValue, kArrayStart, kObjectStart, kName, kAfterValue };
  At at = At::kValue;
  // The enclosing '[' and '{', innermost last: no recursion, so any depth is fine, and a string holds the
  // usual shallow document's without an allocation.
  std::string open;
  for (;;) {
    s.skipSpace();
    if (!s.more()) break;
    const char c = s.peek();
    switch (at) {
      case At::kArrayStart:
        if (c == ']') {
          s.pos++;
          s.put(']');
          open.pop_back();
          at = At::kAfterValue;
          continue;
        }
        [[fallthrough]];
      case At::kValue:
        if (c == '{' || c == '[') {
          s.pos++;
          s.put(c);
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
          s.put('}');
          open.pop_back();
          at = At::kAfterValue;
          continue;
        }
        [[fallthrough]];
      case At::kName:
        // A name and its ":" in one go: nothing else may come between them.
        if (c != '"' || !s.scanString()) return std::nullopt;
        s.skipSpace();
        if (!s.more() || s.peek() != ':') return std::nullopt;
        s.pos++;
        s.put(':');
        at = At::kValue;
        continue;
      case At::kAfterValue: {
        if (open.empty()) return std::nullopt;  // something after the one value
        const char close = open.back() == '{' ? '}' : ']';
        s.pos++;
        if (c == ',') {
          s.put(',');
          at = open.back() == '{' ? At::kName : At::kValue;
        } else if (c == close) {
          s.put(close);
          open.pop_back();
        } else {
          return std::nullopt;
        }
        continue;
      }
    }
  }
  if (at != At::kAfterValue || !open.empty()) return std::nullopt;
  return static_cast<size_t>(s.out - out);
}

}  // namespace

bool AppendCompact(std::string& out, std::string_view text) {
  const size_t old = out.size();
  bool ok = false;
  out.resize_and_overwrite(old + text.size(), [&](char* p, size_t) {
    const auto n = compact(text, p + old);
    ok = n.has_value();
    return old + n.value_or(0);
  });
  return ok;
}

std::optional<std::string> Compact(std::string_view text) {
  std::string out;
  if (!AppendCompact(out, text)) return std::nullopt;
  return out;
}

std::optional<size_t> NextValue(std::string_view text, ValueScan& scan, bool at_end) {
  if (text.empty()) return std::nullopt;
  const char first = text[0];
  const bool scalar = first != '{' && first != '[' && first != '"';
  for (; scan.Pos < text.size(); scan.Pos++) {
    const char c = text[scan.Pos];
    if (scalar) {
      if (isSpace(c) || c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':' || c == '"') {
        return scan.Pos == 0 ? 1 : scan.Pos;  // a stray delimiter is a value of its own
      }
      continue;
    }
    if (scan.InString) {
      if (scan.Escaped) {
        scan.Escaped = false;
      } else if (c == '\\') {
        scan.Escaped = true;
      } else if (c == '"') {
        scan.InString = false;
        if (scan.Depth == 0) return ++scan.Pos;
      }
    } else if (c == '"') {
      scan.InString = true;
    } else if (c == '{' || c == '[') {
      scan.Depth++;
    } else if (c == '}' || c == ']') {
      if (--scan.Depth == 0) return ++scan.Pos;
    }
  }
  if (at_end && scalar) return text.size();
  return std::nullopt;
}

}  // namespace mervok::json
