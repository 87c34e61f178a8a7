/*
 * Drives the command-line front end in-process and compares its exact output and exit statuses.
 * CliTest builds an Env over string streams, a temporary directory and a map of variables;
 * dispatch hands arguments to run, and the tests then read out_ and err_. Other tests call report,
 * parse, loadConfig, until and jsonOut directly, and the signal test goes through Main. The
 * command table belongs to the process, so a command registered by one test stays there for later
 * ones. Such commands carry no summary, which keeps the comparisons with topHelp valid in whatever
 * order the tests run.
 */
#include "cli/cli.h"

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "testutil/testutil.h"
#include "version/version.h"

namespace mervok::cli {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// The expected top help is spelled out instead of being built from the table, so a changed
// summary, order or column width fails here. Each command name is padded to nine characters and
// followed by one blank: "daemon" gets three blanks of padding and then the separator.
std::string topHelp() {
  return "mervok is the command line of " + std::string(config::DefaultNetwork()) +
         ": it joins this machine to your account, keeps its SPIFFE\n" +
         R"(identity fresh, and gives each agent session its own scoped identity and an instant event wake-up.

Usage:
  mervok <command> [flags] [args]

Commands:
  daemon    run the background daemon (SVID renewal, NATS, sessions); `daemon install` writes its systemd unit
  login     sign in with your passkey and join this machine (7-day certificate)
  run       run a command in a session with its own scoped SPIFFE identity
  status    show the daemon: identities and their expiry, NATS, sessions
  version   print the version
  wait      block until a NATS event matches, print it as JSON (instant agent wake-up)
  whoami    show who you are signed in as and which machine this is

Shorthands:
  mervok agy|claude|codex [args...]   = mervok run --name <tool> -- <tool> [args...]

Run "mervok help <command>" or "mervok <command> --help" for details.
Files: config and machine certificate in $XDG_CONFIG_HOME/mervok, the daemon's socket in
$XDG_RUNTIME_DIR/mervok. Docs: )" +
         std::string(version::DocsURL()) + "\n";
}

// What printHelp writes for status: "Usage:", the synopsis indented by two blanks, an empty line,
// then the help with its leading newlines removed. The text must end in a newline because
// printHelp adds none.
const std::string kStatusHelp = R"(Usage:
  mervok status [--json]

Asks the running daemon for its state: the machine certificate and when it ends, the agent SVID, every
workload SVID, the last sync and its error, the NATS connection, and the open sessions. No key leaves the daemon.

Flags:
  --json   print the state as JSON

Exit status: 0 if the daemon answered, 3 if it is not running.
)";

const std::string kVersionHelp = R"(Usage:
  mervok version [--json]

Prints the version, commit and build date of this binary.

Flags:
  --json   print as JSON
)";

// For commands whose help is not spelled out here. Expectations built with it check which help is
// printed and where, not its wording. The name must be in the table, since the result of find is
// dereferenced unchecked.
std::string helpOf(const std::string& name) {
  std::ostringstream w;
  printHelp(w, *find(name));
  return w.str();
}

// An Env over string streams and a directory of its own, with a recorded browser and a fixed environment.
struct CliTest : ::testing::Test {
  // Members are initialised in the order of declaration, and env_ depends on those above it: its
  // paths are read from dir_ and its stream members are references to in_, out_ and err_. Keep
  // env_ last.
  testutil::TempDir dir_;
  std::istringstream in_;
  std::ostringstream out_, err_;
  // Looked up at each Getenv call, so a test can change a variable after env_ has been built.
  std::map<std::string, std::string> vars_;
  std::vector<std::string> opened_;
  // Fields not named here keep their defaults. StdinFD, StdoutFD and StderrFD therefore stay 0, 1
  // and 2, so output that a child process writes to them does not reach out_ or err_.
  Env env_{
      .Stdin = in_,
      .Stdout = out_,
      .Stderr = err_,
      .Paths = {(dir_.path() / "cfg").string(), (dir_.path() / "state").string(), (dir_.path() / "run").string()},
      .OpenBrowser =
          [this](const std::string& url) {
            opened_.push_back(url);
            return base::Ok();
          },
      .Getenv =
          [this](std::string_view name) {
            const auto it = vars_.find(std::string(name));
            return it == vars_.end() ? std::string() : it->second;
          },
  };

  // Empties both outputs first, so one test can dispatch repeatedly and see just the last call's
  // text. It bypasses Main: no signal is caught, and a default stop_token can never be cancelled,
  // so a command that waits on it must end for another reason.
  int dispatch(const Args& args) {
    out_.str("");
    err_.str("");
    return run(std::stop_token(), args, env_);
  }
};

TEST_F(CliTest, DispatchPrintsHelpAndRefusesUnknownWords) {
  const std::string run_help = helpOf("run");
  struct Case {
    Args args;
    std::string out, err;
    int code;
  };
  // Usage errors and flag errors look different. A usageError goes through report: "mervok NAME: "
  // first, then an empty line and the help. A flag error is printed by the parser without prefix
  // or empty line, and report adds nothing because parse returns exitError(2, ""). Other rows fix
  // the matching rules: names are compared byte for byte, "help" looks in the command table and
  // not among the shorthands, and "version a --json" prints plain text because flag parsing stops
  // at the first positional word.
  const Case cases[] = {
      {{}, "", topHelp(), 2},
      {{"help"}, topHelp(), "", 0},
      {{"-h"}, topHelp(), "", 0},
      {{"--help"}, topHelp(), "", 0},
      {{"--help", "frob"}, topHelp(), "", 0},
      {{"-h", "status", "--bogus"}, topHelp(), "", 0},
      {{"help", "status"}, kStatusHelp, "", 0},
      {{"help", "version", "ignored", "too"}, kVersionHelp, "", 0},
      {{"help", "run"}, run_help, "", 0},
      {{"help", "claude"}, "", "mervok: no command \"claude\"\n", 2},
      {{"help", "Status"}, "", "mervok: no command \"Status\"\n", 2},
      {{"help", ""}, "", "mervok: no command \"\"\n", 2},
      {{"frob"}, "", "mervok: unknown command \"frob\"\n\n" + topHelp(), 2},
      {{"VERSION"}, "", "mervok: unknown command \"VERSION\"\n\n" + topHelp(), 2},
      {{"-version"}, "", "mervok: unknown command \"-version\"\n\n" + topHelp(), 2},
      {{"--bogus"}, "", "mervok: unknown command \"--bogus\"\n\n" + topHelp(), 2},
      {{"fr\"ob\n"}, "", "mervok: unknown command \"fr\\\"ob\\n\"\n\n" + topHelp(), 2},
      {{"status", "--help"}, "", kStatusHelp, 0},
      {{"status", "-h"}, "", kStatusHelp, 0},
      {{"status", "--bogus"}, "", "flag provided but not defined: -bogus\n" + kStatusHelp, 2},
      {{"status", "-v"}, "", "flag provided but not defined: -v\n" + kStatusHelp, 2},
      {{"status", "--json=maybe"}, "", "invalid boolean value \"maybe\" for -json: parse error\n" + kStatusHelp, 2},
      {{"version", "---json"}, "", "bad flag syntax: ---json\n" + kVersionHelp, 2},
      {{"-v", "extra"}, version::Get().String() + "\n", "", 0},
      {{"--version"}, version::Get().String() + "\n", "", 0},
      {{"version", "a", "--json"}, version::Get().String() + "\n", "", 0},
      {{"run"}, "", "mervok run: no COMMAND (put it after --)\n\n" + run_help, 2},
      {{"run", "--scope", "dev"}, "", "mervok run: no COMMAND (put it after --)\n\n" + run_help, 2},
      {{"run", "--name"}, "", "flag needs an argument: -name\n" + run_help, 2},
      {{"wait", "--timeout", "5"}, "", "invalid value \"5\" for flag -timeout: parse error\n" + helpOf("wait"), 2},
      {{"wait"}, "", "mervok wait: --subject is required\n\n" + helpOf("wait"), 2},
      {{"wait", "x"}, "", "mervok wait: --subject is required\n\n" + helpOf("wait"), 2},
      {{"wait", "--subject", "a.>", "x"}, "", "mervok wait: unknown argument \"x\"\n\n" + helpOf("wait"), 2},
      {{"daemon", "--log-json", "extra"}, "", "mervok daemon: unknown argument \"extra\"\n\n" + helpOf("daemon"), 2},
      {{"daemon", "install", "--bogus"}, "", "flag provided but not defined: -bogus\n" + helpOf("daemon"), 2},
      {{"daemon", "--now"}, "", "flag provided but not defined: -now\n" + helpOf("daemon"), 2},
      {{"daemon", "--log-level", "loud"}, "",
       "mervok daemon: --log-level: level \"loud\": unknown name\n\n" + helpOf("daemon"), 2},
      {{"daemon", "--log-level=warn+x"}, "",
       "mervok daemon: --log-level: level \"warn+x\": bad offset \"+x\"\n\n" + helpOf("daemon"), 2},
      {{"login", "a.org", "b.org"}, "", "mervok login: at most one NETWORK\n\n" + helpOf("login"), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(dispatch(c.args), c.code);
    EXPECT_EQ(out_.str(), c.out);
    EXPECT_EQ(err_.str(), c.err);
  }
}

TEST_F(CliTest, VersionJSONHasTheSixMembersInOrder) {
  ASSERT_EQ(dispatch({"version", "--json"}), 0);
  EXPECT_EQ(err_.str(), "");
  const std::string out = out_.str();
  ASSERT_TRUE(out.ends_with("}\n")) << out;
  // Checks the raw text as well as the parsed document, because parsing would accept any
  // indentation.
  EXPECT_TRUE(out.starts_with("{\n  \"version\": \"" + version::Get().Version + "\",\n  \"commit\": ")) << out;
  auto doc = json::Parse(out);
  ASSERT_TRUE(doc) << doc.error().message();
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc->items()) {
    keys.push_back(key);
    EXPECT_TRUE(value.is_string()) << key;
  }
  // Comparing the sequence checks the order too. It relies on json::Value keeping members in
  // insertion order, which the jsonOut test below shows by writing "b" before "a".
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "commit", "date", "toolchain", "os", "arch"}));
  EXPECT_EQ((*doc)["os"], "linux");
}

TEST_F(CliTest, ShorthandsPassEverythingToTheToolAndReportAsRun) {
  for (const std::string tool : {"agy", "claude", "codex"}) {
    SCOPED_TRACE(tool);
    ASSERT_NE(shorthand(tool), nullptr);
    EXPECT_EQ(*shorthand(tool), tool);
    EXPECT_EQ(find(tool), nullptr);  // a shorthand is no command
    // The --help belongs to the tool, because runTool does not parse its arguments. Had it been
    // taken as a flag of run, the status would be 0 and the help would be on err_. The prefix is
    // "mervok run: " because the dispatch reports a shorthand with run's record.
    const int code = dispatch({tool, "--help"});
    EXPECT_NE(code, 0);
    EXPECT_EQ(out_.str(), "");
    EXPECT_TRUE(err_.str().starts_with("mervok run: ")) << err_.str();
    EXPECT_EQ(err_.str().find("Usage:"), std::string::npos) << err_.str();
  }
  EXPECT_EQ(shorthand("Claude"), nullptr);
  EXPECT_EQ(shorthand("run"), nullptr);
}

TEST_F(CliTest, EveryCommandIsRegisteredOnceWithItsSynopsis) {
  struct Case {
    std::string name, usage;
  };
  // A synopsis of two lines carries the indentation of its second line itself, as daemon's does,
  // since printHelp indents just the first.
  const Case cases[] = {
      {"daemon",
       "mervok daemon [--log-level LEVEL] [--log-json]\n  mervok daemon install [--now] [--print] [--bin PATH]"},
      {"login", "mervok login [flags] [NETWORK]"},
      {"run", "mervok run [--scope SCOPE] [--tenant TENANT] [--name LABEL] -- COMMAND [ARGS...]"},
      {"status", "mervok status [--json]"},
      {"whoami", "mervok whoami [--json]"},
      {"version", "mervok version [--json]"},
      {"wait", "mervok wait --subject PATTERN [--once] [--timeout DURATION] [--raw]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Command* cmd = find(c.name);
    ASSERT_NE(cmd, nullptr);
    EXPECT_EQ(cmd->Usage, c.usage);
    EXPECT_TRUE(cmd->Help.ends_with("\n"));
    // find returns the first match, so a command entered twice would go unnoticed without this
    // count.
    EXPECT_EQ(std::count_if(commands().begin(), commands().end(), [&](const Command& x) { return x.Name == c.name; }),
              1);
  }
  const std::string login = helpOf("login");
  EXPECT_TRUE(login.starts_with("Usage:\n  mervok login [flags] [NETWORK]\n\n"
                                "Signs you in and joins this machine to your account. NETWORK defaults to " +
                                std::string(config::DefaultNetwork()) + ".\n\nSteps:\n  1. Person sign-in"))
      << login;
}

TEST_F(CliTest, ReportTurnsResultsIntoMessagesAndStatuses) {
  // This record is not in the table: report needs only its name and, for a usage error, its
  // synopsis and help. The body may be null because report does not call it. The help starts with
  // two newlines to show that printHelp strips them.
  const Command cmd{"t", "", "mervok t [--x]", "\n\nHelp of t.\n", nullptr};
  const std::string help = "Usage:\n  mervok t [--x]\n\nHelp of t.\n";
  struct Case {
    std::string name;
    base::Result<void> result;
    std::string err;
    int code;
  };
  // For an exit or usage error, report prints the message of the error it found in the chain, so a
  // Wrap prefix is dropped: "inner", not "session: inner". A plain failure prints the outermost
  // message, prefix included. In the mixed case the outer error is a usage error, but the whole
  // chain is searched for ErrExit first, so status 5 wins over 2.
  const Case cases[] = {
      {"success", base::Ok(), "", 0},
      {"exit without message", exitError(3, ""), "", 3},
      {"exit with message", exitError(124, "no event on a.b within 1h0m0s"),
       "mervok t: no event on a.b within 1h0m0s\n", 124},
      {"exit zero", exitError(0, ""), "", 0},
      {"wrapped exit keeps its own message", exitError(7, "inner").Wrap("session"), "mervok t: inner\n", 7},
      {"usage", usageError("no COMMAND (put it after --)"), "mervok t: no COMMAND (put it after --)\n\n" + help, 2},
      {"wrapped usage", usageError("bad").Wrap("step"), "mervok t: bad\n\n" + help, 2},
      {"exit is looked for before usage", base::Error("outer", ErrUsage, exitError(5, "inner")),
       "mervok t: inner\n", 5},
      {"plain failure", base::Error("boom"), "mervok t: boom\n", 1},
      {"wrapped failure", base::Error("boom").Wrap("daemon"), "mervok t: daemon: boom\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    err_.str("");
    EXPECT_EQ(report(env_, cmd, c.result), c.code);
    EXPECT_EQ(err_.str(), c.err);
    EXPECT_EQ(out_.str(), "");
  }
}

TEST_F(CliTest, RegisteredCommandsRunWithTheirArgumentsAndHideWithoutSummary) {
  Args seen;
  registerCommand({"t-args", "", "mervok t-args", "Test.\n",
                   [&seen](std::stop_token, const Env&, const Args& args) -> base::Result<void> {
                     seen = args;
                     return base::Error("refused").Wrap("step");
                   }});
  EXPECT_EQ(dispatch({"t-args", "--x", "y"}), 1);
  EXPECT_EQ(seen, (Args{"--x", "y"}));
  EXPECT_EQ(err_.str(), "mervok t-args: step: refused\n");
  EXPECT_EQ(dispatch({}), 2);
  EXPECT_EQ(err_.str(), topHelp());  // no line for a command without a summary
}

TEST_F(CliTest, ParseTurnsHelpAndFlagErrorsIntoExitErrors) {
  struct Case {
    Args args;
    int code;  // -1: success
  };
  const Case cases[] = {{{"--json"}, -1}, {{"--help"}, 0}, {{"-h"}, 0}, {{"--nope"}, 2}, {{"--json=x"}, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    bool json = false;
    // The help callback keeps a reference to the command record, which must therefore outlive
    // flags. The record lives in the table's vector, where registerCommand may move it, so
    // register nothing while a parser is in use.
    auto flags = newFlags(env_, *find("status"));
    flags.Bool("json", &json);
    auto r = parse(flags, c.args);
    if (c.code < 0) {
      EXPECT_TRUE(r);
      // A successful result holds no error, so the checks below must not run for it.
      continue;
    }
    ASSERT_FALSE(r);
    // Kinds are compared by address, as findKind does. This works across source files because
    // ErrExit is an inline constant and thus a single object in the program.
    EXPECT_EQ(r.error().kind(), &ErrExit);
    EXPECT_EQ(r.error().Status(), c.code);
    EXPECT_EQ(r.error().message(), "");
  }
}

TEST_F(CliTest, LoadConfigGivesStoredAndEffective) {
  // No file has been written yet: a missing configuration counts as an empty one, not as a
  // failure.
  auto none = loadConfig(env_);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(none->Stored, config::Config{});
  EXPECT_EQ(none->Effective, config::Config{}.WithDefaults());

  testutil::WriteAll(env_.Paths.ConfigFile(), R"({"tenant": "acme"})", 0600);
  auto some = loadConfig(env_);
  ASSERT_TRUE(some) << some.error().message();
  EXPECT_EQ(some->Stored.Tenant, "acme");
  // Defaults must not leak into the stored configuration; they show up in Effective alone. There
  // the NATS address is derived from the tenant, so "acme" becomes part of the host name.
  EXPECT_EQ(some->Stored.Network, "");
  EXPECT_EQ(some->Effective.Endpoints.NATS, "tls://nats.acme." + std::string(config::NATSDomain()) + ":4222");

  testutil::WriteAll(env_.Paths.ConfigFile(), R"({"tenant": 1})", 0600);
  auto bad = loadConfig(env_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            env_.Paths.ConfigFile() + ": json: cannot unmarshal number 1 into tenant of type string");
}

TEST_F(CliTest, CommandsThatReadTheConfigurationStopOnABadOne) {
  // The JSON breaks off after the colon, so loading fails with a syntax error for each command
  // below.
  testutil::WriteAll(env_.Paths.ConfigFile(), "{\"network\": ", 0600);
  for (const Args& args : {Args{"whoami"}, Args{"login"}, Args{"daemon"}}) {
    SCOPED_TRACE(args[0]);
    EXPECT_EQ(dispatch(args), 1);
    const std::string err = err_.str();
    EXPECT_TRUE(err.starts_with("mervok " + args[0] + ": " + env_.Paths.ConfigFile() + ": json: ")) << err;
    // One newline means one message line: a plain failure prints no help after it.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
  // The daemon checks its command line before it reads the configuration.
  EXPECT_EQ(dispatch({"daemon", "--log-level", "loud"}), 2);
  // The configuration is still broken here, so status 2 instead of 1 shows which check came first.
  EXPECT_TRUE(err_.str().starts_with("mervok daemon: --log-level: level \"loud\": unknown name\n\n")) << err_.str();
}

TEST_F(CliTest, DaemonSocketPrefersTheEnvironment) {
  EXPECT_EQ(daemonSocket(env_), (dir_.path() / "run" / "daemon.sock").string());
  vars_["MERVOK_SOCKET"] = "/elsewhere/d.sock";
  EXPECT_EQ(daemonSocket(env_), "/elsewhere/d.sock");
  // Set but empty counts as unset, so the path falls back to the one in env_.Paths.
  vars_["MERVOK_SOCKET"] = "";
  EXPECT_EQ(daemonSocket(env_), (dir_.path() / "run" / "daemon.sock").string());
}

TEST(JSONOutTest, IndentsEscapesAndEndsWithANewline) {
  json::Value v = json::Value::object();
  v["b"] = 1;
  v["a"] = "<&>";
  v["list"] = json::Value::array();
  v["obj"] = json::Value::object();
  v["obj"]["x"] = true;
  std::ostringstream w;
  ASSERT_TRUE(jsonOut(w, v));
  EXPECT_EQ(w.str(), R"({
  "b": 1,
  "a": "\u003c\u0026\u003e",
  "list": [],
  "obj": {
    "x": true
  }
}
)");
  json::Value not_running = json::Value::object();
  not_running["running"] = false;
  std::ostringstream w2;
  ASSERT_TRUE(jsonOut(w2, not_running));
  EXPECT_EQ(w2.str(), "{\n  \"running\": false\n}\n");

  std::ostringstream broken;
  // With badbit set every write fails, and jsonOut notices when it tests the stream after
  // flushing.
  broken.setstate(std::ios::badbit);
  EXPECT_FALSE(jsonOut(broken, v));
}

TEST(OrNoneTest, FillsOnlyTheEmptyString) {
  EXPECT_EQ(orNone(""), "(none)");
  EXPECT_EQ(orNone(" "), " ");
  EXPECT_EQ(orNone("spiffe://x/cli"), "spiffe://x/cli");
}

// Runs the body with TZ set to `tz`, then restores the zone.
template <class F>
void inZone(const char* tz, F body) {
  // The value is copied because setenv may invalidate the string that getenv returned. The pointer
  // itself is kept only to tell an unset TZ from an empty one when restoring.
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  ::setenv("TZ", tz, 1);
  ::tzset();
  // tzset must come before this call: localtime_r is not required to read TZ itself and could
  // otherwise use the previous zone.
  body();
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(UntilTest, ShowsLocalTimeAndTheSpanToTheNearestMinute) {
  // 2025-03-04T09:05:00Z
  const text::TimePoint now{std::chrono::seconds(1741079100)};
  struct Case {
    const char* tz;
    text::Time t;
    std::string want;
  };
  // Halves round away from zero. At -30s the remainder is 30s, twice that is not below a minute,
  // so the span becomes -1m and counts as expired; -29s becomes 0 and shows "in 0s". POSIX zone
  // strings have inverted signs: IST-5:30 lies east of UTC, so 10:05 shows as 15:35, and XST+10
  // lies west, so 08:55 falls on the previous day. The span from 1700, about 325 years, exceeds
  // the 292 or so that 64 bits of nanoseconds hold and is clamped; the one up to 2262 still fits.
  const Case cases[] = {
      {"UTC", {}, "-"},
      {"UTC", text::UTC(now + 168h), "2025-03-11 09:05 (in 168h0m0s)"},
      {"UTC", text::UTC(now), "2025-03-04 09:05 (in 0s)"},
      {"UTC", text::UTC(now - 29s), "2025-03-04 09:04 (in 0s)"},
      {"UTC", text::UTC(now - 30s), "2025-03-04 09:04 (EXPIRED)"},
      {"UTC", text::UTC(now - 31s), "2025-03-04 09:04 (EXPIRED)"},
      {"UTC", text::UTC(now + 29s), "2025-03-04 09:05 (in 0s)"},
      {"UTC", text::UTC(now + 30s), "2025-03-04 09:05 (in 1m0s)"},
      {"UTC", text::UTC(now + 90min + 10s), "2025-03-04 10:35 (in 1h30m0s)"},
      {"UTC", text::UTC(now - 48h), "2025-03-02 09:05 (EXPIRED)"},
      {"UTC", text::UTC(now + 59s + 999ms), "2025-03-04 09:05 (in 1m0s)"},
      {"IST-5:30", text::UTC(now + 1h), "2025-03-04 15:35 (in 1h0m0s)"},
      {"IST-5:30", text::Time{now + 1h, -7200}, "2025-03-04 15:35 (in 1h0m0s)"},
      {"XST+10", text::UTC(now - 10min), "2025-03-03 22:55 (EXPIRED)"},
      // Centuries away: the span no longer fits in 64 bits of nanoseconds.
      {"UTC", text::UTC(text::TimePoint(std::chrono::sys_days(std::chrono::year(1700) / 1 / 1))),
       "1700-01-01 00:00 (EXPIRED)"},
      {"UTC", text::UTC(text::TimePoint::max()), "2262-04-11 23:47 (in 2078414h42m0s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    inZone(c.tz, [&] { EXPECT_EQ(until(c.t, now), c.want); });
  }
  // A clock far in the past.
  const text::TimePoint early = text::TimePoint::min() + 1min;
  inZone("UTC", [&] {
    // The true span overflows and is held at INT64_MAX nanoseconds, which is 2562047h47m16.85s and
    // rounds down to 47m. With the arguments swapped it is held at INT64_MIN and stays negative.
    EXPECT_EQ(until(text::UTC(text::TimePoint::max()), early), "2262-04-11 23:47 (in 2562047h47m0s)");
    EXPECT_EQ(until(text::UTC(early), text::TimePoint::max()), "1677-09-21 00:13 (EXPIRED)");
  });
}

TEST_F(CliTest, MainCancelsTheTokenOnTheFirstSignalAndSurvivesTheNext) {
  struct sigaction before {};
  // Saves the action for SIGTERM from before Main, to compare it with the one left afterwards.
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &before), 0);
  registerCommand({"t-signal", "", "mervok t-signal", "Test.\n",
                   [](std::stop_token token, const Env&, const Args&) -> base::Result<void> {
                     std::mutex mu;
                     std::condition_variable_any cv;
                     ::kill(::getpid(), SIGTERM);
                     std::unique_lock l(mu);
                     // The predicate is constantly false, so wait_for returns false whether the
                     // token was cancelled or the time ran out; stop_requested tells the two
                     // apart. If the signal was handled before the wait began, the call returns at
                     // once. The 20 seconds only bound a failing run.
                     if (!cv.wait_for(l, token, 20s, [] { return false; }) && !token.stop_requested()) {
                       return base::Error("token not cancelled");
                     }
                     ::kill(::getpid(), SIGINT);  // a later signal changes nothing and ends nothing
                     ::kill(::getpid(), SIGTERM);
                     // A status of its own: 9 can come neither from the error above, which gives
                     // 1, nor from an unknown command, which gives 2.
                     return exitError(9, "");
                   }});
  // The registered name is found in the table, so ignoresStop is false and Main installs its
  // signal catching before running the body.
  EXPECT_EQ(Main({"t-signal"}, env_), 9);
  EXPECT_EQ(err_.str(), "");
  struct sigaction after {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler);  // the hook is gone
}

}  // namespace
}  // namespace mervok::cli
