/*
 * Runs the flag parser and its value parsers, ParseDuration and ParseBool, over tables of inputs
 * with exact expected results and messages. Parsed bundles a FlagSet with its target variables and
 * an in-memory stream, and the table loops build a new one per case, so neither values nor output
 * carry over. Declaring a flag writes its default into the target, Parse then overwrites it, and
 * Args gives what is left after the flags. The parse observer is set outside any one FlagSet, so
 * the test that installs it also clears it.
 */
#include "flags/flags.h"

#include <sstream>

#include <gtest/gtest.h>

namespace mervok::flags {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// A parser shaped like a command's: --json, --name, --timeout, with a usage hook that writes "USAGE\n".
struct Parsed {
  std::ostringstream out;
  // The three targets start at values that differ from the defaults declared below, so a
  // declaration that failed to write its default would show.
  bool json = true;
  std::string name = "unset";
  std::chrono::nanoseconds timeout = -1ns;
  // Members are initialized in declaration order, so out has to stay above fs, which is given the
  // stream. The hook captures this: a Parsed must stay where it was built, or the hook would write
  // to the old object.
  FlagSet fs{"test", out, [this] { out << "USAGE\n"; }};
  Parsed() {
    fs.Bool("json", &json);
    fs.String("name", &name, "dflt");
    fs.Duration("timeout", &timeout, 0ns);
  }
};

TEST(FlagSetTest, DeclaringSetsTheDefaults) {
  Parsed p;
  EXPECT_FALSE(p.json);
  EXPECT_EQ(p.name, "dflt");
  EXPECT_EQ(p.timeout, 0ns);
}

TEST(FlagSetTest, ParsesValuesAndStopsAtTheFirstPositional) {
  struct Case {
    Args args;
    bool json;
    std::string name;
    std::chrono::nanoseconds timeout;
    Args rest;
  };
  // With a value flag the next argument is taken whatever it looks like, so "--name --" sets the
  // name to "--" and does not end the flags. Only the first "=" splits, so "--name=a=b" gives
  // "a=b". A repeated flag keeps its last value. One "--" is consumed as the end of flags and a
  // second is positional, while "-" and "" are positionals themselves and stop the parsing.
  const Case cases[] = {
      {{}, false, "dflt", 0ns, {}},
      {{"--json"}, true, "dflt", 0ns, {}},
      {{"-json"}, true, "dflt", 0ns, {}},
      {{"--json=false"}, false, "dflt", 0ns, {}},
      {{"--json=F"}, false, "dflt", 0ns, {}},
      {{"-json=0", "--json=T"}, true, "dflt", 0ns, {}},
      {{"--json", "--json=False"}, false, "dflt", 0ns, {}},
      {{"--json=1"}, true, "dflt", 0ns, {}},
      {{"--json=TRUE", "x"}, true, "dflt", 0ns, {"x"}},
      {{"--json", "false"}, true, "dflt", 0ns, {"false"}},  // a boolean never takes the next argument
      {{"--name", "x"}, false, "x", 0ns, {}},
      {{"-name=x"}, false, "x", 0ns, {}},
      {{"--name=a=b"}, false, "a=b", 0ns, {}},
      {{"--name="}, false, "", 0ns, {}},
      {{"--name", "-x"}, false, "-x", 0ns, {}},
      {{"--name", "--"}, false, "--", 0ns, {}},
      {{"--name", "a", "--name", "b"}, false, "b", 0ns, {}},
      {{"--timeout", "30s"}, false, "dflt", 30s, {}},
      {{"--timeout=1h30m"}, false, "dflt", 90min, {}},
      {{"-timeout", "0"}, false, "dflt", 0ns, {}},
      {{"--timeout=-1.5s"}, false, "dflt", -1500ms, {}},
      {{"run", "--json"}, false, "dflt", 0ns, {"run", "--json"}},
      {{"--json", "--", "--name", "x"}, true, "dflt", 0ns, {"--name", "x"}},
      {{"--", "--"}, false, "dflt", 0ns, {"--"}},
      {{"-", "--json"}, false, "dflt", 0ns, {"-", "--json"}},
      {{"", "--json"}, false, "dflt", 0ns, {"", "--json"}},
      {{"--json", "sh", "-c", "exit 7"}, true, "dflt", 0ns, {"sh", "-c", "exit 7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Parsed p;
    auto r = p.fs.Parse(c.args);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(p.json, c.json);
    EXPECT_EQ(p.name, c.name);
    EXPECT_EQ(p.timeout, c.timeout);
    EXPECT_EQ(p.fs.Args(), c.rest);
    // A successful parse writes nothing, neither an error line nor the usage.
    EXPECT_EQ(p.out.str(), "");
  }
}

TEST(FlagSetTest, ErrorsWriteOneLineThenTheUsage) {
  struct Case {
    Args args;
    std::string line;
  };
  // Messages name the flag with one dash however it was typed, but bad syntax is quoted as given.
  // The first error ends the parse: in "--json --bogus --name" the missing argument of --name is
  // not reported. Refused values are quoted with escapes, so the newline in the value a"b\n cannot
  // split the message over two lines. A bad duration reads just "parse error", not the longer text
  // ParseDuration returns.
  const Case cases[] = {
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"-bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-v"}, "flag provided but not defined: -v"},
      {{"--JSON"}, "flag provided but not defined: -JSON"},
      {{"--json", "--bogus", "--name"}, "flag provided but not defined: -bogus"},
      {{"---json"}, "bad flag syntax: ---json"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--="}, "bad flag syntax: --="},
      {{"--name"}, "flag needs an argument: -name"},
      {{"--json", "-timeout"}, "flag needs an argument: -timeout"},
      {{"--timeout=10"}, "invalid value \"10\" for flag -timeout: parse error"},
      {{"--timeout", "1x"}, "invalid value \"1x\" for flag -timeout: parse error"},
      {{"--timeout="}, "invalid value \"\" for flag -timeout: parse error"},
      {{"--timeout=a\"b\n"}, "invalid value \"a\\\"b\\n\" for flag -timeout: parse error"},
      {{"--json=yes"}, "invalid boolean value \"yes\" for -json: parse error"},
      {{"-json="}, "invalid boolean value \"\" for -json: parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Parsed p;
    auto r = p.fs.Parse(c.args);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrSyntax));
    EXPECT_EQ(r.error().message(), c.line);
    // The returned message has no newline; the stream gets the same text, a newline and then what
    // the hook writes.
    EXPECT_EQ(p.out.str(), c.line + "\nUSAGE\n");
  }
}

TEST(FlagSetTest, HelpFlagsRunTheUsageOnly) {
  // Parsed declares neither h nor help, yet both are recognized, and a value as in "--help=x" is
  // ignored. In the last case -h ends the parse before the undefined --bogus can turn it into a
  // syntax error.
  for (const Args& args : {Args{"-h"}, Args{"-help"}, Args{"--h"}, Args{"--help"}, Args{"--help=x"},
                           Args{"--json", "-h", "--bogus"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    Parsed p;
    auto r = p.fs.Parse(args);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrHelp));
    // Help also comes back as a failed result, so the error kind is what tells a request for help
    // from a mistake.
    EXPECT_FALSE(r.error().Is(ErrSyntax));
    EXPECT_EQ(p.out.str(), "USAGE\n");
  }
  // After the flags, -h is a positional argument.
  Parsed p;
  ASSERT_TRUE(p.fs.Parse({"cmd", "-h"}));
  EXPECT_EQ(p.fs.Args(), (Args{"cmd", "-h"}));
}

TEST(FlagSetTest, DeclarationsAreRecordsInTheirOrder) {
  std::ostringstream out;
  FlagSet fs("test", out, {});
  bool b = false;
  std::string level, path;
  std::chrono::nanoseconds d{};
  fs.String("level", &level, "info").ValuesFrom({"debug", "info"});
  fs.Bool("json", &b);
  fs.String("bin", &path).TakesFile();
  fs.Duration("timeout", &d);
  // The second declaration still writes its default, so b becomes true although nothing is parsed
  // here; the last check of this test relies on that.
  fs.Bool("json", &b, true);  // declared again: one record, where it came first
  struct Want {
    std::string name;
    Kind kind;
    std::vector<std::string> values;
    bool file;
  };
  const Want want[] = {
      {"level", Kind::kString, {"debug", "info"}, false},
      {"json", Kind::kBool, {}, false},
      {"bin", Kind::kString, {}, true},
      {"timeout", Kind::kDuration, {}, false},
  };
  // This has to be an ASSERT: the loop indexes Flags() by the size of want and would run past the
  // end of a shorter list.
  ASSERT_EQ(fs.Flags().size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(fs.Flags()[i].Name, want[i].name);
    EXPECT_EQ(fs.Flags()[i].Kind, want[i].kind);
    EXPECT_EQ(fs.Flags()[i].Values, want[i].values);
    EXPECT_EQ(fs.Flags()[i].File, want[i].file);
  }
  EXPECT_TRUE(b);
}

TEST(FlagSetTest, TheParseObserverSeesEachSetBeforeItParses) {
  std::vector<std::string> seen;
  // The lambda holds a reference to the local seen, so it must be uninstalled before this test
  // returns.
  SetParseObserver([&seen](const FlagSet& fs) {
    std::string names = fs.name() + ":";
    for (const Flag& f : fs.Flags()) names += " " + f.Name;
    seen.push_back(names);
  });
  {
    Parsed p;
    // A parse that ends in help is observed too, which accounts for the first of the two entries
    // expected below.
    EXPECT_FALSE(p.fs.Parse({"--help"}));
    ASSERT_TRUE(p.fs.Parse({"--json"}));
  }
  // After this the third Parse must add nothing, so seen stays at two entries.
  SetParseObserver({});
  Parsed p;
  ASSERT_TRUE(p.fs.Parse({}));
  EXPECT_EQ(seen, (std::vector<std::string>{"test: json name timeout", "test: json name timeout"}));
}

TEST(ParseDurationTest, AcceptsSignedSequencesOfNumbersWithUnits) {
  using std::chrono::nanoseconds;
  constexpr int64_t kMax = INT64_MAX;
  constexpr int64_t kMin = INT64_MIN;
  struct Case {
    std::string text;
    nanoseconds want;
  };
  // The long numbers probe precision. 9007199254740993 is 2^53 + 1, which a double cannot hold, so
  // whole numbers need integer arithmetic. Nineteen threes of an hour fall just below
  // 1200000000000 ns, and cutting the exact product would give one nanosecond less than the 20min
  // wanted. The last case comes to 372539827.7 ns past the second and is cut, not rounded up. Its
  // fraction, like the one before it, has more digits than a 64-bit integer can gather, so the
  // excess must be dropped without overflow.
  const Case cases[] = {
      {"0", 0ns},
      {"+0", 0ns},
      {"-0", 0ns},
      {"0s", 0ns},
      {"-0s", 0ns},
      {"5s", 5s},
      {"30s", 30s},
      {"1478s", 1478s},
      {"-5s", -5s},
      {"+5s", 5s},
      {"5.0s", 5s},
      {"5.6s", 5600ms},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.004s", 1004ms},
      {"1.0040s", 1004ms},
      {"100.00100s", 100001ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\xc2\xb5s", 12us},
      {"12\xce\xbcs", 12us},
      {"13ms", 13ms},
      {"15m", 15min},
      {"16h", 16h},
      {"1.5h", 90min},
      {"3h30m", 210min},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"39h9m14.425s", 39h + 9min + 14425ms},
      {"52763797000ns", 52763797000ns},
      {"0.3333333333333333333h", 20min},
      {"9007199254740993ns", nanoseconds(9007199254740993)},
      {"9223372036854775807ns", nanoseconds(kMax)},
      {"9223372036854775.807us", nanoseconds(kMax)},
      {"9223372036s854ms775us807ns", nanoseconds(kMax)},
      {"-9223372036854775808ns", nanoseconds(kMin)},
      {"-9223372036854775.808us", nanoseconds(kMin)},
      {"0.100000000000000000000h", 6min},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseDuration(c.text);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->count(), c.want.count());
  }
}

TEST(ParseDurationTest, RefusesWhatIsNoSpan) {
  struct Case {
    std::string text, message;
  };
  // A unit runs on to the next digit or dot, so the trailing space in "5s " becomes part of the
  // unit. 9223372036854775808ns is one past INT64_MAX, though the same number with a minus sign is
  // accepted. 3000000h is 1.08e19 ns, which still fits an unsigned 64-bit integer, so the signed
  // limit has to be checked as well. 18446744073709551616 is 2^64 and would wrap to 0 if digits
  // were added unchecked.
  const Case cases[] = {
      {"", "time: invalid duration \"\""},
      {"3", "time: missing unit in duration \"3\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".", "time: invalid duration \".\""},
      {"-.", "time: invalid duration \"-.\""},
      {".s", "time: invalid duration \".s\""},
      {"+.s", "time: invalid duration \"+.s\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"1.5", "time: missing unit in duration \"1.5\""},
      {"5s ", "time: unknown unit \"s \" in duration \"5s \""},
      {" 5s", "time: invalid duration \" 5s\""},
      {"--5s", "time: invalid duration \"--5s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"9223372036854775.808us", "time: invalid duration \"9223372036854775.808us\""},
      {"-9223372036854775809ns", "time: invalid duration \"-9223372036854775809ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"18446744073709551616ns", "time: invalid duration \"18446744073709551616ns\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseDuration(c.text);
    ASSERT_FALSE(got) << got->count();
    EXPECT_EQ(got.error().message(), c.message);
  }
}

TEST(ParseBoolTest, TakesExactlyTheTwelveSpellings) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    SCOPED_TRACE(t);
    auto b = ParseBool(t);
    ASSERT_TRUE(b);
    EXPECT_TRUE(*b);
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    SCOPED_TRACE(f);
    auto b = ParseBool(f);
    // The result itself tests true when parsing succeeded, whatever the value; the parsed boolean
    // is *b.
    ASSERT_TRUE(b);
    EXPECT_FALSE(*b);
  }
  // Spellings are matched whole: mixed case such as "tRUE" and surrounding spaces are refused, not
  // normalized.
  for (const char* bad : {"", "yes", "tRUE", "2", " true", "true "}) {
    SCOPED_TRACE(bad);
    auto b = ParseBool(bad);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message(), "parse error");
  }
}

}  // namespace
}  // namespace mervok::flags
