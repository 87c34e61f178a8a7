#include "json/json.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "text/utf8.h"

namespace mervok::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendString(std::string& out, std::string_view s, bool escape_html = true) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const size_t plain = WrittenAsIsRun(s, i);  // a run that is written as it stands goes in at once
    if (plain > i) {
      out.append(s, i, plain - i);
      i = plain;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      i++;
      switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        default: break;
      }
      if (c < 0x20 || (escape_html && (c == '<' || c == '>' || c == '&'))) {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    const auto [r, width] = text::DecodeRune(s.substr(i));
    if (r == text::kRuneError && width == 1) {
      out += "\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out += s.substr(i, width);
    }
    i += width;
  }
  out += '"';
}

void appendFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";  // JSON has no form for these
    return;
  }
  const double abs = std::fabs(f);
  const bool exp = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  char buf[64];
  const auto res =
      std::to_chars(buf, buf + sizeof buf, f, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view digits(buf, static_cast<size_t>(res.ptr - buf));
  if (exp) {
    // 1e-07 becomes 1e-7; two-digit positive exponents stay (1e+21).
    const size_t n = digits.size();
    if (n >= 4 && digits[n - 4] == 'e' && digits[n - 3] == '-' && digits[n - 2] == '0') {
      out.append(digits.substr(0, n - 2));
      out += digits[n - 1];
      return;
    }
  }
  out.append(digits);
}

void write(std::string& out, const Value& v, int indent, int depth) {
  auto newline = [&](int d) {
    if (indent == 0) return;
    out += '\n';
    out.append(static_cast<size_t>(d * indent), ' ');
  };
  switch (v.type()) {
    case Value::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, member] : v.items()) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        appendString(out, key);
        out += indent ? ": " : ":";
        write(out, member, indent, depth + 1);
      }
      newline(depth);
      out += '}';
      return;
    }
    case Value::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& element : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        write(out, element, indent, depth + 1);
      }
      newline(depth);
      out += ']';
      return;
    }
    case Value::value_t::string: appendString(out, v.get_ref<const std::string&>()); return;
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Value::value_t::number_integer: out += std::to_string(v.get<int64_t>()); return;
    case Value::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); return;
    case Value::value_t::number_float: appendFloat(out, v.get<double>()); return;
    case Value::value_t::binary: {
      const auto& bytes = v.get_binary();
      appendString(out, Base64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
      return;
    }
    case Value::value_t::null:
    case Value::value_t::discarded: out += "null"; return;
  }
}


// The member to read, or null when it is missing or null.
const Value* present(const Value& obj, std::string_view name) {
  const Value* m = Member(obj, name);
  return m == nullptr || m->is_null() ? nullptr : m;
}

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Appends the encoding of `bytes` to `out`, writing whole quanta of four symbols in place.
void encode(std::string& out, std::string_view bytes, const char* alphabet, bool pad) {
  const size_t whole = bytes.size() / 3;
  const size_t rest = bytes.size() - whole * 3;
  const size_t size = whole * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1);
  if (size == 0) return;
  const size_t old = out.size();
  // GCC 12's resize_and_overwrite hands the lambda the new capacity, which may be more than asked for: the
  // length is counted here.
  out.resize_and_overwrite(old + size, [&](char* p, size_t) {
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    char* w = p + old;
    for (size_t q = 0; q < whole; q++, in += 3, w += 4) {
      const uint32_t v = uint32_t{in[0]} << 16 | uint32_t{in[1]} << 8 | in[2];
      w[0] = alphabet[v >> 18 & 63];
      w[1] = alphabet[v >> 12 & 63];
      w[2] = alphabet[v >> 6 & 63];
      w[3] = alphabet[v & 63];
    }
    if (rest != 0) {
      uint32_t v = uint32_t{in[0]} << 16;
      if (rest == 2) v |= uint32_t{in[1]} << 8;
      *w++ = alphabet[v >> 18 & 63];
      *w++ = alphabet[v >> 12 & 63];
      if (rest == 2) *w++ = alphabet[v >> 6 & 63];
      if (pad) *w++ = '=';
      if (pad && rest == 1) *w++ = '=';
    }
    return old + size;
  });
}

base::Error corrupt(size_t at) { return base::Error("illegal base64 data at input byte " + std::to_string(at)); }

// The value of each symbol of an alphabet in each place of a quantum, shifted to its place among the
// quantum's 24 bits; kNoSymbol for a byte outside the alphabet. In the last place it is the symbol's value.
struct Symbols {
  uint32_t placed[4][256];
};
constexpr uint32_t kNoSymbol = 1u << 24;
constexpr Symbols symbols(const char* alphabet) {
  Symbols m{};
  for (auto& place : m.placed) {
    for (auto& v : place) v = kNoSymbol;
  }
  for (int k = 0; k < 64; k++) {
    const auto c = static_cast<unsigned char>(alphabet[k]);
    for (int place = 0; place < 4; place++) m.placed[place][c] = static_cast<uint32_t>(k) << (18 - 6 * place);
  }
  return m;
}
constexpr Symbols kStdSymbols = symbols(kStd);
constexpr Symbols kURLSymbols = symbols(kURL);

// Appends the decoding of `text` to `out` and gives nullopt, or gives the input byte at fault with `out` as it
// was. Decodes in quanta of four symbols.
// With `pad`, the last quantum must be completed by "=" or "=="; without it, a last quantum of two or three
// symbols stands alone. Bits left over by a short quantum must be zero.
std::optional<size_t> decode(std::string& out, std::string_view text, const Symbols& map, bool pad) {
  if (text.empty()) return std::nullopt;
  const size_t old = out.size();
  std::optional<size_t> bad;  // the input byte at fault
  out.resize_and_overwrite(old + (text.size() + 3) / 4 * 3, [&](char* p, size_t) {
    // Copies, so that what is written through `w` (a char may alias anything) does not make them be read
    // again for each quantum.
    const auto* const in = reinterpret_cast<const unsigned char*>(text.data());
    const size_t size = text.size();
    const auto& placed = map.placed;
    char* w = p + old;
    size_t si = 0;
    // Whole quanta of four symbols, the bulk of any text, go at once; the first that is not (the last one,
    // padded or short, or one with a byte outside the alphabet) is looked at symbol by symbol below.
    auto quantum = [&] {
      return placed[0][in[si]] | placed[1][in[si + 1]] | placed[2][in[si + 2]] | placed[3][in[si + 3]];
    };
    if constexpr (std::endian::native == std::endian::little) {
      // While another quantum follows, the output has room for its three bytes and one more: one store.
      for (; si + 8 <= size; si += 4, w += 3) {
        const uint32_t v = quantum();
        if (v & kNoSymbol) break;
        const uint32_t bytes = __builtin_bswap32(v << 8);
        std::memcpy(w, &bytes, 4);
      }
    }
    for (; si + 4 <= size; si += 4, w += 3) {
      const uint32_t v = quantum();
      if (v & kNoSymbol) break;
      w[0] = static_cast<char>(v >> 16);
      w[1] = static_cast<char>(v >> 8);
      w[2] = static_cast<char>(v);
    }
    auto fail = [&](size_t at) {
      bad = at;
      return old;
    };
    while (si < text.size()) {
      uint32_t quantum[4] = {0, 0, 0, 0};
      size_t n = 0;  // symbols in this quantum
      bool end = false;
      for (; n < 4; n++) {
        if (si == text.size()) {
          if (n == 1 || pad) return fail(si - n);
          end = true;
          break;
        }
        const unsigned char c = in[si++];
        if (const uint32_t value = placed[3][c]; value != kNoSymbol) {
          quantum[n] = value;
          continue;
        }
        if (!pad || c != '=') return fail(si - 1);
        // Padding: only after two or three symbols, "==" after two, and nothing after it.
        if (n < 2) return fail(si - 1);
        if (n == 2) {
          if (si == text.size()) return fail(text.size());
          if (text[si] != '=') return fail(si - 1);
          si++;
        }
        if (si < text.size()) return fail(si);
        end = true;
        break;
      }
      const uint32_t v = quantum[0] << 18 | quantum[1] << 12 | quantum[2] << 6 | quantum[3];
      if (n == 3 && (v & 0xFF) != 0) return fail(si - 1);
      if (n == 2 && (v & 0xFFFF) != 0) return fail(si - 2);
      if (n >= 2) *w++ = static_cast<char>(v >> 16);
      if (n >= 3) *w++ = static_cast<char>(v >> 8);
      if (n == 4) *w++ = static_cast<char>(v);
      if (end) break;
    }
    return static_cast<size_t>(w - p);
  });
  return bad;
}

int hexValue(std::string_view s) {
  if (s.size() < 4) return -1;
  int v = 0;
  for (size_t k = 0; k < 4; k++) {
    const char c = s[k];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return -1;
    }
    v = v * 16 + d;
  }
  return v;
}

// The code unit of the escape "\uXXXX" at the front of s, or -1.
int escapedUnit(std::string_view s) {
  if (s.size() < 6 || s[0] != '\\' || s[1] != 'u') return -1;
  return hexValue(s.substr(2));
}

// The text as the usual decoders read it, which the parser would refuse: each byte that is not part of valid
// UTF-8 becomes U+FFFD, and so does an escaped UTF-16 surrogate that is not half of a pair. Outside strings
// either is a syntax error anyway. Null when the text needs no change.
std::optional<std::string> tolerated(std::string_view text) {
  std::string out;
  bool changed = false;
  bool in_string = false;
  size_t copied = 0;  // text[copied, i) is still to be appended to out
  auto replace = [&](size_t i, size_t width, std::string_view with) {
    out.append(text.substr(copied, i - copied));
    out.append(with);
    copied = i + width;
    changed = true;
  };
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const auto [r, width] = text::DecodeRune(text.substr(i));
      if (r == text::kRuneError && width == 1) replace(i, 1, "\xef\xbf\xbd");
      i += width;
      continue;
    }
    if (c == '"') {
      in_string = !in_string;
    } else if (in_string && c == '\\' && i + 1 < text.size()) {
      const int unit = escapedUnit(text.substr(i));
      if (unit >= 0xD800 && unit <= 0xDFFF) {
        const int next = escapedUnit(text.substr(i + 6));
        if (unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
          i += 12;  // a pair
        } else {
          replace(i, 6, "\\ufffd");
          i += 6;
        }
        continue;
      }
      i += 2;  // the escaped character, so an escaped quote does not end the string
      continue;
    }
    i++;
  }
  if (!changed) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string TypeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::object: return "object";
    case Value::value_t::array: return "array";
    case Value::value_t::string: return "string";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return "number " + v.dump();
    default: return "null";
  }
}

base::Error TypeError(const Value& got, std::string_view name, std::string_view want) {
  return base::Error("json: cannot unmarshal " + TypeName(got) + " into " + std::string(name) + " of type " +
                     std::string(want));
}

std::string Marshal(const Value& v) {
  std::string out;
  write(out, v, 0, 0);
  return out;
}

std::string MarshalIndent(const Value& v) {
  std::string out;
  write(out, v, 2, 0);
  return out;
}

std::string QuoteString(std::string_view s, bool escape_html) {
  std::string out;
  appendString(out, s, escape_html);
  return out;
}

void AppendQuoted(std::string& out, std::string_view s, bool escape_html) { appendString(out, s, escape_html); }

// Whether arrays and objects in `text` nest deeper than kMaxDepth (brackets in strings do not count).
bool tooDeep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// `text` with every number beyond the range of a double (1e999) put in quotes; nullopt when there is none.
std::optional<std::string> quoteHugeNumbers(std::string_view text) {
  std::string out;
  bool changed = false;
  bool in_string = false;
  size_t copied = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) continue;
    size_t j = i;
    while (j < text.size() && std::string_view("0123456789+-.eE").find(text[j]) != std::string_view::npos) ++j;
    const std::string number(text.substr(i, j - i));
    if (std::isinf(std::strtod(number.c_str(), nullptr))) {
      out.append(text.substr(copied, i - copied));
      out += '"' + number + '"';
      copied = j;
      changed = true;
    }
    i = j - 1;
  }
  if (!changed) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

base::Result<Value> ParseIgnoringRange(std::string_view text) {
  if (auto quoted = quoteHugeNumbers(text)) return Parse(*quoted);
  return Parse(text);
}

base::Result<Value> Parse(std::string_view text) {
  // The tree costs a small multiple of the text's size, but deep nesting costs the parser's stack and much
  // more per byte: it is refused before parsing.
  if (tooDeep(text)) return base::Error("json: nesting deeper than " + std::to_string(kMaxDepth));
  // No JSON text holds a NUL byte (in a string it must be escaped), and the library would take one for the
  // end of the input, accepting whatever follows.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return base::Error("json: parse error at byte " + std::to_string(nul + 1) + ": a NUL byte");
  }
  try {
    if (const auto fixed = tolerated(text)) return Value::parse(*fixed);
    return Value::parse(text);
  } catch (const Value::exception& e) {
    std::string_view what = e.what();
    // "[json.exception.parse_error.101] parse error at ...": keep the part after the library's tag.
    if (const auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
    return base::Error("json: " + std::string(what));
  } catch (const std::bad_alloc&) {
    return base::Error("json: out of memory");
  }
}

const Value* Member(const Value& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  const Value* exact = nullptr;
  const Value* folded = nullptr;
  for (const auto& [key, member] : obj.items()) {
    if (key == name) exact = &member;
    if (text::EqualFold(key, name)) folded = &member;
  }
  return exact != nullptr ? exact : folded;
}

base::Result<void> GetString(const Value& obj, std::string_view name, std::string& out) {
  const Value* m = present(obj, name);
  if (m == nullptr) return base::Ok();
  if (!m->is_string()) return TypeError(*m, name, "string");
  out = m->get<std::string>();
  return base::Ok();
}

base::Result<void> GetBool(const Value& obj, std::string_view name, bool& out) {
  const Value* m = present(obj, name);
  if (m == nullptr) return base::Ok();
  if (!m->is_boolean()) return TypeError(*m, name, "bool");
  out = m->get<bool>();
  return base::Ok();
}

base::Result<void> GetInt(const Value& obj, std::string_view name, int64_t& out) {
  const Value* m = present(obj, name);
  if (m == nullptr) return base::Ok();
  if (m->is_number_integer() && !m->is_number_unsigned()) {
    out = m->get<int64_t>();
    return base::Ok();
  }
  if (m->is_number_unsigned() && m->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(m->get<uint64_t>());
    return base::Ok();
  }
  return TypeError(*m, name, "int64");
}

base::Result<void> GetStrings(const Value& obj, std::string_view name, std::vector<std::string>& out) {
  const Value* m = present(obj, name);
  if (m == nullptr) return base::Ok();
  if (!m->is_array()) return TypeError(*m, name, "[]string");
  std::vector<std::string> got;
  got.reserve(m->size());
  for (const auto& element : *m) {
    if (element.is_null()) {
      got.emplace_back();
      continue;
    }
    if (!element.is_string()) return TypeError(element, name, "string");
    got.push_back(element.get<std::string>());
  }
  out = std::move(got);
  return base::Ok();
}

base::Result<void> GetTime(const Value& obj, std::string_view name, text::Time& out) {
  const Value* m = present(obj, name);
  if (m == nullptr) return base::Ok();
  if (!m->is_string()) return TypeError(*m, name, "time.Time");
  auto t = text::ParseRFC3339(m->get_ref<const std::string&>());
  if (!t) return t.error();
  out = *t;
  return base::Ok();
}

base::Result<void> GetBytes(const Value& obj, std::string_view name, std::string& out) {
  const Value* m = present(obj, name);
  if (m == nullptr) return base::Ok();
  if (!m->is_string()) return TypeError(*m, name, "[]uint8");
  auto bytes = UnBase64(m->get_ref<const std::string&>());
  if (!bytes) return bytes.error();
  out = std::move(*bytes);
  return base::Ok();
}

void AppendBase64(std::string& out, std::string_view bytes) { encode(out, bytes, kStd, true); }

std::string Base64(std::string_view bytes) {
  std::string out;
  encode(out, bytes, kStd, true);
  return out;
}

bool AppendUnBase64(std::string& out, std::string_view text) {
  return !decode(out, text, kStdSymbols, true).has_value();
}

base::Result<std::string> UnBase64(std::string_view text) {
  std::string out;
  if (const auto bad = decode(out, text, kStdSymbols, true)) return corrupt(*bad);
  return out;
}

std::string Base64URL(std::string_view bytes) {
  std::string out;
  encode(out, bytes, kURL, false);
  return out;
}

base::Result<std::string> UnBase64URL(std::string_view text) {
  std::string out;
  if (const auto bad = decode(out, text, kURLSymbols, false)) return corrupt(*bad);
  return out;
}

}  // namespace mervok::json
