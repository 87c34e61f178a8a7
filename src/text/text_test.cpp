#include "text/text.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "text/utf8.h"

namespace mervok::text {
namespace {

using namespace std::chrono_literals;

TEST(Quote, EscapesLikeMessageFormats) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain dev-1", R"("plain dev-1")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m\x7f", R"("\x1b[0m\x7f")"},
      {"grüße 日本 🎉", "\"grüße 日本 🎉\""},
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space is not printable
      {"\xc2\xad", R"("\u00ad")"},              // soft hyphen (a format character)
      {"\xe2\x80\xa8", R"("\u2028")"},          // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},          // byte order mark
      {"\xc2\x85", R"("\u0085")"},              // C1 control
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},  // non-character at the top
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},     // a real U+FFFD stays
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                  // cut-off sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},            // overlong '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},    // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
      {"\xe6\x97\xa5\xff\xe6\x97\xa5", "\"日\\xff日\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(DecodeRune, WidthsAndErrors) {
  struct Case {
    std::string in;
    char32_t r;
    size_t width;
  };
  const Case cases[] = {
      {"a", 'a', 1},           {"\xc3\xa9", 0xE9, 2},    {"\xe2\x82\xac", 0x20AC, 3},
      {"\xf0\x9f\x8e\x89", 0x1F389, 4},                  {"\xc3", kRuneError, 1},
      {"\xe0\x80\x80", kRuneError, 1},                   {"\x80", kRuneError, 1},
      {"\xf8\x88\x80\x80\x80", kRuneError, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    const auto got = DecodeRune(c.in);
    EXPECT_EQ(got.CodePoint, c.r);
    EXPECT_EQ(got.Width, c.width);
  }
}

TEST(RedactURL, MasksTheUserInformationOfEveryURL) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"tls://nats.example:4222", "tls://nats.example:4222"},
      {"nats://alice:s3cret@nats.example:4222", "nats://alice:xxxxx@nats.example:4222"},
      {"nats://t0ken@127.0.0.1:4222", "nats://xxxxx@127.0.0.1:4222"},
      {"https://u:p@reg.example/v1/cli?x=a@b", "https://u:xxxxx@reg.example/v1/cli?x=a@b"},
      {"nats://a:b@one:4222,nats://tok@two:4222", "nats://a:xxxxx@one:4222,nats://xxxxx@two:4222"},
      {"Get \"https://u:p@bao.example/v1\": connection refused",
       "Get \"https://u:xxxxx@bao.example/v1\": connection refused"},
      {"https://u:p@w@host/", "https://u:xxxxx@host/"},
      {"nats://alice:xxxxx@host", "nats://alice:xxxxx@host"},
      {"none", "none"},
      {"mailto:someone@example", "mailto:someone@example"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

TEST(Fold, OnlyASCIILettersFold) {
  EXPECT_EQ(ToLower("Content-Type: \xc3\x89" "A"), "content-type: \xc3\x89" "a");
  EXPECT_TRUE(EqualFold("Content-TYPE", "content-type"));
  EXPECT_FALSE(EqualFold("\xc3\x89", "\xc3\xa9"));  // É and é: not ASCII, not folded
  EXPECT_FALSE(EqualFold("ab", "abc"));
  EXPECT_FALSE(EqualFold("[", "{"));  // 0x5b and 0x7b differ by the case bit but are no letters
}

TEST(Trim, CutsTheSetAtEitherEnd) {
  struct Case {
    std::string_view in, left, right, both;
  };
  const Case cases[] = {
      {" \t a b \t", "a b \t", " \t a b", "a b"},
      {"", "", "", ""},
      {" \t ", "", "", ""},
      {"x", "x", "x", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(TrimLeft(c.in, " \t"), c.left);
    EXPECT_EQ(TrimRight(c.in, " \t"), c.right);
    EXPECT_EQ(Trim(c.in, " \t"), c.both);
  }
}

TEST(FormatDuration, UnitsRunTogether) {
  using std::chrono::nanoseconds;
  struct Case {
    nanoseconds d;
    std::string want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {7ns, "7ns"},
      {999ns, "999ns"},
      {1500ns, "1.5µs"},
      {1us, "1µs"},
      {500ms, "500ms"},
      {1ms + 1ns, "1.000001ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {45s, "45s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {45min, "45m0s"},
      {1h, "1h0m0s"},
      {90min, "1h30m0s"},
      {168h, "168h0m0s"},
      {1h + 1ns, "1h0m0.000000001s"},
      {-1500ms, "-1.5s"},
      {-90min, "-1h30m0s"},
      {-7ns, "-7ns"},
      {nanoseconds::min(), "-2562047h47m16.854775808s"},
      {nanoseconds::max(), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

TimePoint at(std::chrono::sys_days day, std::chrono::nanoseconds since_midnight) {
  return TimePoint(day) + since_midnight;
}

TEST(FormatRFC3339, TrimsFractionAndWritesOffset) {
  using namespace std::chrono;
  constexpr auto may1 = sys_days(2024y / May / 1);
  struct Case {
    Time t;
    std::string full, secs;
  };
  const Case cases[] = {
      {UTC(at(may1, 9h + 30min)), "2024-05-01T09:30:00Z", "2024-05-01T09:30:00Z"},
      {Time{at(may1, 7h + 30min + 250ms), 7200}, "2024-05-01T09:30:00.25+02:00", "2024-05-01T09:30:00+02:00"},
      {UTC(at(may1, 1ns)), "2024-05-01T00:00:00.000000001Z", "2024-05-01T00:00:00Z"},
      {UTC(at(may1, 123456789ns)), "2024-05-01T00:00:00.123456789Z", "2024-05-01T00:00:00Z"},
      {Time{at(may1, 2h), -(5 * 3600 + 30 * 60)}, "2024-04-30T20:30:00-05:30", "2024-04-30T20:30:00-05:30"},
      {UTC(TimePoint{}), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {UTC(at(sys_days(1969y / December / 31), 23h + 59min + 59s + 500ms)), "1969-12-31T23:59:59.5Z",
       "1969-12-31T23:59:59Z"},
      // One second after another and back, in one zone and another: each is written on its own.
      {UTC(at(may1, 9h + 30min + 999999999ns)), "2024-05-01T09:30:00.999999999Z", "2024-05-01T09:30:00Z"},
      {UTC(at(may1, 9h + 30min + 1s)), "2024-05-01T09:30:01Z", "2024-05-01T09:30:01Z"},
      {Time{at(may1, 8h + 30min + 1s + 5ns), 3600}, "2024-05-01T09:30:01.000000005+01:00",
       "2024-05-01T09:30:01+01:00"},
      {Time{at(may1, 9h + 30min + 1s + 5ns), 3600}, "2024-05-01T10:30:01.000000005+01:00",
       "2024-05-01T10:30:01+01:00"},
      {UTC(at(may1, 9h + 30min + 500ms)), "2024-05-01T09:30:00.5Z", "2024-05-01T09:30:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.full);
    EXPECT_EQ(FormatRFC3339(c.t), c.full);
    std::string appended = "at ";
    AppendRFC3339(appended, c.t);
    EXPECT_EQ(appended, "at " + c.full);
    EXPECT_EQ(FormatRFC3339Seconds(c.t), c.secs);
    auto back = ParseRFC3339(c.full);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.t);
  }
}

TEST(ParseRFC3339, AcceptsTheForms) {
  using namespace std::chrono;
  constexpr auto may1 = sys_days(2024y / May / 1);
  struct Case {
    std::string in;
    Time want;
  };
  const Case cases[] = {
      {"2024-05-01T09:30:00Z", UTC(at(may1, 9h + 30min))},
      {"2024-05-01t09:30:00z", UTC(at(may1, 9h + 30min))},
      {"2024-05-01T09:30:00.5+00:00", UTC(at(may1, 9h + 30min + 500ms))},
      {"2024-05-01T09:30:00.1234567891234Z", UTC(at(may1, 9h + 30min + 123456789ns))},
      {"2024-05-01T09:30:00-01:15", Time{at(may1, 10h + 45min), -4500}},
      {"2024-02-29T00:00:00Z", UTC(TimePoint(sys_days(2024y / February / 29)))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseRFC3339(c.in);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseRFC3339, RefusesWithTheReason) {
  struct Case {
    std::string in, reason;
  };
  const Case cases[] = {
      {"", "bad format"},
      {"2024-05-01", "bad format"},
      {"2024-05-01 09:30:00Z", "bad format"},
      {"2024-5-01T09:30:00Z", "bad format"},
      {"2024-05-01T09:30:00", "bad format"},
      {"2024-13-01T09:30:00Z", "month out of range"},
      {"2023-02-29T09:30:00Z", "day out of range"},
      {"2024-05-01T24:00:00Z", "hour out of range"},
      {"2024-05-01T09:60:00Z", "minute out of range"},
      {"2024-05-01T09:30:60Z", "second out of range"},
      {"2024-05-01T09:30:00.Z", "bad fraction"},
      {"2024-05-01T09:30:00+0200", "bad zone offset"},
      {"2024-05-01T09:30:00Zjunk", "bad zone offset"},
      {"2024-05-01T09:30:00+24:00", "zone offset out of range"},
      {"9999-12-31T23:59:59Z", "year out of range"},
      {"0001-01-01T00:00:00Z", "year out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseRFC3339(c.in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "parsing time " + Quote(c.in) + " as RFC 3339: " + c.reason);
  }
}

TEST(Local, UsesTheZoneOffsetOfThatMoment) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  using namespace std::chrono;
  const auto winter = Local(TimePoint(sys_days(2024y / January / 15)));
  const auto summer = Local(TimePoint(sys_days(2024y / July / 15) + 12h));
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_EQ(winter.Offset, 3600);
  EXPECT_EQ(FormatRFC3339(winter), "2024-01-15T01:00:00+01:00");
  EXPECT_EQ(summer.Offset, 7200);
  EXPECT_EQ(FormatRFC3339(summer), "2024-07-15T14:00:00+02:00");
}


TEST(RFC3339Rewriter, WritesEachTimeAsFormatRFC3339OfItsParse) {
  // One rewriter through all of them, in this order: each time is checked against what came before it.
  const std::string_view times[] = {
      "2024-05-01T09:30:00.25+02:00",
      "2024-05-01T09:30:00.123456789+02:00",  // same second and zone: copied
      "2024-05-01T09:30:00+02:00",            // no fraction
      "2024-05-01T09:30:00.500+02:00",        // trailing zeros are dropped
      "2024-05-01T09:30:00.1234567891+02:00",  // digits past the ninth are cut off
      "2024-05-01T09:30:00.+02:00",           // bad fraction
      "2024-05-01T09:30:00.5x+02:00",         // bad zone offset
      "2024-05-01T09:30:00.5+02:0",
      "2024-05-01T09:30:00.5+03:00",          // another zone in the same second
      "2024-05-01T09:30:00.5Z",
      "2024-05-01T09:30:00.5z",
      "2024-05-01t09:30:00.5Z",
      "2024-05-01T09:30:00.5+00:00",
      "2024-05-01T09:30:00.5-00:00",
      "2024-05-01T09:30:00.5Z",
      "2024-05-01T09:30:00.75Z",
      "2024-05-01T09:30:01.75Z",              // the next second
      "2024-02-30T09:30:01.75Z",              // day out of range
      "2262-04-11T23:47:15.9Z",               // the last second a time can hold
      "2262-04-11T23:47:15.999999999Z",
      "2262-04-11T23:47:16Z",                 // year out of range
      "2262-04-11T23:47:16.5Z",
      "2024-05-01T09:30:01.75Z",
  };
  RFC3339Rewriter rewriter;
  for (const auto s : times) {
    std::string out = "before ";
    const bool ok = rewriter.Append(out, s);
    auto parsed = ParseRFC3339(s);
    ASSERT_EQ(ok, parsed.has_value()) << s;
    EXPECT_EQ(out, "before " + (parsed ? FormatRFC3339(*parsed) : "")) << s;
  }
}

}  // namespace
}  // namespace mervok::text
