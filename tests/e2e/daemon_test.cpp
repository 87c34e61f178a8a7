// The built program as a user runs it: `mervok daemon` against the SPIRE and registrar stand-ins and a real
// nats-server, watched with `mervok status`, and stopped by SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/world_test.h"
#include "ipc/ipc.h"
#include "json/json.h"
#include "standin/grpc_tsan.h"

namespace mervok {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Args = std::vector<std::string>;

const char* binary() {
  const char* bin = std::getenv("MERVOK_BINARY");
  return bin != nullptr ? bin : "";
}

// Starts the program with `args` and exactly the environment `env`, its streams as `files` arrange them.
pid_t spawnMervok(const Args& args, const Args& env, const posix_spawn_file_actions_t* files) {
  std::vector<char*> argv{const_cast<char*>(binary())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, binary(), files, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

int waitExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A started program whose standard error the test reads.
class Proc {
 public:
  Proc(const Args& args, const Args& env) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&files, fds[1], 2);
    pid_ = spawnMervok(args, env, &files);
    posix_spawn_file_actions_destroy(&files);
    ::close(fds[1]);
    err_ = fds[0];
  }
  ~Proc() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)Wait();
    }
    if (err_ >= 0) ::close(err_);
  }

  bool started() const { return pid_ > 0; }
  // Reads standard error until it holds `needle`, the stream ends or `limit` passes.
  bool WaitFor(const std::string& needle, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (stderr_.find(needle) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms || !readSome(static_cast<int>(left.count()))) return false;
    }
    return true;
  }
  void Signal(int sig) const { ::kill(pid_, sig); }
  // The exit status (128+N after signal N); reads the rest of standard error.
  int Wait() {
    while (readSome(-1)) {
    }
    const int code = waitExit(pid_);
    pid_ = -1;
    return code;
  }
  const std::string& Stderr() const { return stderr_; }

 private:
  bool readSome(int timeout_ms) {
    pollfd p = {err_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    const auto n = ::read(err_, buf, sizeof buf);
    if (n <= 0) return false;
    stderr_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int err_ = -1;
  std::string stderr_;
};

struct Ran {
  int code = -1;
  std::string out, err;
};

Ran mervok(const testutil::TempDir& dir, const Args& args, const Args& env) {
  Ran ran;
  const auto out = dir.path() / "cmd.out";
  const auto err = dir.path() / "cmd.err";
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const pid_t pid = spawnMervok(args, env, &files);
  posix_spawn_file_actions_destroy(&files);
  if (pid < 0) return ran;
  ran.code = waitExit(pid);
  ran.out = testutil::ReadAll(out);
  ran.err = testutil::ReadAll(err);
  return ran;
}

TEST(DaemonBinaryTest, ServesStatusUntilSIGTERMAndThenIsGone) {
  ASSERT_NE(std::string(binary()), "") << "MERVOK_BINARY is not set";
  auto made = daemon::World::Make();
  ASSERT_TRUE(made) << made.error().message();
  daemon::World& w = **made;
  testutil::WriteAll(w.paths.ConfigFile(), w.ConfigJSON());
  const fs::path root = w.dir.path();
  const Args env = {"HOME=" + root.string(), "PATH=/usr/bin:/bin", "XDG_CONFIG_HOME=" + (root / "cfg").string(),
                    "XDG_STATE_HOME=" + (root / "state").string(), "XDG_RUNTIME_DIR=" + (root / "run").string()};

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
  w.bed.server->Stop();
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

}  // namespace
}  // namespace mervok
