// The built program as a user runs it: `mervok daemon` against the SPIRE and registrar stand-ins and a real
// nats-server, watched with `mervok status`, and stopped by SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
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

}  // namespace
}  // namespace mervok
