/*
 * Starts openBrowser with PATH pointing at a shell script called xdg-open, or at an empty
 * directory, and checks what the child received or which error came back.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "cli/cli.h"
#include "testutil/testutil.h"

namespace mervok::cli {
namespace {

// Sets PATH for the life of the object.
class ScopedPath {
 public:
  // Copies the old value, since setenv may invalidate the pointer that getenv returned.
  explicit ScopedPath(const std::string& path) : saved_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", path.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

TEST(OpenBrowserTest, StartsXdgOpenWithTheURLAndNullStreams) {
  testutil::TempDir dir;
  // openBrowser does not wait for the program, so the report comes through a FIFO, where the
  // reader waits for it.
  const auto fifo = dir.path() / "report";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The stand-in reports its argument count, its argument and where its three standard streams go.
  testutil::WriteAll(dir.path() / "xdg-open",
                     "#!/bin/sh\n"
                     "in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1); err=$(readlink /proc/$$/fd/2)\n"
                     "printf '%s|%s|%s|%s|%s\\n' \"$#\" \"$1\" \"$in\" \"$out\" \"$err\" > " +
                         fifo.string() + "\n",
                     0755);
  {
    // The system directories stay on PATH for the script's readlink.
    ScopedPath path(dir.path().string() + ":/usr/bin:/bin");
    auto r = openBrowser("https://auth.example.org/authorize?a=1&b=two words");
    ASSERT_TRUE(r) << r.error().message();
  }
  std::ifstream report(fifo);  // blocks until the stand-in opens its end
  std::string line;
  std::getline(report, line);
  // A count of 1 with the space kept shows that no shell split the URL.
  EXPECT_EQ(line, "1|https://auth.example.org/authorize?a=1&b=two words|/dev/null|/dev/null|/dev/null");
}

// posix_spawnp returns ENOENT here, which openBrowser turns into this message.
TEST(OpenBrowserTest, FailsWhenXdgOpenIsNotOnThePath) {
  testutil::TempDir dir;
  ScopedPath path(dir.path().string());
  auto r = openBrowser("https://example.org/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "exec: \"xdg-open\": executable file not found in $PATH");
}

}  // namespace
}  // namespace mervok::cli
