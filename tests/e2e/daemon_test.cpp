// The built program as a user runs it: `mervok daemon` against the SPIRE and registrar stand-ins and a real
// nats-server, watched with `mervok status`, and stopped by SIGTERM.
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/daemon.h"
#include "daemon/world_test.h"
#include "e2e/proc.h"
#include "ipc/ipc.h"
#include "json/json.h"
#include "standin/grpc_tsan.h"

namespace mervok {
namespace {

namespace fs = std::filesystem;
using e2e::Args;
using e2e::binary;
using e2e::mervok;
using e2e::Proc;
using e2e::Ran;
using e2e::spawnMervok;
using e2e::waitExit;

TEST(DaemonBinaryTest, ServesStatusUntilSIGTERMAndThenIsGone) {
  ASSERT_NE(std::string(binary()), "") << "MERVOK_BINARY is not set";
  auto made = daemon::World::Make();
  ASSERT_TRUE(made) << made.error().message();
  daemon::World& w = **made;
  testutil::WriteAll(w.paths.ConfigFile(), w.ConfigJSON());
  const fs::path root = w.dir.path();
  const Args env = e2e::HomeEnv(root);

  Proc d({"daemon"}, env);
  ASSERT_TRUE(d.started());
  ASSERT_TRUE(d.WaitFor("msg=\"nats connected\"")) << d.Stderr();

  const Ran text = mervok(w.dir, {"status"}, env);
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.err, "");
  const std::vector<std::string> want_lines = {"\nnetwork:   example.test, tenant acme\n", "\nmachine:   m1 (account acme, person p1), certificate until ",
        "\nagent:     " + w.bed.AgentID() + " until ", "\nidentity:  " + w.cli_id + "\n",
        "\n  svid     " + w.cli_id + " until ", "\nsynced:    ", "\nnats:      " + w.nats->URL() + " connected\n",
        "\nregistrar: " + w.registrar->URL() + ", /cli entry until ", "\nsessions:  0\n"};
  for (const auto& line : want_lines) {
    EXPECT_NE(text.out.find(line), std::string::npos) << line << "\nin:\n" << text.out;
  }
  EXPECT_TRUE(text.out.starts_with("daemon:    running, pid ")) << text.out;
  EXPECT_EQ(text.out.find("error:"), std::string::npos) << text.out;

  const Ran json = mervok(w.dir, {"status", "--json"}, env);
  ASSERT_EQ(json.code, 0) << json.err;
  auto doc = json::Parse(json.out);
  ASSERT_TRUE(doc) << json.out;
  auto status = ipc::StatusFromJSON(*doc);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->DaemonID, w.cli_id);
  EXPECT_TRUE(status->NATS.Connected);
  EXPECT_FALSE(status->Registrar.Expires.IsZero());
  EXPECT_EQ(json::Marshal(ipc::ToJSON(*status)), json::Marshal(*doc));  // nothing but the record's members

  // Without the SPIRE server the daemon still answers, and shows the sync failure once there is one.
  w.bed.Server->Stop();
  ASSERT_EQ(mervok(w.dir, {"status"}, env).code, 0);
  ASSERT_TRUE(ipc::Call(w.paths.DaemonSocket(), "reload"));
  ASSERT_TRUE(d.WaitFor("msg=\"identity sync failed\"")) << d.Stderr();
  const Ran failing = mervok(w.dir, {"status"}, env);
  ASSERT_EQ(failing.code, 0) << failing.err;
  EXPECT_NE(failing.out.find("\nerror:     "), std::string::npos) << failing.out;

  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0) << d.Stderr();
  EXPECT_FALSE(fs::exists(w.paths.DaemonSocket()));
  // Standard error holds log records only.
  std::istringstream lines(d.Stderr());
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(line.starts_with("time=")) << line;

  const Ran gone = mervok(w.dir, {"status"}, env);
  EXPECT_EQ(gone.code, 3);
  EXPECT_EQ(gone.out, "daemon: not running (mervok daemon install --now)\n");
  EXPECT_EQ(gone.err, "");
}

TEST(DaemonBinaryTest, ABadTenantStopsTheDaemonBeforeAnySocket) {
  ASSERT_NE(std::string(binary()), "") << "MERVOK_BINARY is not set";
  testutil::TempDir dir;
  const fs::path root = dir.path();
  testutil::WriteAll(root / ".config" / "mervok" / "config.json", R"({"tenant":"Acme"})");
  const Args env = {"HOME=" + root.string(), "PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + (root / "run").string()};
  const Ran ran = mervok(dir, {"daemon"}, env);
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, "mervok daemon: config: tenant \"Acme\": lower-case letters, digits and dashes, at most 63\n");
  EXPECT_FALSE(fs::exists(root / "run"));
}

// A home of its own with the runtime directory in its temporary directory (no XDG_RUNTIME_DIR) and every
// outside service switched off or unreachable, so that the daemon starts and serves the socket alone.
struct TmpRuntime {
  testutil::TempDir dir;
  fs::path root = dir.path();
  fs::path runtime = root / "tmp" / ("mervok-" + std::to_string(::getuid()));
  std::string socket = (runtime / "daemon.sock").string();
  Args env = {"HOME=" + root.string(), "PATH=/usr/bin:/bin", "TMPDIR=" + (root / "tmp").string()};
  explicit TmpRuntime(const std::string& registrar = "none", const std::string& nats = "nats://127.0.0.1:1") {
    ::chmod(root.c_str(), 0755);  // so that another user's process can reach the runtime directory
    fs::create_directories(root / "tmp");
    ::chmod((root / "tmp").c_str(), 01777);
    testutil::WriteAll(root / ".config" / "mervok" / "config.json",
                       R"({"network":"example.test","endpoints":{"registrar":")" + registrar +
                           R"(","spire_server":"127.0.0.1:1","spire_bundle":"https://127.0.0.1:1/","nats":")" +
                           nats + R"("}})");
  }
};

// Runs `body` in a child process under the user id `uid`; its result is the child's exit status.
int asUser(uid_t uid, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(100);
    ::_exit(body());
  }
  return pid < 0 ? -1 : waitExit(pid);
}

sockaddr_un unixAddr(const std::string& path) {
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
  return addr;
}

// A runtime directory that another user made first, or a link in its place, stops the daemon before it
// changes anything there.
TEST(DaemonBinaryTest, ARuntimeDirectoryThatIsNotTheUsersOwnIsRefused) {
  ASSERT_NE(std::string(binary()), "") << "MERVOK_BINARY is not set";
  {
    TmpRuntime t;
    const fs::path own = t.root / "own";
    testutil::WriteAll(own / "keep", "x", 0644);
    ::chmod(own.c_str(), 0755);
    fs::create_directory_symlink(own, t.runtime);
    const Ran ran = mervok(t.dir, {"daemon"}, t.env);
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.err, "mervok daemon: " + t.runtime.string() + ": a symbolic link, not a directory\n");
    EXPECT_EQ(testutil::Mode(own), 0755);
    EXPECT_EQ(testutil::Names(own), std::vector<std::string>{"keep"});
  }
  if (::geteuid() != 0) GTEST_SKIP() << "a directory of another user needs root";
  TmpRuntime t;
  fs::create_directory(t.runtime);
  ::chmod(t.runtime.c_str(), 0777);
  ASSERT_EQ(::chown(t.runtime.c_str(), 65534, 65534), 0);
  const Ran ran = mervok(t.dir, {"daemon"}, t.env);
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.err, "mervok daemon: " + t.runtime.string() + ": owned by uid 65534, not by this user (uid 0)\n");
  EXPECT_EQ(testutil::Mode(t.runtime), 0777);
  EXPECT_FALSE(fs::exists(t.socket));
}

// A fake daemon of another user in the runtime directory gets no request from status or wait.
TEST(DaemonBinaryTest, CommandsTalkOnlyToADaemonOfTheirOwnUser) {
  ASSERT_NE(std::string(binary()), "") << "MERVOK_BINARY is not set";
  if (::geteuid() != 0) GTEST_SKIP() << "a listener of another user needs root";
  TmpRuntime t;
  int ready[2], hold[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t fake = ::fork();
  if (fake == 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    ::mkdir(t.runtime.c_str(), 0777);
    ::chmod(t.runtime.c_str(), 0777);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un addr = unixAddr(t.socket);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) ::_exit(101);
    ::chmod(t.socket.c_str(), 0666);
    ::close(ready[1]);
    char c;
    (void)::read(hold[0], &c, 1);  // until the test is done
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 0);
  ::close(ready[0]);

  const std::string refusal = "daemon socket " + t.socket + " is served by uid 65534, not by this user (uid 0)\n";
  const Ran status = mervok(t.dir, {"status"}, t.env);
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(status.err, "mervok status: " + refusal);
  const Ran wait = mervok(t.dir, {"wait", "--subject", "x", "--timeout", "1s"}, t.env);
  EXPECT_EQ(wait.code, 1);
  EXPECT_NE(wait.err.find(refusal), std::string::npos) << wait.err;
  ::close(hold[1]);
  EXPECT_EQ(waitExit(fake), 0);
}

// Opened up to everyone, the daemon's socket still serves only the daemon's own user.
TEST(DaemonBinaryTest, TheDaemonAnswersNoOtherUser) {
  ASSERT_NE(std::string(binary()), "") << "MERVOK_BINARY is not set";
  if (::geteuid() != 0) GTEST_SKIP() << "a client of another user needs root";
  TmpRuntime t;
  Proc d({"daemon"}, t.env);
  ASSERT_TRUE(d.started());
  ASSERT_TRUE(d.WaitFor("msg=\"daemon listening\"")) << d.Stderr();
  ::chmod(t.runtime.c_str(), 0755);
  ::chmod(t.socket.c_str(), 0666);

  const int other = asUser(65534, [&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un addr = unixAddr(t.socket);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return 2;
    const char request[] = "{\"op\":\"status\"}\n";
    (void)::send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
    char buf[256];
    return ::read(fd, buf, sizeof buf) <= 0 ? 0 : 1;  // closed (or reset) without a byte
  });
  EXPECT_EQ(other, 0);
  EXPECT_TRUE(d.WaitFor("peer uid 65534 is not this user: refused")) << d.Stderr();
  EXPECT_EQ(mervok(t.dir, {"status"}, t.env).code, 0);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0) << d.Stderr();
}

// Passwords and tokens in the configured URLs are neither logged nor shown by status.
TEST(DaemonBinaryTest, SecretsInURLsAreMaskedInTheLogAndTheStatus) {
  ASSERT_NE(std::string(binary()), "") << "MERVOK_BINARY is not set";
  TmpRuntime t("https://bob:hunter2@127.0.0.1:1", "nats://alice:s3cret@127.0.0.1:nope");
  Proc d({"daemon"}, t.env);
  ASSERT_TRUE(d.started());
  ASSERT_TRUE(d.WaitFor("msg=\"daemon listening\"")) << d.Stderr();
  const Ran text = mervok(t.dir, {"status"}, t.env);
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_NE(text.out.find("\nnats:      nats://alice:xxxxx@127.0.0.1:nope disconnected\n"), std::string::npos)
      << text.out;
  const Ran json = mervok(t.dir, {"status", "--json"}, t.env);
  auto doc = json::Parse(json.out);
  ASSERT_TRUE(doc) << json.out;
  auto status = ipc::StatusFromJSON(*doc);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->NATS.URL, "nats://alice:xxxxx@127.0.0.1:nope");
  EXPECT_EQ(status->Registrar.URL, "https://bob:xxxxx@127.0.0.1:1");
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0) << d.Stderr();
  EXPECT_NE(d.Stderr().find("msg=\"nats disabled\" url=nats://alice:xxxxx@127.0.0.1:nope"), std::string::npos)
      << d.Stderr();
  for (const std::string secret : {"hunter2", "s3cret"}) {
    EXPECT_EQ(d.Stderr().find(secret), std::string::npos) << d.Stderr();
    EXPECT_EQ(text.out.find(secret), std::string::npos) << text.out;
    EXPECT_EQ(json.out.find(secret), std::string::npos) << json.out;
  }
}

// An error line leaves in one write(), so commands running at once never mix their lines. Standard error is a
// packet socket here, where every write() is one packet.
TEST(DaemonBinaryTest, AnErrorLineIsOneWrite) {
  ASSERT_NE(std::string(binary()), "") << "MERVOK_BINARY is not set";
  TmpRuntime t;
  int sp[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sp), 0);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&files, sp[1], 2);
  const pid_t pid = spawnMervok({"wait", "--subject", "x"}, t.env, &files);
  posix_spawn_file_actions_destroy(&files);
  ::close(sp[1]);
  ASSERT_GT(pid, 0);
  std::vector<std::string> packets;
  char buf[65536];
  for (ssize_t n; (n = ::recv(sp[0], buf, sizeof buf, 0)) > 0;) packets.emplace_back(buf, static_cast<size_t>(n));
  ::close(sp[0]);
  EXPECT_EQ(waitExit(pid), 1);
  ASSERT_EQ(packets.size(), 1u) << ::testing::PrintToString(packets);
  EXPECT_TRUE(packets[0].starts_with("mervok wait: ")) << packets[0];
  EXPECT_TRUE(packets[0].ends_with(")\n")) << packets[0];
}

// The soft limit of open descriptors a process runs under, from /proc.
std::string softNoFile(pid_t pid) {
  std::istringstream lines(testutil::ReadAll("/proc/" + std::to_string(pid) + "/limits"));
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream words(line.substr(std::strlen("Max open files")));
    std::string soft;
    words >> soft;
    return soft;
  }
  return "";
}

int dialRaw(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un addr = unixAddr(path);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What the daemon wrote on `fd` before it closed it.
std::string readToEnd(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// The daemon raises its soft descriptor limit to the hard one, and one connection over its cap gets a clear
// refusal while the others are served.
TEST(DaemonBinaryTest, DescriptorsAreRaisedAndConnectionsAreCapped) {
  ASSERT_NE(std::string(binary()), "") << "MERVOK_BINARY is not set";
  TmpRuntime t;
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_max < 4 * daemon::kMaxConnections) GTEST_SKIP() << "the hard descriptor limit is too low";
  rlimit low = mine;
  low.rlim_cur = 256;  // the daemon starts under a low soft limit
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  Proc d({"daemon"}, t.env);
  rlimit wide = mine;
  wide.rlim_cur = mine.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &wide), 0);
  ASSERT_TRUE(d.started());
  ASSERT_TRUE(d.WaitFor("msg=\"daemon listening\"")) << d.Stderr();
  EXPECT_EQ(softNoFile(d.Pid()), mine.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(mine.rlim_max));

  std::vector<int> idle;
  for (size_t i = 0; i < daemon::kMaxConnections; ++i) {
    const int fd = dialRaw(t.socket);
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  // The daemon accepts in order, so the one after the idle ones is over the cap.
  const int over = dialRaw(t.socket);
  ASSERT_GE(over, 0);
  const std::string refused = readToEnd(over);
  ::close(over);
  EXPECT_EQ(refused, "{\"ok\":false,\"error\":\"daemon: too many connections, try again later\"}\n");
  for (const int fd : idle) ::close(fd);
  EXPECT_TRUE(d.WaitFor("msg=\"request refused\" err=\"daemon: too many connections, try again later\"")) << d.Stderr();
  // Freed connections are served again.
  bool answered = false;
  for (int attempt = 0; !answered && attempt < 1000; ++attempt) answered = mervok(t.dir, {"status"}, t.env).code == 0;
  EXPECT_TRUE(answered);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
  ::setrlimit(RLIMIT_NOFILE, &mine);
}

}  // namespace
}  // namespace mervok
