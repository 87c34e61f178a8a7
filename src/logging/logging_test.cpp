/*
 * Compares the logger's output and its level parsing with exact expected strings. The fixture
 * supplies a fixed clock and a Capture, so a test logs through make and then reads whole lines
 * back. Text and JSON are compared literally, while the filtering and threading tests parse each
 * JSON line and look at single fields.
 */
#include "logging/logging.h"

#include <gtest/gtest.h>

#include <thread>

#include "json/json.h"

namespace mervok::logging {
namespace {

using namespace std::chrono_literals;

TEST(Level, StringsWithOffsets) {
  struct Case {
    Level level;
    std::string want;
  };
  // The offset counts from the named level below: kInfo - 2 is -2, which is two above DEBUG at -4,
  // hence "DEBUG+2".
  const Case cases[] = {
      {kDebug, "DEBUG"}, {kInfo, "INFO"},      {kWarn, "WARN"},      {kError, "ERROR"},
      {kWarn + 1, "WARN+1"}, {kInfo - 2, "DEBUG+2"}, {kInfo - 1, "DEBUG+3"}, {kDebug - 2, "DEBUG-2"},
      {kError + 5, "ERROR+5"}, {kInfo + 3, "INFO+3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(LevelString(c.level), c.want);
  }
}

TEST(ParseLevel, NamesInAnyCaseWithOffsets) {
  struct Case {
    std::string in;
    Level want;
  };
  // Leading zeros are accepted and read as decimal, so "debug+04" is -4 + 4 = 0, the same number
  // as INFO.
  const Case cases[] = {
      {"debug", kDebug}, {"info", kInfo},       {"WARN", kWarn},       {"Error", kError},
      {"warn+1", kWarn + 1}, {"INFO-2", kInfo - 2}, {"error+0", kError}, {"debug+04", kDebug + 4},
      {"Info-10", kInfo - 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseLevel(c.in);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseLevel, RefusesWithTheReason) {
  struct Case {
    std::string in, want;
  };
  // The cases separate the two errors. "+1" has a good offset but an empty name, and "warn 1" has
  // no sign, so all of it is looked up as a name. In "warn+-1" the split is at '+', and "-1" then
  // fails for not starting with a digit. 99999999999 does not fit an int, which from_chars reports
  // as an error.
  const Case cases[] = {
      {"verbose", R"(level "verbose": unknown name)"},
      {"", R"(level "": unknown name)"},
      {"warning", R"(level "warning": unknown name)"},
      {"+1", R"(level "+1": unknown name)"},
      {" info", R"(level " info": unknown name)"},
      {"warn+", R"(level "warn+": bad offset "+")"},
      {"warn+x", R"(level "warn+x": bad offset "+x")"},
      {"warn+-1", R"(level "warn+-1": bad offset "+-1")"},
      {"warn+1+1", R"(level "warn+1+1": bad offset "+1+1")"},
      {"warn 1", R"(level "warn 1": unknown name)"},
      {"info+99999999999", R"(level "info+99999999999": bad offset "+99999999999")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseLevel(c.in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// GoogleTest builds a new fixture for each test, so capture starts empty every time. The clock's
// zone is 7200 seconds east, which is why 07:30 UTC is written as 09:30+02:00.
struct LoggerTest : ::testing::Test {
  // 2024-05-01T09:30:00.250123456+02:00
  text::Time now{text::TimePoint(std::chrono::sys_days(std::chrono::May / 1 / 2024) + 7h + 30min + 250123456ns),
                 7200};
  Capture capture;
  Logger make(Format format, Level level = kInfo) {
    // The clock reads now through this, so a logger from make must not be used after the fixture
    // is destroyed.
    return Logger(capture.sink(), Options{level, format, [this] { return now; }});
  }
};

TEST_F(LoggerTest, TextLines) {
  const auto log = make(Format::kText, kDebug);
  // The fraction is 1.999 ms and must come out as .001, which shows that text times are cut off
  // and not rounded.
  const auto expires = text::UTC(text::TimePoint(std::chrono::sys_days(std::chrono::May / 8 / 2024)) + 1ms + 999us);
  log.Info("daemon started", {{"socket", "/run/user/1000/mervok/daemon.sock"}, {"count", 3}, {"ok", true}});
  log.Warn("renewal failed", {{"err", base::Error("registrar: status 503 Service Unavailable")},
                              {"retry", 30s}, {"expires", expires}});
  log.Log(kWarn + 1, "odd level", {{"empty", ""}, {"eq", "a=b"}, {"quote", "say \"hi\""}, {"tab", "a\tb"}});
  // The literal is split before "b" because b is a hex digit and would otherwise be read as part
  // of the \xa0 escape.
  log.Debug("plain values", {{"name", "grüße/日本"}, {"back", "C:\\x"}, {"nbsp", "a\xc2\xa0" "b"},
                             {"bad", "\xff"}, {"neg", -7}, {"span", 1500us}});
  log.Error("key needs quotes", {{"a key", "v"}, {"k=", "v"}});
  // Backslashes alone do not cause quoting, so C:\x stays bare, while the no-break space and the
  // invalid byte are quoted and escaped.
  EXPECT_EQ(capture.Lines(), (std::vector<std::string>{
      "time=2024-05-01T09:30:00.250+02:00 level=INFO msg=\"daemon started\" "
      "socket=/run/user/1000/mervok/daemon.sock count=3 ok=true",
      "time=2024-05-01T09:30:00.250+02:00 level=WARN msg=\"renewal failed\" "
      "err=\"registrar: status 503 Service Unavailable\" retry=30s expires=2024-05-08T00:00:00.001Z",
      "time=2024-05-01T09:30:00.250+02:00 level=WARN+1 msg=\"odd level\" empty=\"\" eq=\"a=b\" "
      "quote=\"say \\\"hi\\\"\" tab=\"a\\tb\"",
      "time=2024-05-01T09:30:00.250+02:00 level=DEBUG msg=\"plain values\" name=grüße/日本 back=C:\\x "
      "nbsp=\"a\\u00a0b\" bad=\"\\xff\" neg=-7 span=1.5ms",
      "time=2024-05-01T09:30:00.250+02:00 level=ERROR msg=\"key needs quotes\" \"a key\"=v \"k=\"=v",
  }));
}

TEST_F(LoggerTest, JSONLines) {
  const auto log = make(Format::kJSON);
  // 1500 us is written as .0015 in JSON: digits finer than milliseconds are kept and trailing
  // zeros dropped.
  const auto expires = text::UTC(text::TimePoint(std::chrono::sys_days(std::chrono::May / 8 / 2024)) + 1500us);
  log.Info("event dropped", {{"subject", "a.<b>&c"}, {"count", 1024}, {"ok", false}});
  log.Error("sync failed", {{"err", base::Error("spire: \"bad\"\n")}, {"retry", 2s}, {"expires", expires},
                            {"bad", "\xff\xe2\x80\xa8"}});
  // The last piece is an ordinary literal, not a raw one, because it needs \x escapes for the
  // bytes of the replacement character.
  EXPECT_EQ(capture.Lines(), (std::vector<std::string>{
      R"({"time":"2024-05-01T09:30:00.250123456+02:00","level":"INFO","msg":"event dropped",)"
      R"("subject":"a.<b>&c","count":1024,"ok":false})",
      R"({"time":"2024-05-01T09:30:00.250123456+02:00","level":"ERROR","msg":"sync failed",)"
      R"("err":"spire: \"bad\"\n","retry":2000000000,"expires":"2024-05-08T00:00:00.0015Z",)"
      "\"bad\":\"\xef\xbf\xbd\\u2028\"}",
  }));
}

TEST_F(LoggerTest, DropsRecordsBelowTheLevel) {
  struct Case {
    Level threshold;
    std::vector<std::string> want;
  };
  // The threshold itself passes: kWarn + 1 drops WARN but keeps WARN+1. kError + 1 lies above
  // every record logged below, so nothing remains.
  const Case cases[] = {
      {kDebug, {"DEBUG", "INFO", "WARN", "WARN+1", "ERROR"}},
      {kInfo, {"INFO", "WARN", "WARN+1", "ERROR"}},
      {kWarn + 1, {"WARN+1", "ERROR"}},
      {kError + 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threshold);
    // A Capture for each case keeps the lines of one threshold out of the next.
    Capture lines;
    Logger log(lines.sink(), Options{c.threshold, Format::kJSON, [this] { return now; }});
    log.Debug("m");
    log.Info("m");
    log.Warn("m");
    log.Log(kWarn + 1, "m");
    log.Error("m");
    std::vector<std::string> got;
    for (const auto& line : lines.Lines()) {
      auto v = json::Parse(line);
      ASSERT_TRUE(v) << line;
      got.push_back((*v)["level"].get<std::string>());
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(LoggerTest, WithPutsItsAttributesFirstAndDefaultDiscards) {
  const auto base = make(Format::kText);
  const auto session = base.With({{"session", "k3j4"}});
  session.Info("opened", {{"pid", 42}});
  // With must leave the logger it was called on unchanged, so this line carries no session
  // attribute.
  base.Info("plain");
  Logger().Error("nowhere", {{"k", "v"}});  // a default logger has no sink
  EXPECT_FALSE(Logger().Enabled(kError));
  EXPECT_EQ(capture.Lines(), (std::vector<std::string>{
      "time=2024-05-01T09:30:00.250+02:00 level=INFO msg=opened session=k3j4 pid=42",
      "time=2024-05-01T09:30:00.250+02:00 level=INFO msg=plain",
  }));
}

TEST_F(LoggerTest, RecordsFromManyThreadsStayWhole) {
  const auto log = make(Format::kJSON);
  constexpr int kThreads = 8, kEach = 200;
  {
    // The jthreads join when this block ends, so all records are in before Lines is called.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++) {
      // t is captured by value because the loop changes it while the threads run.
      threads.emplace_back([&log, t] {
        for (int i = 0; i < kEach; i++) log.Info("tick", {{"thread", t}, {"i", i}});
      });
    }
  }
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), size_t{kThreads * kEach});
  // next[t] is the number expected next from thread t. Lines of different threads may mix freely,
  // but Log returns only after the sink call, so each thread's own numbers must rise from 0
  // without gaps.
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    auto v = json::Parse(line);
    ASSERT_TRUE(v) << line;
    const int t = (*v)["thread"].get<int>();
    EXPECT_EQ((*v)["i"].get<int>(), next[t]++) << "each thread's records in its order";
  }
}

}  // namespace
}  // namespace mervok::logging
