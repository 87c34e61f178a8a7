// The built program as a user runs it, for the end-to-end tests: started with exactly the environment a test
// gives, its output read back.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace mervok::e2e {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

inline const char* binary() {
  const char* bin = std::getenv("MERVOK_BINARY");
  return bin != nullptr ? bin : "";
}

// Starts the program with `args` and exactly the environment `env`, its streams as `files` arrange them.
inline pid_t spawnMervok(const Args& args, const Args& env, const posix_spawn_file_actions_t* files) {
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

inline int waitExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A started program whose standard error the test reads.
class Proc {
 public:
  // Standard output goes to the file `out` (created or emptied).
  Proc(const Args& args, const Args& env, const std::string& out = "/dev/null") {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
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
  pid_t Pid() const { return pid_; }
  // Reads standard error until it holds `needle` (`times` times), the stream ends or `limit` passes.
  bool WaitFor(const std::string& needle, std::chrono::milliseconds limit = 30s, int times = 1) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (count(needle) < times) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms || !readSome(static_cast<int>(left.count()))) return false;
    }
    return true;
  }
  // How often standard error read so far holds `needle`.
  int count(const std::string& needle) const {
    int n = 0;
    for (auto at = stderr_.find(needle); at != std::string::npos; at = stderr_.find(needle, at + needle.size())) ++n;
    return n;
  }
  pid_t pid() const { return pid_; }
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

// The whole environment of a program that lives in `root` alone: its home and the three XDG directories
// under it (as daemon::World lays them out), and the system's PATH.
inline Args HomeEnv(const std::filesystem::path& root) {
  return {"HOME=" + root.string(), "PATH=/usr/bin:/bin", "XDG_CONFIG_HOME=" + (root / "cfg").string(),
          "XDG_STATE_HOME=" + (root / "state").string(), "XDG_RUNTIME_DIR=" + (root / "run").string()};
}

inline Ran mervok(const testutil::TempDir& dir, const Args& args, const Args& env) {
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

}  // namespace mervok::e2e
