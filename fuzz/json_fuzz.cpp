// libFuzzer target for the JSON reader and the compactor, checked against a reference decoder (nlohmann's
// strict parser, used here only as a yes/no and as the value to compare with):
//  - Compact accepts exactly the texts the reference accepts, and its result is the same value with no
//    whitespace left (a number beyond a double's range and an escaped lone surrogate, which the reference
//    refuses and the grammar of RFC 8259 allows, are not compared);
//  - NextValue finds the same end of a valid value whether the text comes whole or in two pieces;
//  - Parse and ParseIgnoringRange accept what the reference accepts up to the nesting limit, and what they
//    read writes back (Marshal) to a text that reads again to an equal value. (They are not held to refuse what the
//    reference refuses: they read bytes that are not UTF-8 as U+FFFD on purpose.)
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/json.h"

namespace {

using namespace mervok;
using Ref = nlohmann::json;

// The reference's verdict: the exception id of the first fault, 0 when the text is one valid document.
struct Verdict : nlohmann::json_sax<Ref> {
  int fault = 0;
  bool surrogate = false;  // the fault is an escaped surrogate that is not half of a pair
  int depth = 0, max_depth = 0;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    fault = ex.id;
    surrogate = std::string_view(ex.what()).find("surrogate") != std::string_view::npos;
    return false;
  }
  bool enter() {
    if (++depth > max_depth) max_depth = depth;
    return true;
  }
  bool leave() {
    --depth;
    return true;
  }
};

constexpr int kOutOfRange = 406;  // the reference's "number overflow"

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A value read by Parse writes back to a text that Parse reads to the same value.
void checkRead(const base::Result<json::Value>& v) {
  if (!v) return;
  const std::string once = json::Marshal(*v);
  auto again = json::Parse(once);
  // Equal as values: -0.0 is written "-0", which reads back as the integer 0, and the two compare equal.
  if (!again || *again != *v) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Verdict ref;
  // The reference takes a NUL byte for the end of the input and so accepts "1\0junk"; a NUL byte is never
  // valid JSON, so such a text is invalid whatever the reference says.
  const bool ref_ok = Ref::sax_parse(text, &ref, nlohmann::detail::input_format_t::json, true) && ref.fault == 0 &&
                      text.find('\0') == std::string_view::npos;

  const auto compact = json::Compact(text);
  if (ref.fault != kOutOfRange && !ref.surrogate) {
    if (compact.has_value() != ref_ok) std::abort();
    if (compact) {
      if (Ref::parse(*compact) != Ref::parse(text)) std::abort();
      if (json::Compact(*compact) != *compact) std::abort();
    }
  }

  if (compact) {
    // The value alone, then the same cut in two: the end is found where the value ends.
    const std::string_view value = trim(text);
    json::ValueScan whole;
    if (json::NextValue(value, whole, true) != value.size()) std::abort();
    const size_t cut = value.size() / 2;
    json::ValueScan split;
    auto first = json::NextValue(value.substr(0, cut), split);
    if (first) {
      if (*first != value.size()) std::abort();
    } else if (json::NextValue(value, split, true) != value.size()) {
      std::abort();
    }
  }

  const auto parsed = json::Parse(text);
  const auto lenient = json::ParseIgnoringRange(text);
  if (ref_ok && ref.max_depth <= json::kMaxDepth && (!parsed || !lenient)) std::abort();
  if (parsed && !lenient) std::abort();
  checkRead(parsed);
  checkRead(lenient);
  return 0;
}
