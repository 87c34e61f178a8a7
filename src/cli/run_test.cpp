// run and the shorthands against a daemon with fake collaborators: the request, COMMAND's environment and
// argument list, its exit status, the signals passed on, and the session's end.
#include "cli/run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "cli/testenv.h"
#include "daemon/daemon.h"
#include "daemon/fakes_test.h"
#include "daemon/logwatch_test.h"

namespace mervok::cli {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// The SPIFFE IDs that sessions get in these tests begin with this path: the constructor adds /cli
// and /session/dev to it, and the tests build the expected MERVOK_SPIFFE_ID the same way.
const std::string kBase = "spiffe://example.test/account/acme/person/p1/machine/m1";

// getline drops the newline, so a final one adds no entry, while an empty line in between stays as
// an empty string: "a", "" and "b", each ended by a newline, give three entries.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A daemon with a fake identity (the /cli and a /session/dev SVID, no registrar) serving the socket that the
// command environment points at.
struct RunTest : CommandTest {
  std::shared_ptr<daemon::FakeIdentity> ident_ = std::make_shared<daemon::FakeIdentity>();
  daemon::LogWatch logs_;
  daemon::DaemonOptions opts_;
  std::unique_ptr<daemon::Daemon> daemon_;
  // Declared after daemon_, so it is destroyed before the daemon it serves.
  daemon::Serving serving_;
  fs::path bin_ = dir_.path() / "bin";

  RunTest() {
    daemon::SVIDMaker mk;
    identity::Snapshot s;
    s.Agent = mk("spiffe://example.test/spire/agent/x509pop/account/acme/person/p1/machine/m1");
    // A session without a scope is expected to get the first of these, a session with scope dev
    // the second.
    s.SVIDs = {mk(kBase + "/cli"), mk(kBase + "/session/dev")};
    ident_->Publish(s);
    opts_.Paths = env_.Paths;
    opts_.Cfg = daemon::TestConfig();
    opts_.Ident = ident_;
    opts_.Log = logging::Logger(logs_.sink(), {});
    fs::create_directories(bin_);
    // bin_ comes first so that a script made by tool() hides a system program of the same name;
    // the other two directories supply sh, env, grep and tr.
    vars_["PATH"] = bin_.string() + ":/usr/bin:/bin";
    // Reads vars_ when called, not now, so a variable that a test sets later still reaches
    // COMMAND.
    env_.Environ = [this] {
      std::vector<std::string> all;
      for (const auto& [k, v] : vars_) all.push_back(k + "=" + v);
      return all;
    };
  }
  // Ends the serving while daemon_ is still alive. Tests that never call start() come through here
  // too.
  ~RunTest() override { stop(); }

  void start() {
    daemon_ = std::make_unique<daemon::Daemon>(opts_);
    ASSERT_TRUE(serving_.Start(*daemon_));
  }
  void stop() { serving_.Stop(); }

  // A program on PATH: a shell script with this body.
  void tool(const std::string& name, const std::string& body) {
    // The lookup on $PATH needs the execute bits: the noexec case below loses them and is reported
    // as not found.
    testutil::WriteAll(bin_ / name, "#!/bin/sh\n" + body + "\n", 0755);
  }
  std::string childOut() const { return testutil::ReadAll(dir_.path() / "child.out"); }
  // A sessions directory that does not exist counts as no sessions, since the tests only ask
  // whether anything is left in it.
  std::vector<std::string> sessionDirs() const {
    return fs::exists(opts_.Paths.SessionsDir()) ? testutil::Names(opts_.Paths.SessionsDir()) : std::vector<std::string>{};
  }
};

TEST_F(RunTest, WithoutCOMMANDItIsAUsageErrorAndTheDaemonIsNotAsked) {
  // No daemon is started here. Had the command dialled first, it would have failed with 1 as in
  // the next test, so the 2 shows that COMMAND is checked before the daemon is asked.
  EXPECT_EQ(dispatch({"run"}), 2);
  EXPECT_EQ(err_.str(), "mervok run: no COMMAND (put it after --)\n\n" + helpOf("run"));
  EXPECT_EQ(dispatch({"run", "--scope", "dev", "--"}), 2);
}

TEST_F(RunTest, WithoutADaemonCOMMANDDoesNotRun) {
  tool("mark", "echo ran");
  EXPECT_EQ(dispatch({"run", "--", "mark"}), 1);
  EXPECT_TRUE(err_.str().starts_with("mervok run: the mervok daemon is not running: start it with `mervok daemon` or "
                                     "`systemctl --user start mervok` (dial unix "))
      << err_.str();
  EXPECT_EQ(childOut(), "");
}

TEST_F(RunTest, COMMANDGetsTheSessionsVariablesAndThePathFoundAsItsFirstArgument) {
  start();
  // Two of the six session variables already have a value, which must be replaced; KEEP is not one
  // of the six and must come through.
  vars_["SPIFFE_ENDPOINT_SOCKET"] = "unix:///elsewhere";
  vars_["MERVOK_SESSION_SCOPE"] = "stale";
  vars_["KEEP"] = "kept";
  tool("show", R"(printf '%s\n' "$0" "$@" "$SPIFFE_ENDPOINT_SOCKET" "$MERVOK_SOCKET" "$MERVOK_SESSION_ID" \
  "[$MERVOK_SESSION_SCOPE]" "$MERVOK_SPIFFE_ID" "$MERVOK_TENANT" "$KEEP"
env | grep -c '^SPIFFE_ENDPOINT_SOCKET=\|^MERVOK_SESSION_SCOPE='
test -S "${SPIFFE_ENDPOINT_SOCKET#unix://}" && echo socket
tr '\0' ' ' < /proc/$$/cmdline; echo)");
  EXPECT_EQ(dispatch({"run", "--", "show", "--flag", "a b"}), 0) << err_.str();
  EXPECT_EQ(err_.str(), "");
  const auto got = lines(childOut());
  ASSERT_EQ(got.size(), 13u) << childOut();
  const std::string path = (bin_ / "show").string();
  EXPECT_EQ(got[0], path);
  EXPECT_EQ(got[1], "--flag");
  EXPECT_EQ(got[2], "a b");
  ASSERT_TRUE(got[3].starts_with("unix://" + opts_.Paths.SessionsDir() + "/")) << got[3];
  EXPECT_TRUE(got[3].ends_with("/agent.sock")) << got[3];
  EXPECT_EQ(got[4], env_.Paths.DaemonSocket());
  const std::string id = got[5];
  EXPECT_EQ(got[3], "unix://" + opts_.Paths.SessionDir(id) + "/agent.sock");
  EXPECT_EQ(got[6], "[]");  // set, and empty without a scope
  EXPECT_EQ(got[7], kBase + "/cli");
  EXPECT_EQ(got[8], "acme");
  EXPECT_EQ(got[9], "kept");
  EXPECT_EQ(got[10], "2");  // each once
  EXPECT_EQ(got[11], "socket");
  EXPECT_EQ(got[12], "/bin/sh " + path + " --flag a b ");  // the script's interpreter, then the path found
  // The session was named after COMMAND and is gone with it.
  EXPECT_TRUE(logs_.WaitFor("msg=\"session opened\" id=" + id + " scope=\"\" name=show ")) << logs_.Text();
  // The daemon ends the session on its own side once the connection is closed, so the test waits
  // for this line before it looks for leftover directories.
  EXPECT_TRUE(logs_.WaitFor("msg=\"session closed\" id=" + id)) << logs_.Text();
  EXPECT_EQ(sessionDirs(), Args{});
}

TEST_F(RunTest, TheExitStatusIsCOMMANDsOwn) {
  start();
  struct Case {
    Args args;
    int want;
  };
  // A COMMAND ended by signal N gives 128+N: SIGKILL is 9, hence 137, and SIGTERM is 15, hence
  // 143. The error output stays empty in each case, because such a status carries no message.
  const Case cases[] = {
      {{"run", "--", "true"}, 0},
      {{"run", "--", "sh", "-c", "exit 7"}, 7},
      {{"run", "--", "sh", "-c", "kill -9 $$"}, 137},
      {{"run", "--", "sh", "-c", "kill -TERM $$"}, 143},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(dispatch(c.args), c.want);
    EXPECT_EQ(err_.str(), "");
  }
}

TEST_F(RunTest, ACOMMANDThatIsNotFoundStillOpensAndClosesASession) {
  start();
  tool("noexec", "true");
  ::chmod((bin_ / "noexec").c_str(), 0644);
  struct Case {
    std::string command, error;
  };
  // A bare name is looked up on $PATH, where a file without execute bits is passed over as if it
  // were absent. A name with a slash is taken as a path, and the error then tells what is wrong
  // with that path.
  const Case cases[] = {
      {"no-such-tool", "exec: \"no-such-tool\": executable file not found in $PATH"},
      {"noexec", "exec: \"noexec\": executable file not found in $PATH"},
      {"./missing", "exec: \"./missing\": stat ./missing: No such file or directory"},
      {bin_.string(), "exec: \"" + bin_.string() + "\": " + bin_.string() + ": Is a directory"},
  };
  // The log is kept across the cases, so the nth case waits for n opened and n closed sessions:
  // one pair for each COMMAND that could not be started.
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(dispatch({"run", "--", c.command}), 1);
    EXPECT_EQ(err_.str(), "mervok run: " + c.error + "\n");
    ++n;
    EXPECT_TRUE(logs_.WaitCount("msg=\"session opened\"", n));
    ASSERT_TRUE(logs_.WaitCount("msg=\"session closed\"", n));
    EXPECT_EQ(sessionDirs(), Args{});
  }
}

TEST_F(RunTest, TheDaemonsRefusalIsReportedAndCOMMANDDoesNotRun) {
  start();
  tool("mark", "echo ran");
  EXPECT_EQ(dispatch({"run", "--tenant", "other", "--", "mark"}), 1);
  EXPECT_EQ(err_.str(),
            "mervok run: session: this daemon serves tenant \"acme\", not \"other\" (set \"tenant\" in config.json)\n");
  EXPECT_EQ(dispatch({"run", "--scope", "Bad", "--", "mark"}), 1);
  EXPECT_EQ(err_.str(),
            "mervok run: session: scope \"Bad\": a lower-case letter, then 1-30 lower-case letters or dashes\n");
  // Checked once for both refusals: had mark run either time, "ran" would be here.
  EXPECT_EQ(childOut(), "");
}

TEST_F(RunTest, TheScopeComesFromTheFlagOrMERVOK_SCOPEAndShorthandsPassEveryArgumentOn) {
  start();
  tool("claude", R"(printf '%s|' "[$MERVOK_SESSION_SCOPE]" "$MERVOK_SPIFFE_ID" "$@"; echo)");
  vars_["MERVOK_SCOPE"] = "dev";
  struct Case {
    Args args;
    std::string want, name;
  };
  // The flag wins over MERVOK_SCOPE even when it is empty, which gives the /cli identity. In the
  // last case --scope and --help follow a shorthand, so they go to the program as plain arguments
  // and the scope still comes from the variable.
  const Case cases[] = {
      {{"run", "--", "claude"}, "[dev]|" + kBase + "/session/dev|", "claude"},
      {{"run", "--scope=", "--name", "mine", "--", "claude"}, "[]|" + kBase + "/cli|", "mine"},
      {{"claude", "--scope", "other", "--help"}, "[dev]|" + kBase + "/session/dev|--scope|other|--help|", "claude"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // The runs write to one open file. Truncating it does not move the file offset, so without the
    // lseek the next output could start behind a gap of zero bytes.
    ASSERT_EQ(::ftruncate(child_out_, 0), 0);
    ASSERT_EQ(::lseek(child_out_, 0, SEEK_SET), 0);
    EXPECT_EQ(dispatch(c.args), 0) << err_.str();
    EXPECT_EQ(childOut(), c.want + "\n");
    EXPECT_NE(logs_.Text().find(" name=" + c.name + " "), std::string::npos) << logs_.Text();
  }
}

TEST_F(RunTest, SIGTERMAndSIGHUPArePassedOnAndSIGINTIsLeftToTheTerminal) {
  start();
  const fs::path fifo = dir_.path() / "ready";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::vector<int> signals;
    int want;
  };
  // SIGHUP is 1, hence 129. SIGINT and SIGQUIT are sent first: if either were passed on, COMMAND
  // could end with 130 or 131 instead.
  const Case cases[] = {
      {{SIGTERM}, 143},
      {{SIGINT, SIGQUIT, SIGHUP}, 129},  // only the hang-up reaches COMMAND
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    int code = -1;
    // dispatch returns only when COMMAND has ended, so it needs a thread of its own. The exec puts
    // sleep in the place of the shell, so the signal passed on ends sleep directly and its status
    // is the one reported.
    std::thread running([&] { code = dispatch({"run", "--", "sh", "-c", "echo up > " + fifo.string() + "; exec sleep 60"}); });
    {
      std::ifstream ready(fifo);  // opens once COMMAND writes, so the catch is in place by now
      std::string line;
      std::getline(ready, line);
      EXPECT_EQ(line, "up");
    }
    // The signals go to the test process alone, so sleep can end early only if runSession passes
    // one on.
    for (int s : c.signals) ::kill(::getpid(), s);
    // code is written by the other thread and may be read only after the join.
    running.join();
    EXPECT_EQ(code, c.want);
  }
}

}  // namespace
}  // namespace mervok::cli
