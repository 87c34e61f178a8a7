/*
 * Runs the daemon command inside the test process, in two ways. One test goes through dispatch
 * with broken input and checks exit codes and messages, none of which get as far as a socket. The
 * other starts a real daemon on a second thread, waits for its log to say that it listens, asks it
 * for its status over the socket, and then stops it through the stop token. The log buffer is the
 * one object that both threads use while the daemon runs, so it does its own locking.
 */
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <streambuf>
#include <thread>

#include <gtest/gtest.h>

#include "cli/testenv.h"
#include "ipc/ipc.h"
#include "json/json.h"
#include "logging/logging.h"

namespace mervok::cli {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct DaemonCommandTest : CommandTest {
  void writeConfig(const std::string& text) { testutil::WriteAll(fs::path(env_.Paths.Config) / "config.json", text); }
};

// Usage errors exit with 2 and print the help, configuration errors with 1 and no help. A
// config.json that does not parse therefore shows which check came first: code 2 means the flags
// were refused before the file was loaded.
TEST_F(DaemonCommandTest, TheCommandLineIsCheckedBeforeTheConfiguration) {
  const std::string help = helpOf("daemon");
  const std::string bad_tenant =
      "mervok daemon: config: tenant \"Acme\": lower-case letters, digits and dashes, at most 63\n";
  struct Case {
    std::string config;  // config.json
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // "install" is a subcommand only as the first argument, so after --log-json it is an unknown
  // one. "warn+1" and "Debug-3" are accepted although the flag lists just the four plain names.
  const Case cases[] = {
      {"not json", {"daemon", "extra"}, 2, "mervok daemon: unknown argument \"extra\"\n\n" + help},
      {"not json", {"daemon", "--log-json", "install"}, 2, "mervok daemon: unknown argument \"install\"\n\n" + help},
      {"not json", {"daemon", "--log-level", "verbose"}, 2,
       "mervok daemon: --log-level: level \"verbose\": unknown name\n\n" + help},
      {"not json", {"daemon", "--log-level=warn+x"}, 2,
       "mervok daemon: --log-level: level \"warn+x\": bad offset \"+x\"\n\n" + help},
      {"not json", {"daemon", "--log-level"}, 2, "flag needs an argument: -log-level\n" + help},
      // Accepted levels get as far as the configuration.
      {R"({"tenant":"Acme"})", {"daemon", "--log-level=WARN"}, 1, bad_tenant},
      {R"({"tenant":"Acme"})", {"daemon", "--log-level", "warn+1"}, 1, bad_tenant},
      {R"({"tenant":"Acme"})", {"daemon", "--log-level", "Debug-3", "--log-json"}, 1, bad_tenant},
      {R"({"tenant":"Acme"})", {"daemon"}, 1, bad_tenant},
      {R"({"network":"https://x"})", {"daemon"}, 1, "mervok daemon: config: network \"https://x\" is not a domain\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args) + " " + c.config);
    writeConfig(c.config);
    EXPECT_EQ(dispatch(c.args), c.code);
    EXPECT_EQ(out_.str(), "");
    EXPECT_EQ(err_.str(), c.err);
    EXPECT_FALSE(fs::exists(env_.Paths.Runtime));  // no socket, not even its directory
  }
  // With a good command line the same broken file is reported, so the usage errors above did hide
  // a configuration error.
  writeConfig("not json");
  EXPECT_EQ(dispatch({"daemon"}), 1);
  EXPECT_TRUE(err_.str().starts_with("mervok daemon: " + env_.Paths.ConfigFile() + ": json: ")) << err_.str();
}

// An output stream whose text a test can wait for.
class WatchedBuf : public std::streambuf {
 public:
  // The predicate runs before the first wait, so text that came earlier counts too. Returns false
  // once the limit has passed without the text.
  bool WaitFor(const std::string& needle, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return text_.find(needle) != std::string::npos; });
  }
  // Returns a copy, as the daemon's thread may append more as soon as the lock is gone.
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 protected:
  // Notifies after the lock is released, so that a woken waiter can take it at once.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    {
      std::lock_guard lock(mu_);
      text_.append(s, static_cast<size_t>(n));
    }
    cv_.notify_all();
    return n;
  }
  // The buffer sets no put area, so single characters arrive here; xsputn does the locking and
  // waking for them.
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      const char ch = traits_type::to_char_type(c);
      xsputn(&ch, 1);
    }
    return c;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;  // guarded by mu_
};

TEST_F(DaemonCommandTest, RunsUntilTheTokenIsCancelledAndRefusesASecondDaemon) {
  // Nothing answers at these endpoints: the daemon starts and serves anyway.
  writeConfig(R"({"network":"example.test","tenant":"acme","machine":"m1","endpoints":{)"
              R"("registrar":"none","spire_server":"127.0.0.1:1","spire_bundle":"https://127.0.0.1:1/",)"
              R"("nats":"tls://127.0.0.1:1"}})");
  WatchedBuf log_buf;
  std::ostream log_stream(&log_buf);
  // The daemon logs to its own stream, because err_ is used by the second daemon command while the
  // first still runs. BeforeDaemon stays unset, which runDaemon allows for.
  const Env env{.Stdin = in_,
                .Stdout = out_,
                .Stderr = log_stream,
                .Paths = env_.Paths,
                .OpenBrowser = env_.OpenBrowser,
                .Getenv = env_.Getenv};
  std::stop_source stop;
  // Written by the daemon's thread and read only after join, which orders the two accesses.
  int code = -1;
  std::thread running([&] { code = run(stop.get_token(), {"daemon", "--log-json"}, env); });
  ASSERT_TRUE(log_buf.WaitFor("\"msg\":\"daemon listening\"", 10s)) << log_buf.Text();

  auto status = ipc::Call(env_.Paths.DaemonSocket(), "status");
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->Status->Registrar.URL, "none");
  EXPECT_EQ(status->Status->NATS.URL, "tls://127.0.0.1:1");
  EXPECT_FALSE(status->Status->NATS.Connected);

  // Uses the same paths and so the same socket. The refusal must leave the first daemon running,
  // which the exit code 0 below confirms.
  EXPECT_EQ(dispatch({"daemon"}), 1);
  EXPECT_EQ(err_.str(), "mervok daemon: a daemon already listens on " + env_.Paths.DaemonSocket() + "\n");

  stop.request_stop();
  running.join();
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(fs::exists(env_.Paths.DaemonSocket()));

  // The log: JSON lines with time, level and msg first, and no record about the registrar.
  bool listening = false;
  std::istringstream lines(log_buf.Text());
  for (std::string line; std::getline(lines, line);) {
    SCOPED_TRACE(line);
    auto rec = json::Parse(line);
    ASSERT_TRUE(rec);
    std::vector<std::string> keys;
    for (const auto& [k, _] : rec->items()) keys.push_back(k);
    // Must stop the test here: the range of three keys below would run past the end of a shorter
    // vector.
    ASSERT_GE(keys.size(), 3u);
    // This order is not alphabetical, so it can match only if the parsed object keeps the order of
    // the line.
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 3),
              (std::vector<std::string>{"time", "level", "msg"}));
    EXPECT_EQ((*rec)["msg"].get<std::string>().find("registrar"), std::string::npos);
    if ((*rec)["msg"] == "daemon listening") {
      listening = true;
      EXPECT_EQ((*rec)["level"], "INFO");
      EXPECT_EQ((*rec)["socket"], env_.Paths.DaemonSocket());
      EXPECT_EQ((*rec)["network"], "example.test");
      EXPECT_EQ((*rec)["tenant"], "acme");
    }
  }
  EXPECT_TRUE(listening);
}

}  // namespace
}  // namespace mervok::cli
