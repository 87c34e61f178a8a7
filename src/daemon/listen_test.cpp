/*
 * Runs Listen and the listener it returns against real Unix sockets below a temporary directory.
 * The tests prepare what lies at the socket path, call Listen, then judge the result by file type,
 * mode and inode and by connecting with ipc::Dial. Between them they cover creation, refusal,
 * replacement and closing, including a Close that races an Accept on another thread.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/daemon.h"
#include "testutil/testutil.h"

namespace mervok::daemon {
namespace {

namespace fs = std::filesystem;

// The members initialise in declaration order, each path built from the one before. Nothing
// creates run_ here, so a test that needs the directory before Listen must make it.
struct ListenTest : ::testing::Test {
  testutil::TempDir dir_;
  fs::path run_ = dir_.path() / "run";
  std::string path_ = (run_ / "daemon.sock").string();
};

ino_t inode(const std::string& path) {
  struct stat st = {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// With lstat a link to a socket does not count, so a link left at the path cannot pass for a new
// socket.
bool isSocket(const std::string& path) {
  struct stat st = {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// A socket file with nobody listening on it, as a daemon that was killed leaves behind.
void staleSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // No terminator is copied; the zeroed addr supplies it, so path must be shorter than sun_path.
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ::close(fd);
}

TEST_F(ListenTest, MakesAPrivateSocketInAPrivateDirectoryAndRemovesItOnClose) {
  fs::create_directories(run_);
  // Starts wider than 0700 so that the mode check below proves Listen tightens a directory that
  // already exists.
  fs::permissions(run_, fs::perms(0755));
  auto l = Listen(path_);
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(testutil::Mode(run_), 0700);
  EXPECT_TRUE(isSocket(path_));
  EXPECT_EQ(testutil::Mode(path_), 0600);

  // The kernel queues the connection, so Dial can finish before Accept is called on this same
  // thread.
  auto client = ipc::Dial(path_);
  ASSERT_TRUE(client) << client.error().message();
  auto fd = (*l)->Accept();
  ASSERT_TRUE(fd) << fd.error().message();
  ::close(*fd);

  (*l)->Close();
  (*l)->Close();
  EXPECT_FALSE(fs::exists(path_));
  auto after = (*l)->Accept();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "accept: use of closed network connection");
}

TEST_F(ListenTest, MakesMissingParents) {
  const std::string deep = (dir_.path() / "a" / "b" / "daemon.sock").string();
  auto l = Listen(deep);
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(testutil::Mode(dir_.path() / "a" / "b"), 0700);
  EXPECT_TRUE(isSocket(deep));
}

TEST_F(ListenTest, ASecondListenerIsRefusedAndTheFirstKeepsItsSocket) {
  auto first = Listen(path_);
  ASSERT_TRUE(first) << first.error().message();
  // The path alone would look the same after a replacement; the inode tells whether the file is
  // still the first listener's.
  const ino_t ino = inode(path_);

  auto second = Listen(path_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "a daemon already listens on " + path_);
  EXPECT_TRUE(second.error().Is(ErrAlreadyListening));

  EXPECT_EQ(inode(path_), ino);
  auto client = ipc::Dial(path_);
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_TRUE((*first)->Accept());  // the probe's connection, then the client's
  EXPECT_TRUE((*first)->Accept());
}

TEST_F(ListenTest, ReplacesWhatNobodyAnswersOn) {
  fs::create_directories(run_);
  struct Case {
    std::string name;
    std::function<void()> leave;
  };
  const Case cases[] = {
      {"a socket of a daemon that died", [&] { staleSocket(path_); }},
      {"a regular file", [&] { testutil::WriteAll(path_, "junk"); }},
      {"a dangling link", [&] { fs::create_symlink(dir_.path() / "nowhere", path_); }},
  };
  // Each round needs path_ free again, as bind and create_symlink fail on an existing name. The
  // listener must therefore remove its socket when l goes out of scope.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.leave();
    auto l = Listen(path_);
    ASSERT_TRUE(l) << l.error().message();
    EXPECT_TRUE(isSocket(path_));
    EXPECT_EQ(testutil::Mode(path_), 0600);
    auto client = ipc::Dial(path_);
    EXPECT_TRUE(client) << client.error().message();
  }
}

TEST_F(ListenTest, CloseLeavesASuccessorsSocketAlone) {
  auto first = Listen(path_);
  ASSERT_TRUE(first);
  // Frees the name while first still holds its descriptor, so the second Listen finds nobody to
  // connect to and binds a new file.
  fs::remove(path_);
  auto second = Listen(path_);
  ASSERT_TRUE(second) << second.error().message();
  (*first)->Close();
  EXPECT_TRUE(isSocket(path_));
  EXPECT_TRUE(ipc::Dial(path_));
}

TEST_F(ListenTest, CloseEndsAnAcceptInProgress) {
  auto l = Listen(path_);
  ASSERT_TRUE(l);
  // Starts as a different error, so the message check also fails if the thread never stores a
  // result.
  base::Result<int> got = base::Error("not yet");
  std::thread accepting([&] { got = (*l)->Accept(); });
  // Whether Close comes before or during the accept, the accept ends with the closed-listener failure.
  (*l)->Close();
  // The join must come before got is read, since the other thread writes it without a lock.
  accepting.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "accept: use of closed network connection");
}

TEST_F(ListenTest, ReportsWhatCannotBeMade) {
  testutil::WriteAll(dir_.path() / "file", "x");
  auto blocked = Listen((dir_.path() / "file" / "daemon.sock").string());
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Is(std::errc::not_a_directory)) << blocked.error().message();

  // The 120 characters exceed the 108 bytes of sun_path on Linux however short the temporary
  // directory is, yet stay within the usual 255-byte limit for a file name.
  const std::string long_path = (dir_.path() / std::string(120, 'x')).string();
  auto too_long = Listen(long_path);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "listen unix " + long_path + ": bind: File name too long");

  for (const auto* inside : {"", "inside"}) {  // a directory, empty or not, is named and left alone
    SCOPED_TRACE(inside);
    fs::create_directories(run_ / "daemon.sock" / inside);
    auto dir = Listen(path_);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().message(), "listen unix " + path_ + ": is a directory, not a socket");
    EXPECT_TRUE(fs::is_directory(run_ / "daemon.sock" / inside));
  }
}

}  // namespace
}  // namespace mervok::daemon
