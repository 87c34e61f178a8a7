// The built program, run as a user runs it: streams, texts and exit statuses.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "cli/cli.h"
#include "testutil/testutil.h"
#include "version/version.h"

namespace mervok::cli {
namespace {

using Args = std::vector<std::string>;

// The code stays -1 when the program was never started, which no real exit status or signal gives.
struct Ran {
  std::string out, err;
  int code = -1;
};

struct BinaryTest : ::testing::Test {
  testutil::TempDir dir_;
  // Built from dir_, so dir_ must stay declared before it. This is the child's whole environment;
  // nothing of the test runner's own settings reaches it.
  Args env_{"HOME=" + dir_.path().string(), "PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + (dir_.path() / "run").string()};

  // Runs the program to its end and gives back both streams and the status. Passing `env` replaces
  // env_ entirely rather than adding to it.
  Ran mervok(const Args& args, const Args* env = nullptr) {
    const char* bin = std::getenv("MERVOK_BINARY");
    Ran ran;
    if (bin == nullptr) {
      ADD_FAILURE() << "MERVOK_BINARY is not set";
      return ran;
    }
    const auto out = dir_.path() / "stdout";
    const auto err = dir_.path() / "stderr";
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    // Standard input is at its end from the start, so a command that reads it cannot wait for a
    // terminal.
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    // Truncating matters because runs in one test share these two files; a shorter output would
    // otherwise keep the tail of the last one.
    posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The pointers lead into the strings of `args`, which must live until the spawn returns. Both
    // arrays need a closing null.
    std::vector<char*> argv{const_cast<char*>(bin)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env ? *env : env_) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, bin, &files, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&files);
    // posix_spawn returns the error number itself, so rc is reported instead of errno.
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << bin << ": " << rc;
      return ran;
    }
    int status = 0;
    // A signal can interrupt the wait; trying again keeps `status` from being read before the
    // child has ended.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by signal becomes 128 plus its number, as shells report it: signal 11 gives 139.
    ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ran.out = testutil::ReadAll(out);
    ran.err = testutil::ReadAll(err);
    return ran;
  }
};

std::string top() {
  std::ostringstream w;
  printTop(w);
  return w.str();
}

// `name` must be a known command, since the result of find is dereferenced unchecked.
std::string helpOf(const std::string& name) {
  std::ostringstream w;
  printHelp(w, *find(name));
  return w.str();
}

// Expected texts come from the same print functions linked into the test, so rewording the help
// needs no change here. What is pinned is the stream and status: "help run" writes to stdout,
// "status --help" to stderr, both with 0, and usage errors give 2.
TEST_F(BinaryTest, CommandLinesGiveTheirTextsOnTheRightStreams) {
  struct Case {
    Args args;
    std::string out, err;
    int code;
  };
  const Case cases[] = {
      {{}, "", top(), 2},
      {{"help"}, top(), "", 0},
      {{"help", "run"}, helpOf("run"), "", 0},
      {{"help", "claude"}, "", "mervok: no command \"claude\"\n", 2},
      {{"frob"}, "", "mervok: unknown command \"frob\"\n\n" + top(), 2},
      {{"status", "--bogus"}, "", "flag provided but not defined: -bogus\n" + helpOf("status"), 2},
      {{"status", "--help"}, "", helpOf("status"), 0},
      {{"-v", "extra"}, version::Get().String() + "\n", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Ran ran = mervok(c.args);
    EXPECT_EQ(ran.code, c.code);
    EXPECT_EQ(ran.out, c.out);
    EXPECT_EQ(ran.err, c.err);
  }
}

TEST_F(BinaryTest, VersionJSONIsTheBuildRecord) {
  const Ran ran = mervok({"version", "--json"});
  EXPECT_EQ(ran.code, 0);
  EXPECT_EQ(ran.err, "");
  // Holds only while the test and the program are built with the same version data.
  EXPECT_EQ(ran.out, json::MarshalIndent(version::Get().ToJSON()) + "\n");
}

TEST_F(BinaryTest, BadConfigurationNamesTheFile) {
  // env_ sets no XDG_CONFIG_HOME, so the configuration is looked for under HOME.
  const auto file = dir_.path() / ".config" / "mervok" / "config.json";
  testutil::WriteAll(file, "{\"machine\": [1]}", 0600);
  const Ran ran = mervok({"whoami"});
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err,
            "mervok whoami: " + file.string() + ": json: cannot unmarshal array into machine of type string\n");
}

TEST_F(BinaryTest, NoHomeEndsBeforeAnyCommand) {
  // Only HOME is left out; the XDG directories are set, and even "version", which needs no
  // configuration to print, must end with 1.
  const Args env{"PATH=/usr/bin:/bin", "XDG_CONFIG_HOME=/c", "XDG_STATE_HOME=/s", "XDG_RUNTIME_DIR=/r"};
  const Ran ran = mervok({"version"}, &env);
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, "mervok: $HOME is not defined\n");
}

}  // namespace
}  // namespace mervok::cli
