/*
 * Checks how the three base directories are chosen from environment variables and how file names
 * are joined under them. The ResolvePaths tests pass a map through envOf in place of the process
 * environment, so nothing has to be set or restored and one case cannot affect the next. PathsTest
 * leaves the environment out and builds its Paths directly. Both rely on joined paths coming out
 * in cleaned form.
 */
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

#include "config/config.h"

namespace mervok::config {
namespace {

// The returned function owns the map, so it stays valid after the caller's copy is gone. A missing
// name gives "", the same answer ProcessGetenv gives for an unset variable.
Getenv envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    const auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(ResolvePathsTest, FollowsTheBaseDirectoryRules) {
  // ResolvePaths takes the uid from the system rather than from its getenv argument, so the
  // expected fallback has to be built from the real one.
  const std::string uid = std::to_string(::getuid());
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    Paths want;
  };
  // Each expected Paths lists Config, State and Runtime in that order.
  const Case cases[] = {
      {"home only",
       {{"HOME", "/home/u"}},
       {"/home/u/.config/mervok", "/home/u/.local/state/mervok", "/tmp/mervok-" + uid}},
      {"all absolute",
       {{"HOME", "/home/u"},
        {"XDG_RUNTIME_DIR", "/run/user/1000"},
        {"XDG_CONFIG_HOME", "/cfg"},
        {"XDG_STATE_HOME", "/st"}},
       {"/cfg/mervok", "/st/mervok", "/run/user/1000/mervok"}},
      {"relative XDG variables count as unset",
       {{"HOME", "/home/u"},
        {"XDG_RUNTIME_DIR", "relative/dir"},
        {"XDG_CONFIG_HOME", "cfg"},
        {"XDG_STATE_HOME", "./st"}},
       {"/home/u/.config/mervok", "/home/u/.local/state/mervok", "/tmp/mervok-" + uid}},
      {"trailing and duplicate slashes are cleaned",
       {{"HOME", "/home//u/"}, {"XDG_CONFIG_HOME", "/x/"}, {"XDG_STATE_HOME", "/s/./t//"}},
       {"/x/mervok", "/s/t/mervok", "/tmp/mervok-" + uid}},
      {"TMPDIR when there is no runtime directory",
       {{"HOME", "/h"}, {"TMPDIR", "/var/tmp/"}},
       {"/h/.config/mervok", "/h/.local/state/mervok", "/var/tmp/mervok-" + uid}},
      {"a relative TMPDIR is taken as it is",
       {{"HOME", "/h"}, {"TMPDIR", "rel/tmp"}, {"XDG_RUNTIME_DIR", "nope"}},
       {"/h/.config/mervok", "/h/.local/state/mervok", "rel/tmp/mervok-" + uid}},
      {"XDG_RUNTIME_DIR wins over TMPDIR",
       {{"HOME", "/h"}, {"TMPDIR", "/var/tmp"}, {"XDG_RUNTIME_DIR", "/run/user/7"}},
       {"/h/.config/mervok", "/h/.local/state/mervok", "/run/user/7/mervok"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ResolvePaths(envOf(c.env));
    // Stops the test here, because the checks below dereference the result.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Config, c.want.Config);
    EXPECT_EQ(got->State, c.want.State);
    EXPECT_EQ(got->Runtime, c.want.Runtime);
  }
}

TEST(ResolvePathsTest, NoHomeFailsWhateverElseIsSet) {
  const std::map<std::string, std::string> xdg = {
      {"XDG_RUNTIME_DIR", "/run/user/1"}, {"XDG_CONFIG_HOME", "/c"}, {"XDG_STATE_HOME", "/s"}};
  for (const bool set_empty : {false, true}) {
    SCOPED_TRACE(set_empty ? "HOME empty" : "HOME unset");
    // A fresh copy each round keeps the empty HOME of one round out of the other.
    auto env = xdg;
    if (set_empty) env["HOME"] = "";
    auto got = ResolvePaths(envOf(env));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "$HOME is not defined");
  }
}

TEST(PathsTest, NamesEveryFileUnderTheBaseDirectories) {
  // The untidy bases show that the join itself cleans: "/r/./" with the id "./x/" must give
  // /r/sessions/x, while the relative base in the last case stays relative.
  const Paths p{"/c/", "/s//", "/r/./"};
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {p.ConfigFile(), "/c/config.json"},
      {p.MachineDir(), "/c/machine"},
      {p.TokenFile("example.org"), "/c/tokens/example.org.json"},
      {p.BundleFile(), "/s/bundle.json"},
      {p.DaemonSocket(), "/r/daemon.sock"},
      {p.SessionsDir(), "/r/sessions"},
      {p.SessionDir("4f2a"), "/r/sessions/4f2a"},
      {p.SessionDir("./x/"), "/r/sessions/x"},
      {Paths{"rel//c", "", ""}.ConfigFile(), "rel/c/config.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
}  // namespace mervok::config
