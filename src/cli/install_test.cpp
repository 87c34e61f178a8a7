/*
 * Runs "daemon install" through dispatch with a temporary home directory and checks the unit file,
 * the printed text and the exit codes. The fixture's variables steer the command: PATH decides
 * which systemctl is found, HOME and XDG_CONFIG_HOME where the unit goes. A shell script takes the
 * place of systemctl and appends its arguments to a file, so the tests can tell which calls were
 * made and in what order. Its own output goes to the command's descriptors and not to the streams
 * that hold the command's messages.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "cli/testenv.h"
#include "systemd/systemd.h"
#include "testutil/testutil.h"

namespace mervok::cli {
namespace {

namespace fs = std::filesystem;

struct InstallTest : CommandTest {
  fs::path bin_dir_ = dir_.path() / "bin";
  fs::path calls_ = dir_.path() / "calls";

  // The first entry does not exist, so the lookup has to go on to the second.
  InstallTest() { vars_["PATH"] = "/nonexistent:" + bin_dir_.string(); }

  // A systemctl on PATH that records its arguments, writes one line to each output and exits with
  // `reload_status` for daemon-reload and `enable_status` for enable.
  void fakeSystemctl(int reload_status, int enable_status) {
    // The verb is $2, as the command passes --user first. Appending keeps the calls of one run in
    // order.
    testutil::WriteAll(bin_dir_ / "systemctl",
                       "#!/bin/sh\n"
                       "echo \"$*\" >> '" + calls_.string() + "'\n"
                       "echo \"out $2\"\n"
                       "echo \"err $2\" >&2\n"
                       "case \"$2\" in\n"
                       "  daemon-reload) exit " + std::to_string(reload_status) + ";;\n"
                       "  enable) exit " + std::to_string(enable_status) + ";;\n"
                       "esac\n",
                       0755);
  }

  std::string unitPath() const { return (dir_.path() / ".config/systemd/user/mervok.service").string(); }
};

// The mask can only be read by setting it, so it is 0 for a moment, for the whole process.
mode_t umaskNow() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// Follows links to the end, as the command does with realpath, so that both give the same text.
std::string selfPath() {
  std::error_code ec;
  return fs::canonical(fs::read_symlink("/proc/self/exe"), ec).string();
}

TEST_F(InstallTest, PrintWritesOnlyTheUnitForTheResolvedProgram) {
  // A link to this test program: the unit must name the program it points at.
  fs::create_directories(dir_.path() / "links");
  fs::create_symlink("/proc/self/exe", dir_.path() / "links" / "self");
  struct Case {
    std::vector<std::string> args;
    std::string bin;
  };
  // --print wins over --now. The extra argument "ignored" is accepted, because install does not
  // look at what is left after the flags.
  const Case cases[] = {
      {{"daemon", "install", "--print"}, selfPath()},
      {{"daemon", "install", "--print", "--now"}, selfPath()},
      {{"daemon", "install", "--print", "--bin", "/opt/my tools/mervok", "ignored"}, "/opt/my tools/mervok"},
      {{"daemon", "install", "--bin=/usr/bin/mervok", "--print"}, "/usr/bin/mervok"},
  };
  fakeSystemctl(0, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(dispatch(c.args), 0);
    EXPECT_EQ(out_.str(), systemd::Unit(c.bin));
    EXPECT_EQ(err_.str(), "");
  }
  // --print returns before the directories are made, so not even .config exists.
  EXPECT_FALSE(fs::exists(dir_.path() / ".config"));
  EXPECT_FALSE(fs::exists(calls_));
}

// The path is checked before --print is acted on, so both forms are refused. "~/bin/mervok" counts
// as relative, since nothing expands the tilde.
TEST_F(InstallTest, RefusesARelativeProgramPath) {
  for (const std::string bin : {"relative/path", "mervok", "./mervok", "~/bin/mervok"}) {
    SCOPED_TRACE(bin);
    for (const bool print : {false, true}) {
      std::vector<std::string> args = {"daemon", "install", "--bin", bin};
      if (print) args.push_back("--print");
      EXPECT_EQ(dispatch(args), 2);
      EXPECT_EQ(out_.str(), "");
      EXPECT_EQ(err_.str(), "mervok daemon: --bin must be an absolute path\n\n" + helpOf("daemon"));
    }
  }
  EXPECT_FALSE(fs::exists(dir_.path() / ".config"));
}

TEST_F(InstallTest, WritesTheUnitWhereTheUserManagerLooksAndReplacesIt) {
  struct Case {
    std::string xdg;   // XDG_CONFIG_HOME; "" unset
    std::string want;  // the unit's path
  };
  // A relative XDG_CONFIG_HOME is treated as if it were unset, so the unit goes below HOME.
  const Case cases[] = {
      {"", unitPath()},
      {(dir_.path() / "xdg").string(), (dir_.path() / "xdg/systemd/user/mervok.service").string()},
      {"relative", unitPath()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdg);
    vars_["XDG_CONFIG_HOME"] = c.xdg;
    for (const std::string bin : {"/opt/a/mervok", "/opt/b c/mervok"}) {  // the second run replaces the first
      ASSERT_EQ(dispatch({"daemon", "install", "--bin", bin}), 0) << err_.str();
      EXPECT_EQ(out_.str(), "Wrote " + c.want +
                                "\nStart it: systemctl --user daemon-reload && systemctl --user enable --now "
                                "mervok.service\n");
      EXPECT_EQ(err_.str(), "");
      EXPECT_EQ(testutil::ReadAll(c.want), systemd::Unit(bin));
      EXPECT_EQ(testutil::Mode(c.want), 0644);
      // The unit is put in place by a rename; no temporary file may stay beside it.
      EXPECT_EQ(testutil::Names(fs::path(c.want).parent_path()), std::vector<std::string>{"mervok.service"});
    }
    // The directory's mode depends on the umask, for example 0700 under 077, while the unit must
    // have exactly 0644.
    EXPECT_EQ(testutil::Mode(fs::path(c.want).parent_path()), 0755 & ~umaskNow());
  }
  EXPECT_FALSE(fs::exists(calls_));
}

// Three failures at successive steps: finding the unit's path, making its directory, and renaming
// the finished file into place. Each exits with 1.
TEST_F(InstallTest, ReportsWhatCannotBeWritten) {
  vars_.erase("HOME");
  EXPECT_EQ(dispatch({"daemon", "install", "--bin", "/usr/bin/mervok"}), 1);
  EXPECT_EQ(err_.str(), "mervok daemon: $HOME is not defined\n");

  // A file where the directory must go.
  testutil::WriteAll(dir_.path() / "blocker", "x");
  vars_["XDG_CONFIG_HOME"] = (dir_.path() / "blocker").string();
  EXPECT_EQ(dispatch({"daemon", "install", "--bin", "/usr/bin/mervok"}), 1);
  // Only the start and the end are compared, which leaves open at which directory below the
  // blocker mkdir gave up.
  EXPECT_TRUE(err_.str().starts_with("mervok daemon: mkdir " + (dir_.path() / "blocker").string()))
      << err_.str();
  EXPECT_TRUE(err_.str().ends_with(": Not a directory\n")) << err_.str();
  EXPECT_EQ(out_.str(), "");

  // A directory where the unit must go is left as it is.
  vars_["XDG_CONFIG_HOME"] = (dir_.path() / "xdg").string();
  const auto unit = dir_.path() / "xdg/systemd/user/mervok.service";
  // The inner directory shows afterwards that the one in the unit's place was neither replaced nor
  // emptied.
  fs::create_directories(unit / "keep");
  EXPECT_EQ(dispatch({"daemon", "install", "--bin", "/usr/bin/mervok"}), 1);
  EXPECT_TRUE(err_.str().starts_with("mervok daemon: rename ")) << err_.str();
  EXPECT_EQ(testutil::Names(unit), std::vector<std::string>{"keep"});
  // The temporary file must be gone after the failed rename as well.
  EXPECT_EQ(testutil::Names(unit.parent_path()), std::vector<std::string>{"mervok.service"});
}

TEST_F(InstallTest, NowReloadsTheManagerAndStartsTheUnit) {
  struct Case {
    int reload, enable;
    std::string calls, err;  // err: the message after "mervok daemon: ", "" for success
  };
  // A failed reload ends the command, so the second case records no enable call. The status in the
  // message is the script's own exit code.
  const Case cases[] = {
      {0, 0, "--user daemon-reload\n--user enable --now mervok.service\n", ""},
      {1, 0, "--user daemon-reload\n", "systemctl [--user daemon-reload]: exit status 1"},
      {0, 3, "--user daemon-reload\n--user enable --now mervok.service\n",
       "systemctl [--user enable --now mervok.service]: exit status 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.calls + c.err);
    // The script appends, so the calls of the previous case would otherwise be counted again.
    fs::remove(calls_);
    fakeSystemctl(c.reload, c.enable);
    const int code = dispatch({"daemon", "install", "--now"});
    EXPECT_EQ(testutil::ReadAll(calls_), c.calls);
    EXPECT_EQ(testutil::ReadAll(unitPath()), systemd::Unit(selfPath()));  // written whatever systemctl does
    if (c.err.empty()) {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(out_.str(), "Wrote " + unitPath() + "\nStarted mervok.service. Check it: mervok status\n");
      EXPECT_EQ(err_.str(), "");
    } else {
      EXPECT_EQ(code, 1);
      // "Wrote" is printed before systemctl runs and stays true when it fails; "Started" needs
      // both calls to succeed.
      EXPECT_EQ(out_.str(), "Wrote " + unitPath() + "\n");
      EXPECT_EQ(err_.str(), "mervok daemon: " + c.err + "\n");
    }
  }
  // systemctl's own output went to the command's descriptors.
  EXPECT_EQ(testutil::ReadAll(dir_.path() / "child.out"),
            "out daemon-reload\nout enable\nout daemon-reload\nout daemon-reload\nout enable\n");
  // These files collect the output of all three cases: two calls, then one, then two make five
  // lines.
  EXPECT_EQ(testutil::ReadAll(dir_.path() / "child.err"),
            "err daemon-reload\nerr enable\nerr daemon-reload\nerr daemon-reload\nerr enable\n");
}

// The lookup fails before a process is started, and the error still names the arguments of the
// first call. The unit stays written, so it can be started by hand later.
TEST_F(InstallTest, NowWithoutSystemctlFailsAfterWriting) {
  vars_["PATH"] = "/nonexistent";
  EXPECT_EQ(dispatch({"daemon", "install", "--now", "--bin", "/usr/bin/mervok"}), 1);
  EXPECT_EQ(out_.str(), "Wrote " + unitPath() + "\n");
  EXPECT_EQ(err_.str(),
            "mervok daemon: systemctl [--user daemon-reload]: exec: \"systemctl\": executable file not found in "
            "$PATH\n");
  EXPECT_EQ(testutil::ReadAll(unitPath()), systemd::Unit("/usr/bin/mervok"));
}

TEST_F(InstallTest, AStopRequestEndsAHangingSystemctl) {
  int pipe_fds[2];
  // With O_CLOEXEC the child keeps only the copy that is made its standard output, not the two
  // pipe ends themselves.
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  env_.StdoutFD = pipe_fds[1];
  // exec puts sleep in the shell's place under the same process id, so the kill hits sleep itself
  // and leaves nothing running for the 600 seconds.
  testutil::WriteAll(bin_dir_ / "systemctl", "#!/bin/sh\necho started\nexec sleep 600\n", 0755);
  std::stop_source stop;
  // Waiting for the script's first output makes sure the stop comes after the start. An earlier
  // stop would end in "context canceled" without a child.
  std::jthread stopper([&] {
    char buf[16];
    (void)!::read(pipe_fds[0], buf, sizeof buf);  // the fake has started
    stop.request_stop();
  });
  // Blocks until the child has ended, so it returns early only because the stop request kills it.
  EXPECT_EQ(dispatch({"daemon", "install", "--now"}, stop.get_token()), 1);
  EXPECT_EQ(err_.str(), "mervok daemon: systemctl [--user daemon-reload]: signal: killed\n");
  ::close(pipe_fds[1]);  // also ends the stopper's read if the fake never started
  // Joined before the read end is closed, so the descriptor is not closed while the thread may
  // still read from it.
  stopper.join();
  ::close(pipe_fds[0]);
}

}  // namespace
}  // namespace mervok::cli
