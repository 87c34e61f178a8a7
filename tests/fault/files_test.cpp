// Local files that are not what they should be, against the built daemon: a config.json that is a FIFO, a
// link to a device or too large stops `mervok daemon` at once with a message naming it; a huge bundle.json
// is not read; a directory where the control socket goes is named as such.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "e2e/proc.h"

namespace mervok {
namespace {

namespace fs = std::filesystem;
using e2e::Args;
using e2e::binary;
using e2e::mervok;
using e2e::Proc;
using e2e::Ran;

// A home of its own whose outside services are all unreachable, so that the daemon starts and serves alone.
struct Home {
  testutil::TempDir dir;
  fs::path root = dir.path();
  fs::path config = root / ".config" / "mervok" / "config.json";
  fs::path bundle = root / ".local" / "state" / "mervok" / "bundle.json";
  fs::path runtime = root / "run" / "mervok";
  Args env = {"HOME=" + root.string(), "PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + (root / "run").string()};
  void writeConfig() {
    testutil::WriteAll(config, R"({"network":"example.test","endpoints":{"registrar":"none",)"
                               R"("spire_server":"127.0.0.1:1","spire_bundle":"https://127.0.0.1:1/",)"
                               R"("nats":"nats://127.0.0.1:1"}})");
  }
};

// The peak resident memory of a running process, in KiB, from /proc.
long peakKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(LocalFilesTest, AConfigThatIsNoRegularFileOrTooLargeStopsTheDaemonAtOnce) {
  ASSERT_NE(std::string(binary()), "") << "MERVOK_BINARY is not set";
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> make;
    std::string reason;
  };
  const Case cases[] = {
      // Opened for reading, a FIFO with no writer used to hold the daemon in open() for good.
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, " is not a regular file"},
      // Read to its end, /dev/zero used to take all memory.
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       " is not a regular file"},
      {"a directory", [](const fs::path& p) { fs::create_directory(p); }, " is not a regular file"},
      {"a sparse file of 1 GiB",
       [](const fs::path& p) {
         testutil::WriteAll(p, "{}");
         ASSERT_EQ(::truncate(p.c_str(), off_t{1} << 30), 0);
       },
       " is larger than 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Home h;
    fs::create_directories(h.config.parent_path());
    c.make(h.config);
    Proc d({"daemon"}, h.env);
    ASSERT_TRUE(d.started());
    const int code = d.Wait();  // a daemon that hangs is killed by the test's time limit
    EXPECT_EQ(code, 1);
    EXPECT_EQ(d.Stderr(), "mervok daemon: " + h.config.string() + c.reason + "\n");
    EXPECT_FALSE(fs::exists(h.runtime / "daemon.sock"));
  }
}

TEST(LocalFilesTest, AHugeCachedBundleIsNotRead) {
  ASSERT_NE(std::string(binary()), "") << "MERVOK_BINARY is not set";
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link to /dev/zero" : "a sparse file of 1 GiB");
    Home h;
    h.writeConfig();
    fs::create_directories(h.bundle.parent_path());
    if (link) {
      fs::create_symlink("/dev/zero", h.bundle);
    } else {
      testutil::WriteAll(h.bundle, "{}");
      ASSERT_EQ(::truncate(h.bundle.c_str(), off_t{1} << 30), 0);
    }
    Proc d({"daemon"}, h.env);
    ASSERT_TRUE(d.started());
    ASSERT_TRUE(d.WaitFor("msg=\"daemon listening\"")) << d.Stderr();
    const Ran status = mervok(h.dir, {"status"}, h.env);
    EXPECT_EQ(status.code, 0) << status.err << d.Stderr();
    // The daemon alone takes some tens of MiB; reading the bundle in would have taken a GiB.
    const long peak = peakKiB(d.Pid());
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, 256 * 1024) << "peak resident memory " << peak << " KiB";
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(), 0) << d.Stderr();
  }
}

TEST(LocalFilesTest, ADirectoryWhereTheSocketGoesIsNamed) {
  ASSERT_NE(std::string(binary()), "") << "MERVOK_BINARY is not set";
  Home h;
  h.writeConfig();
  fs::create_directories(h.runtime / "daemon.sock");
  const Ran ran = mervok(h.dir, {"daemon"}, h.env);
  EXPECT_EQ(ran.code, 1);
  const std::string sock = (h.runtime / "daemon.sock").string();
  EXPECT_EQ(ran.err, "mervok daemon: listen unix " + sock + ": is a directory, not a socket\n");
  EXPECT_TRUE(fs::is_directory(sock));
}

}  // namespace
}  // namespace mervok
