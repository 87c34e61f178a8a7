/*
 * Checks the JSON writer, the parser, the typed member readers, the base64 coders and the two
 * token scanners against exact expected bytes and messages. Tables of inputs and wanted results
 * drive the checks, with a trace naming the failing row, and no test relies on state left by
 * another. Parsed values are mostly compared by marshalling them again, so those rows exercise
 * reading and writing together. The appending functions are run on strings that already hold text,
 * because a refused input must leave that text alone. The scanner tests move a byte through every
 * offset, or cut a stream at each length, to reach the edges of the word-at-a-time and resumable
 * loops.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace mervok::json {
namespace {

TEST(QuoteString, EscapesAsTheUsualEncoders) {
  struct Case {
    std::string in, want;
  };
  // The row with control bytes gives its length, 3, because a string built from the bare literal
  // would end at the leading NUL and test nothing.
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f", R"("\u0008\u000c")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"grüße 🎉", "\"grüße 🎉\""},
      {"a\xffz", "\"a\xef\xbf\xbdz\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // an encoded surrogate: three bad bytes
      {"\xe6\x97", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(QuoteString(c.in), c.want);
    EXPECT_EQ(Marshal(Value(c.in)), c.want) << "a string Value is written the same way";
  }
}

// The flag affects only the three HTML characters; the newline and U+2028 in the same input are
// still escaped.
TEST(QuoteString, LeavesHTMLCharactersWhenAsked) {
  EXPECT_EQ(QuoteString("<a>&\n\xe2\x80\xa8", false), "\"<a>&\\n\\u2028\"");
}

// Integers must not pass through a double: 9007199254740993 is 2^53 + 1, which a double would
// round to 9007199254740992. The rows around 1e20/1e21 and 0.000001/1e-7 sit on either side of the
// switches to exponent form, and 1e-7 shows that the exponent is not padded to two digits.
TEST(Marshal, NumbersInTheShortestForm) {
  struct Case {
    Value v;
    std::string want;
  };
  // The C++ type of each initialiser picks the kind of Value, so 0 tests the integer path and 1.0
  // the float path, which drops the fraction. Negative zero keeps its sign.
  const Case cases[] = {
      {0, "0"},
      {-42, "-42"},
      {int64_t{9007199254740993}, "9007199254740993"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {1.0, "1"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {-0.0, "-0"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {123456789e15, "1.23456789e+23"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e-100, "1e-100"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Marshal(c.v), c.want);
  }
}

TEST(Marshal, KeepsMemberOrderCompactAndIndented) {
  Value v;
  // The Value starts as null and becomes an object at the first subscript by name. "z" goes in
  // before "a" so that a container that sorts its members would fail the comparison.
  v["z"] = 1;
  v["a"] = Value::array({true, nullptr, "x"});
  v["empty_list"] = Value::array();
  v["empty_object"] = Value::object();
  v["nested"]["k"] = "<v>";
  EXPECT_EQ(Marshal(v),
            R"({"z":1,"a":[true,null,"x"],"empty_list":[],"empty_object":{},"nested":{"k":"\u003cv\u003e"}})");
  EXPECT_EQ(MarshalIndent(v), R"({
  "z": 1,
  "a": [
    true,
    null,
    "x"
  ],
  "empty_list": [],
  "empty_object": {},
  "nested": {
    "k": "\u003cv\u003e"
  }
})");
  EXPECT_EQ(MarshalIndent(Value::object()), "{}");
  // A binary Value has no JSON form of its own, so the writer emits its bytes as a padded base64
  // string: the two bytes of "hi" become four symbols, the last of them "=".
  EXPECT_EQ(MarshalIndent(Value::binary({'h', 'i'})), R"("aGk=")");
}

TEST(Parse, ReadsOneDocument) {
  auto v = Parse(" {\"b\":1,\"a\":[1.5,\"x\"]}\n");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(Marshal(*v), R"({"b":1,"a":[1.5,"x"]})");

  struct Case {
    std::string in, want;
  };
  // Columns count from 1, and an unexpected end is reported one past the last byte: the five bytes
  // of {"a": fail at column 6. The text after "json: " is the parser library's own wording, so a
  // change of that library can change these strings.
  const Case bad[] = {
      {"", "json: parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; "
           "expected '[', '{', or a literal"},
      {"{} {}", "json: parse error at line 1, column 4: syntax error while parsing value - unexpected '{'; "
                "expected end of input"},
      {"{\"a\":", "json: parse error at line 1, column 6: syntax error while parsing value - unexpected end of "
                  "input; expected '[', '{', or a literal"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.in);
    auto got = Parse(c.in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
  // A NUL byte is text like any other: what follows one is still after the document.
  for (const std::string_view nul : {std::string_view("{}\0junk", 7), std::string_view("{}\0", 3),
                                     std::string_view("{\"a\":1}\0 ", 9)}) {
    SCOPED_TRACE(testing::PrintToString(std::string(nul)));
    auto got = Parse(nul);
    ASSERT_FALSE(got);
    // find counts from 0 and the message from 1, so the NUL at index 2 of "{}\0junk" is reported
    // as byte 3.
    EXPECT_EQ(got.error().message(), "json: parse error at byte " + std::to_string(nul.find('\0') + 1) + ": a NUL byte");
    // The lenient reader relaxes only the range of numbers, so it must refuse the same NUL bytes.
    EXPECT_FALSE(ParseIgnoringRange(nul));
  }
}

TEST(Parse, ReadsStringsAsTheUsualDecoders) {
  struct Case {
    std::string in, want;  // want: the parsed value written compactly
  };
  const Case cases[] = {
      {"\"a\xffz\"", "\"a\xef\xbf\xbdz\""},
      {"{\"k\xe9y\": \"\xe6\x97\"}", "{\"k\xef\xbf\xbdy\":\"\xef\xbf\xbd\xef\xbf\xbd\"}"},
      {"\"\xed\xa0\x80\"", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // an encoded surrogate: three bad bytes
      {R"("\ud800")", "\"\xef\xbf\xbd\""},                                  // a lone high surrogate
      {R"("\uDC00x")", "\"\xef\xbf\xbdx\""},                                // a lone low surrogate
      {R"("\ud800\u0041")", "\"\xef\xbf\xbd" "A\""},                        // followed by no low half
      {R"("\ud800\ud800\udc00")", "\"\xef\xbf\xbd\xf0\x90\x80\x80\""},        // then a real pair
      {R"("\ud83c\udf89")", "\"\xf0\x9f\x8e\x89\""},                          // a pair stays
      {R"(["\\ud800", "\"\ud800"])", "[\"\\\\ud800\",\"\\\"\xef\xbf\xbd\"]"},          // escaped backslash, escaped quote
      {"\"\xef\xbf\xbd\"", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text::Quote(c.in));
    auto v = Parse(c.in);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(Marshal(*v), c.want);
  }
  // Outside a string such a byte is still a syntax error.
  for (const std::string bad : {"{\"a\":1}\xff", "[\xff]", "\xc3"}) {
    SCOPED_TRACE(text::Quote(bad));
    auto v = Parse(bad);
    ASSERT_FALSE(v);
    // Only the prefix is compared, which leaves the parser's wording for these bytes open.
    EXPECT_TRUE(v.error().message().starts_with("json: parse error")) << v.error().message();
  }
}

TEST(Member, MatchesWithoutCasePreferringExact) {
  auto v = Parse(R"({"OK":1,"ok":2,"Spiffe_ID":3,"list":[]})");
  ASSERT_TRUE(v);
  struct Case {
    std::string name;
    const Value* want;
  };
  // The wanted results are addresses inside the parsed document, so the rows tell "OK" from "ok"
  // by identity and not by value. Subscripting a name that does not exist would insert it and
  // could move the other members, so each name subscripted here must be in the document. "Ok"
  // matches neither spelling exactly and yields "ok", the later of the two.
  const Case cases[] = {
      {"ok", &(*v)["ok"]},       {"OK", &(*v)["OK"]},     {"Ok", &(*v)["ok"]},
      {"spiffe_id", &(*v)["Spiffe_ID"]},                  {"spiffeid", nullptr},
      {"missing", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Member(*v, c.name), c.want);
  }
  EXPECT_EQ(Member((*v)["list"], "ok"), nullptr) << "not an object";
}

// The targets start with values that differ from the ones read, so a getter that succeeds without
// writing is noticed. "name" finds "Name", since the getters match names without regard to case.
TEST(Get, ReadsTypedMembersAndLeavesMissingOnesAlone) {
  auto v = Parse(R"({"Name":"dev","on":true,"pid":-12,"big":9223372036854775807,
                     "list":["a",null,"b"],"when":"2024-05-01T09:30:00.25+02:00","data":"aGk=","nil":null})");
  ASSERT_TRUE(v) << v.error().message();
  std::string s = "keep";
  bool b = false;
  int64_t i = 7;
  std::vector<std::string> list{"keep"};
  text::Time t;
  std::string bytes = "keep";

  ASSERT_TRUE(GetString(*v, "name", s));
  EXPECT_EQ(s, "dev");
  ASSERT_TRUE(GetBool(*v, "on", b));
  EXPECT_TRUE(b);
  ASSERT_TRUE(GetInt(*v, "pid", i));
  EXPECT_EQ(i, -12);
  ASSERT_TRUE(GetInt(*v, "big", i));
  EXPECT_EQ(i, std::numeric_limits<int64_t>::max());
  ASSERT_TRUE(GetStrings(*v, "list", list));
  // The earlier "keep" is gone: the list replaces what the vector held and is not added to it. The
  // null element keeps its place as an empty string.
  EXPECT_EQ(list, (std::vector<std::string>{"a", "", "b"}));
  ASSERT_TRUE(GetTime(*v, "when", t));
  // Formatting the time again shows that both the fraction and the +02:00 offset survive the
  // reading.
  EXPECT_EQ(text::FormatRFC3339(t), "2024-05-01T09:30:00.25+02:00");
  ASSERT_TRUE(GetBytes(*v, "data", bytes));
  EXPECT_EQ(bytes, "hi");

  // "nil" is present with a null value and "absent" is not there at all; both must succeed and
  // leave the target as it was.
  for (const char* name : {"nil", "absent"}) {
    SCOPED_TRACE(name);
    std::string s2 = "keep";
    int64_t i2 = 7;
    ASSERT_TRUE(GetString(*v, name, s2));
    ASSERT_TRUE(GetInt(*v, name, i2));
    EXPECT_EQ(s2, "keep");
    EXPECT_EQ(i2, 7);
  }
}

TEST(Get, RefusesOtherTypesNamingTheMember) {
  auto v = Parse(R"({"s":"x","n":1.5,"e":1e3,"u":9223372036854775808,"b":false,"a":[1],"o":{},
                     "t":"yesterday","d":"aGk"})");
  ASSERT_TRUE(v) << v.error().message();
  std::string s;
  bool b;
  int64_t i;
  std::vector<std::string> list;
  text::Time t;
  struct Case {
    base::Result<void> got;
    std::string want;
  };
  // 1e3 is a whole number but was parsed as a double, so GetInt refuses it and the message shows
  // 1000.0. The value of "u" is 2^63, one more than int64 can hold. A wrong element inside a list
  // is reported under the list's name with the element type, string, and not []string. The last
  // two rows show that faults in the text of a time or of base64 come through without the "json: "
  // prefix.
  const Case cases[] = {
      {GetString(*v, "n", s), "json: cannot unmarshal number 1.5 into n of type string"},
      {GetBool(*v, "s", b), "json: cannot unmarshal string into s of type bool"},
      {GetInt(*v, "n", i), "json: cannot unmarshal number 1.5 into n of type int64"},
      {GetInt(*v, "e", i), "json: cannot unmarshal number 1000.0 into e of type int64"},
      {GetInt(*v, "u", i), "json: cannot unmarshal number 9223372036854775808 into u of type int64"},
      {GetInt(*v, "b", i), "json: cannot unmarshal bool into b of type int64"},
      {GetStrings(*v, "o", list), "json: cannot unmarshal object into o of type []string"},
      {GetStrings(*v, "a", list), "json: cannot unmarshal number 1 into a of type string"},
      {GetString(*v, "a", s), "json: cannot unmarshal array into a of type string"},
      {GetTime(*v, "b", t), "json: cannot unmarshal bool into b of type time.Time"},
      {GetTime(*v, "t", t), "parsing time \"yesterday\" as RFC 3339: bad format"},
      {GetBytes(*v, "d", s), "illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().message(), c.want);
  }
}

TEST(Base64, EncodesBothAlphabets) {
  struct Case {
    std::string bytes, std, url;
  };
  // The bytes fb ff fe split into the six-bit groups 62, 63, 63, 62, the two values on which the
  // alphabets differ: "+//+" in the standard one and "-__-" in the URL one.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"\xfb\xff\xfe", "+//+", "-__-"},
      {std::string("\0\0", 2), "AAA=", "AAA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.std);
    EXPECT_EQ(Base64(c.bytes), c.std);
    EXPECT_EQ(Base64URL(c.bytes), c.url);
    auto std_back = UnBase64(c.std);
    ASSERT_TRUE(std_back) << std_back.error().message();
    EXPECT_EQ(*std_back, c.bytes);
    auto url_back = UnBase64URL(c.url);
    ASSERT_TRUE(url_back) << url_back.error().message();
    EXPECT_EQ(*url_back, c.bytes);
  }
}

TEST(Base64, AppendsAfterWhatTheStringHolds) {
  // Short and long texts, onto strings with and without room to spare, so that some appends reallocate.
  const std::string before[] = {"", "x", std::string(15, 'p'), std::string(100, 'q')};
  const std::string bytes[] = {"", "f", "fo", "foo", "{ \"n\": 1 }", std::string(1000, '\xfe'), std::string(1001, 'a')};
  for (const auto& b : before) {
    for (const auto& in : bytes) {
      SCOPED_TRACE(std::to_string(b.size()) + " + " + std::to_string(in.size()));
      std::string out = b;
      AppendBase64(out, in);
      EXPECT_EQ(out, b + Base64(in));
      // Each started group of three bytes takes four symbols, padding included: 1000 and 1001
      // bytes both make 334 groups and 1336 symbols.
      EXPECT_EQ(out.size(), b.size() + (in.size() + 2) / 3 * 4);
    }
  }
}

TEST(Base64, DecodersAreStrict) {
  struct Case {
    bool url;
    std::string in;
    int at;
  };
  // One byte fills 8 of the 12 bits in two symbols, so the low four bits of the second must be
  // zero: "g" is 32 (100000) and passes, "h" is 33 (100001) and does not. With two bytes the low
  // two bits of the third symbol are spare, and "9" is 61 (111101). The reported position depends
  // on the decoder as well as the fault: "Zh==" fails at 2 but the unpadded "Zh" at 0.
  const Case cases[] = {
      {false, "Zg", 0},       // padding missing
      {false, "Zm8", 0},      // padding missing
      {false, "Z", 0},        // a lone symbol
      {false, "Zg=", 3},      // half the padding
      {false, "Zg=x", 2},     // not padding after the first "="
      {false, "Zm9v=", 4},    // padding after a full quantum
      {false, "Zg==Zg==", 4}, // data after the padding
      {false, "Zh==", 2},     // non-zero trailing bits
      {false, "Zm9=", 3},     // non-zero trailing bits
      {false, "-_8=", 0},     // the URL alphabet
      {false, "Zm9v\n", 4},   // whitespace
      {true, "Zg==", 2},      // padding refused
      {true, "+/8", 0},       // the standard alphabet
      {true, "Zh", 0},        // non-zero trailing bits
      {true, "Zm9", 2},       // non-zero trailing bits
      {true, "Zm9vY", 4},     // a lone symbol at the end
      {true, "Zm 9v", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = c.url ? UnBase64URL(c.in) : UnBase64(c.in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "illegal base64 data at input byte " + std::to_string(c.at));
  }
}

// Runs `append(out, in)` on strings that hold something already: it says whether `want` was given, and the
// string then holds what it held followed by `want`, or only what it held.
template <class Append>
void expectAppendsAfterWhatItHolds(Append append, const std::string& in, const std::optional<std::string>& want) {
  for (const std::string before : {"", "x", "0123456789abcdefghij"}) {
    SCOPED_TRACE(in + " after " + before);
    std::string out = before;
    EXPECT_EQ(append(out, in), want.has_value());
    EXPECT_EQ(out, before + want.value_or(""));
  }
}

TEST(Base64, AppendingDecodesAfterWhatTheStringHoldsOrLeavesIt) {
  struct Case {
    std::string in;
    std::optional<std::string> want;  // nullopt: refused at input byte `at`
    int at = 0;
  };
  // The refused rows place the fault behind good data, so bytes already decoded must be taken
  // back. 300 bytes encode to exactly 400 symbols without padding, and 299 bytes to 400 symbols
  // ending in one "=", so the extra "=" stands at index 400 in both. In the backslash row, twelve
  // good symbols and a "Z" put the bad one at 13.
  const Case cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm9vYg==", "foob"},
      {"eyAibiI6IDEgfQ==", "{ \"n\": 1 }"},
      {Base64(std::string(1000, '\x80')), std::string(1000, '\x80')},
      {"Zg", std::nullopt, 0},
      {"Zm9vZm9vZm9vZ\\9v", std::nullopt, 13},  // a bad symbol after whole quanta
      {Base64(std::string(300, 'a')) + "=", std::nullopt, 400},
      {Base64(std::string(299, 'a')) + "=", std::nullopt, 400},  // "=" after the padding
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    expectAppendsAfterWhatItHolds(AppendUnBase64, c.in, c.want);
    // The appending form reports only true or false, so the position of the fault is checked
    // through UnBase64, which must also agree on whether the text is valid.
    auto alone = UnBase64(c.in);
    ASSERT_EQ(alone.has_value(), c.want.has_value());
    if (!c.want) {
      EXPECT_EQ(alone.error().message(), "illegal base64 data at input byte " + std::to_string(c.at));
    }
  }
}

TEST(Compact, AppendingWritesAfterWhatTheStringHoldsOrLeavesIt) {
  // Nesting past what the scanner holds without an allocation, and back out of it, keeps the opening
  // characters in order.
  const std::string mixed = std::string(40, '[') + "{\"a\" : [ {\"b\": 1} ] }" + std::string(40, ']');
  const std::string mixed_compact = std::string(40, '[') + R"({"a":[{"b":1}]})" + std::string(40, ']');
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  // Several refused rows fail after tokens have been copied behind the existing text, and the
  // string must still return to its old length. The second row of forty "[" ends in "}", which the
  // scanner refuses because the innermost open bracket is "[".
  const Case cases[] = {
      {R"( {"a": 1} )", R"({"a":1})"},
      {mixed, mixed_compact},
      {std::string(40, '{') + std::string(40, '}'), std::nullopt},  // a name is needed
      {std::string(40, '[') + std::string(39, ']') + "}", std::nullopt},
      {"[1,", std::nullopt},
      {R"({"a")", std::nullopt},  // a name and no ":"
      {R"({"a" )", std::nullopt},
      {R"({"a" , 1})", std::nullopt},
      {"{\"a\"\n:\t1}", R"({"a":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    expectAppendsAfterWhatItHolds(AppendCompact, c.in, c.want);
    EXPECT_EQ(Compact(c.in), c.want);
  }
}

TEST(Compact, KeepsTokensAsWrittenAndDropsWhitespace) {
  struct Case {
    std::string in, want;
  };
  // Tokens are copied and not interpreted, so 1E+3 keeps its spelling and a 23-digit integer keeps
  // every digit. The lone surrogate escape passes here because only its four hex digits are
  // checked, whereas Parse turns it into U+FFFD.
  const Case cases[] = {
      {R"({"a": 1})", R"({"a":1})"},
      {" \t\r\n[ 1 , 2.50 , -0 , 1E+3 , 0.0e-00 ] \n", "[1,2.50,-0,1E+3,0.0e-00]"},
      {R"({ "k" : "a  b" , "e" : "\u00E9\n\"\/\\" })", R"({"k":"a  b","e":"\u00E9\n\"\/\\"})"},
      {R"({"a":[{}, [ ], {"b":null}], "c":true, "d":false})", R"({"a":[{},[],{"b":null}],"c":true,"d":false})"},
      {R"({"h":"<b>&"})", R"({"h":"<b>&"})"},
      {"\"\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80\"", "\"\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80\""},
      {"\"\\ud800\"", "\"\\ud800\""},
      {"12345678901234567890123", "12345678901234567890123"},
      {"null", "null"},
      {"\"\"", "\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = Compact(c.in);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Compact, RefusesWhatIsNotOneValidValue) {
  // "01" is refused without a rule for leading zeros: the number scan stops after the "0", and the
  // "1" is then a second token after a complete value. The raw bytes in strings cover a lone bad
  // byte, an overlong form and an encoded surrogate. The last two entries give their lengths so
  // that the NUL is kept.
  const std::string cases[] = {
      "", " ", "hello", "{", "}", "[1,]", R"({"a":1,})", R"({"a" 1})", R"({"a":})", "{1:2}", "[1 2]", "1 2", "01",
      "-01", "1.", ".5", "-", "+1", "1e", "1e+", "0x10", "tru", "nul", "True", "[true false]", "\"abc",
      "\"a\tb\"", "\"\\x\"", "\"\\u12\"", "\"\\u12G4\"", "\"\xff\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"",
      "\xef\xbb\xbf{}", "[]]", "{}}", "NaN", "[1]x",
      // A backslash before a NUL byte is no escape, whatever C's character search would find.
      std::string("\"\\\0\"", 4), std::string("[\"a\\\0\"]", 7)};
  for (const auto& c : cases) {
    SCOPED_TRACE(text::Quote(c));
    EXPECT_EQ(Compact(c), std::nullopt);
  }
}

TEST(Compact, LooksAtEveryByteOfAString) {
  // Each byte value at each place of a string long enough to be read a word at a time, and past its end.
  for (int c = 0; c < 256; c++) {
    // Bytes from 0x80 up fail because alone between letters they are not UTF-8. A quote closes the
    // string early and leaves text that does not fit. A backslash forms no escape with the "a"
    // after it, and in the last place it swallows the closing quote.
    const bool plain = c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
    for (size_t at = 0; at < 20; at++) {
      std::string text = "[\"" + std::string(20, 'a') + "\"]";
      // The content starts after the two bytes [" and hence at index 2. On a little-endian
      // machine, places 0 to 7 and 8 to 15 fall in two whole words and 16 to 19 in the zero-filled
      // remainder, so both ways of reading are covered.
      text[2 + at] = static_cast<char>(c);
      SCOPED_TRACE(std::to_string(c) + " at " + std::to_string(at));
      EXPECT_EQ(Compact(text).has_value(), plain);
    }
  }
}

TEST(WrittenAsIs, TheRunEndsAtTheFirstByteWrittenOtherwise) {
  for (int c = 0; c < 256; c++) {
    for (size_t at = 0; at < 20; at++) {
      std::string s(20, 'a');
      s[at] = static_cast<char>(c);
      SCOPED_TRACE(std::to_string(c) + " at " + std::to_string(at));
      // WrittenAsIs looks up a table and WrittenAsIsRun tests eight bytes at once; this ties the
      // two together, so a change to the set of bytes has to be made in both.
      const size_t end = WrittenAsIs(static_cast<unsigned char>(c)) ? s.size() : at;
      EXPECT_EQ(WrittenAsIsRun(s, 0), end);
      // Starting on the byte itself gives an empty run when that byte is a stop, so the result
      // equals the start.
      EXPECT_EQ(WrittenAsIsRun(s, at), end);
      if (at > 0) {
        EXPECT_EQ(WrittenAsIsRun(s, at - 1), end);
      }
      // The view ends just before the byte, which is still there in memory: the run must end with
      // the view and not depend on what follows it.
      EXPECT_EQ(WrittenAsIsRun(std::string_view(s).substr(0, at), 0), at);
    }
  }
  // The stops here lie beyond the first eight bytes of their runs. DEL ends a run and yet is
  // written unchanged, so a stop means only that the byte needs a closer look.
  EXPECT_EQ(QuoteString(std::string(9, 'a') + "<" + std::string(9, 'b') + "\x7f"),
            "\"aaaaaaaaa\\u003cbbbbbbbbb\x7f\"");
}

TEST(Compact, TakesAnyDepthWithoutRecursion) {
  // The scanner keeps its open brackets in a string that grows as needed, where a call per level
  // could exhaust the stack. Parse, by contrast, refuses anything deeper than kMaxDepth.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_EQ(Compact(deep), deep);
  // With one "]" too few the text ends right after a complete inner value, so only the check for
  // brackets still open can refuse it.
  EXPECT_EQ(Compact(std::string(200000, '[') + std::string(199999, ']')), std::nullopt);
}

TEST(NextValue, FindsWhereTheFirstValueEnds) {
  struct Case {
    std::string text;
    bool at_end;
    std::optional<size_t> want;
  };
  // Braces inside strings and escaped quotes must not end a value: the first row ends at 9, not at
  // the "}" within the string. "123" stays undecided until at_end, as more digits could follow,
  // but at_end does not complete an open object or string. A scalar is only cut out and not
  // checked, so nul" gives 3 and is left for Parse to refuse.
  const Case cases[] = {
      {R"({"a":"}"} {)", false, 9},
      {R"("a\"b" x)", false, 6},
      {R"([1,[2],{}],)", false, 10},
      {"123 ", false, 3},
      {"123", false, std::nullopt},
      {"123", true, 3},
      {"true,", false, 4},
      {"nul\"", false, 3},
      {",", false, 1},
      {"} ", false, 1},
      {R"({"a":)", false, std::nullopt},
      {R"({"a":)", true, std::nullopt},
      {R"("ab)", true, std::nullopt},
      {"", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text::Quote(c.text));
    ValueScan scan;
    EXPECT_EQ(NextValue(c.text, scan, c.at_end), c.want);
  }
}

TEST(NextValue, ResumesWherePiecesOfTheStreamEnded) {
  const std::string stream = R"({"k":"v\"}","n":[1,{"x":"]"}]}  2)";
  ValueScan scan;
  // The text grows by one byte per call and begins at the same place each time, so the scan is
  // interrupted at every point of the 30-byte value, including between the backslash and its
  // quote. Only the state kept in the scan lets it go on correctly from there.
  for (size_t n = 1; n < 30; n++) {
    ASSERT_EQ(NextValue(std::string_view(stream).substr(0, n), scan), std::nullopt) << n;
    // The position equals the length given, so the next call looks only at the new byte.
    EXPECT_EQ(scan.Pos, n);
  }
  EXPECT_EQ(NextValue(stream, scan), 30u);
  // Positions count from the start of a value, so the next one needs a zeroed scan. The caller
  // also skips the whitespace: the object ends at 30, two spaces follow, and the "2" is at 32.
  ValueScan second;
  EXPECT_EQ(NextValue(std::string_view(stream).substr(32), second, true), 1u);
}

}  // namespace
}  // namespace mervok::json
