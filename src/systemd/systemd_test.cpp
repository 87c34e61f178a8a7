/*
 * Tests the unit text, the quoting and the path lookup in two ways. Tables compare exact strings,
 * with a map standing in for the environment. The last test writes real unit files to a temporary
 * directory and lets systemd-analyze judge them, so the quoting is also held against systemd's own
 * reading; it is skipped where that program is not installed.
 */
#include "systemd/systemd.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>
#include <sstream>

#include <gtest/gtest.h>

#include "testutil/testutil.h"
#include "version/version.h"

extern char** environ;

namespace mervok::systemd {
namespace {

// getline drops the newlines and yields no empty last element, so "a\n" and "a" both give one
// line. The caller has to check the final newline itself.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(UnitTest, HasTheTwentyOneLinesWithTheQuotedProgram) {
  const std::string unit = Unit("/home/u/my tools/mervok");
  ASSERT_TRUE(unit.ends_with("\n"));
  const std::vector<std::string> want = {
      "# Written by `mervok daemon install`. Re-run it after moving the binary.",
      "[Unit]",
      "Description=mervok daemon: SVID renewal, NATS, local sessions",
      "Documentation=" + std::string(version::DaemonDocsURL()),
      "After=network-online.target",
      "Wants=network-online.target",
      "",
      "[Service]",
      "Type=simple",
      "ExecStart=\"/home/u/my tools/mervok\" daemon",
      "Restart=on-failure",
      "RestartSec=5s",
      "LimitNOFILE=8192",
      "UMask=0077",
      "NoNewPrivileges=yes",
      "LockPersonality=yes",
      "RestrictRealtime=yes",
      "RestrictSUIDSGID=yes",
      "SystemCallArchitectures=native",
      "",
      "[Install]",
      "WantedBy=default.target",
  };
  EXPECT_EQ(lines(unit), want);
  EXPECT_EQ(unit.find("\n\n\n"), std::string::npos);
  EXPECT_FALSE(unit.ends_with("\n\n"));
}

TEST(QuoteTest, EscapesSpecifiersVariablesAndQuotesOnlyWhenNeeded) {
  struct Case {
    std::string in, want;
  };
  // Each percent sign is doubled on its own, so the three in `/opt/%h$x%%` become six. The tab
  // forces quotes but stays a literal tab inside them. The bytes of "ï" lie above 0x7f and count
  // as no control character, so that path stays unquoted, as does the empty string.
  const Case cases[] = {
      {"/usr/local/bin/mervok", "/usr/local/bin/mervok"},
      {"/opt/50%/mervok", "/opt/50%%/mervok"},
      {"/opt/$HOME/mervok", "/opt/$HOME/mervok"},
      {"/opt/%h$x%%", "/opt/%%h$x%%%%"},
      {"/home/u/my tools/mervok", "\"/home/u/my tools/mervok\""},
      {"/a\tb", "\"/a\tb\""},
      {"/a\"b", "\"/a\\\"b\""},
      {"/a\\b", "\"/a\\\\b\""},
      {"/my \"q\" \\ 50% $v", "\"/my \\\"q\\\" \\\\ 50%% $v\""},
      // A line break would end the ExecStart= line and begin a directive of its own.
      {"/a\nExecStartPre=/bin/evil", "\"/a\\x0aExecStartPre=/bin/evil\""},
      {"/a\rb\x7f", "\"/a\\x0db\\x7f\""},
      {"/naïve/mervok", "/naïve/mervok"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quote(c.in), c.want);
  }
}

TEST(UnitPathTest, PrefersAnAbsoluteXdgConfigHomeOverHome) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;  // "" when it must fail
  };
  // A relative XDG_CONFIG_HOME is treated like an empty one: with HOME set the path falls back to
  // it, without HOME the lookup fails. Trailing slashes must not show up doubled in the result.
  const Case cases[] = {
      {{{"XDG_CONFIG_HOME", "/cfg"}, {"HOME", "/home/u"}}, "/cfg/systemd/user/mervok.service"},
      {{{"XDG_CONFIG_HOME", "/cfg/"}}, "/cfg/systemd/user/mervok.service"},
      {{{"HOME", "/home/u"}}, "/home/u/.config/systemd/user/mervok.service"},
      {{{"XDG_CONFIG_HOME", "relative/cfg"}, {"HOME", "/home/u"}}, "/home/u/.config/systemd/user/mervok.service"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u/"}}, "/home/u/.config/systemd/user/mervok.service"},
      {{{"XDG_CONFIG_HOME", "relative"}}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.env));
    // A name missing from the map reads as "", which is how Getenv reports an unset variable.
    auto got = UnitPath([&](std::string_view name) {
      const auto it = c.env.find(std::string(name));
      return it == c.env.end() ? std::string() : it->second;
    });
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "$HOME is not defined");
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// systemd's own parser reads the unit: the program path it finds must be the one we quoted, and it must exist.
TEST(UnitTest, SystemdReadsTheQuotedPathBack) {
  const char* analyze = "/usr/bin/systemd-analyze";
  if (::access(analyze, X_OK) != 0) GTEST_SKIP() << "no systemd-analyze";
  testutil::TempDir dir;
  // The directory name holds a blank, a percent sign and two variable forms. If systemd expanded
  // or split any of them, the path it reads would no longer name the file written below.
  const auto tools = dir.path() / "my 50% ${HOME} $x tools";
  const auto bin = tools / "mervok";
  // The file must exist and be executable for the verification to pass; its content is never run.
  testutil::WriteAll(bin, "#!/bin/sh\n", 0755);
  const auto unit_dir = dir.path() / "units";
  testutil::WriteAll(unit_dir / "mervok.service", Unit(bin.string()));
  std::filesystem::create_directories(dir.path() / "run");

  struct Check {
    std::string unit_path;
    int want_status;
  };
  // The real unit passes; one whose program is missing fails, so a pass is not a mere formality.
  testutil::WriteAll(dir.path() / "missing" / "mervok.service", Unit((tools / "absent").string()));
  const Check checks[] = {{(unit_dir / "mervok.service").string(), 0},
                          {(dir.path() / "missing" / "mervok.service").string(), 1}};
  for (const auto& check : checks) {
    SCOPED_TRACE(check.unit_path);
    // These strings need names because envp keeps only their c_str() pointers, which must stay
    // valid until the spawn.
    const std::string runtime = "XDG_RUNTIME_DIR=" + (dir.path() / "run").string();
    const std::string home = "HOME=" + dir.path().string();
    const char* argv[] = {analyze, "--user", "verify", check.unit_path.c_str(), nullptr};
    // This list replaces the whole environment of the child, so the settings of the user who runs
    // the tests do not reach systemd-analyze.
    const char* envp[] = {runtime.c_str(), home.c_str(), "PATH=/usr/bin:/bin", "SYSTEMD_LOG_LEVEL=err", nullptr};
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    const auto log = dir.path() / "analyze.log";
    // The actions run in the order they are added: descriptor 1 is opened on the log first, then 2
    // is made a copy of it. O_TRUNC starts the log anew for each check, so a failure prints only
    // its own output.
    posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    pid_t pid = 0;
    // posix_spawn returns the error number itself, hence the comparison with 0.
    ASSERT_EQ(posix_spawn(&pid, analyze, &files, nullptr, const_cast<char* const*>(argv),
                          const_cast<char* const*>(envp)),
              0);
    posix_spawn_file_actions_destroy(&files);
    int status = 0;
    // A signal can interrupt the wait before the child has ended; only that case is tried again.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The exit status below has a meaning only if the child ended by itself and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), check.want_status) << testutil::ReadAll(log);
  }
}

}  // namespace
}  // namespace mervok::systemd
