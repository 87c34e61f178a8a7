// mervok daemon install: the systemd user unit of the daemon. It shares the daemon command's record.
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "fsutil/fsutil.h"
#include "systemd/systemd.h"

extern char** environ;

namespace mervok::cli {
namespace {

using base::Error;

// The running program's path with every symbolic link resolved.
base::Result<std::string> executable() {
  std::error_code ec;
  const auto link = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error::Errno("readlink /proc/self/exe", ec.value());
  char resolved[PATH_MAX];
  if (::realpath(link.c_str(), resolved) == nullptr) return Error::Errno("realpath " + link.string(), errno);
  return std::string(resolved);
}

// How a child ended, in the words Go's os/exec uses ("exit status 1", "signal: killed").
base::Result<void> exitStatus(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return base::Ok();
    return Error("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return Error("signal: " + name);
  }
  return Error("exit status " + std::to_string(status));
}

// Runs `prog args...` (found on env's PATH) with its output on env's descriptors and its input on /dev/null,
// and waits for it. A stop request kills it.
base::Result<void> runProgram(std::stop_token token, const Env& env, std::string_view prog,
                              const std::vector<std::string>& args) {
  auto path = lookPath(prog, env.Getenv("PATH"));
  if (!path) return path.error();
  env.Stdout.flush();
  env.Stderr.flush();

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&files, env.StdoutFD, 1);
  posix_spawn_file_actions_adddup2(&files, env.StderrFD, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  childSignalDefaults(&attr);

  const std::string prog_name(prog);
  std::vector<char*> argv{const_cast<char*>(prog_name.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int err =
      token.stop_requested() ? ECANCELED : posix_spawn(&pid, path->c_str(), &files, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&files);
  if (err == ECANCELED) return Error("context canceled");
  if (err != 0) return Error::Errno("fork/exec " + *path, err);

  // The child is reaped only after `exited` is set under the lock, so the stop callback never signals a
  // process id that has been handed to another process.
  std::mutex mu;
  bool exited = false;
  std::stop_callback kill_child(token, [&] {
    std::lock_guard lock(mu);
    if (!exited) ::kill(pid, SIGKILL);
  });
  siginfo_t info = {};
  while (::waitid(P_PID, pid, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(mu);
    exited = true;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return exitStatus(status);
}

base::Result<void> systemctl(std::stop_token token, const Env& env, const std::vector<std::string>& args) {
  auto r = runProgram(token, env, "systemctl", args);
  if (r) return r;
  std::string shown = "[";
  for (size_t i = 0; i < args.size(); ++i) shown += (i ? " " : "") + args[i];
  shown += "]";
  return r.error().Wrap("systemctl " + shown);
}

}  // namespace

base::Result<void> runDaemonInstall(std::stop_token token, const Env& env, const std::vector<std::string>& args) {
  bool now = false;
  bool print = false;
  std::string bin;
  auto flags = newFlags(env, *find("daemon"));
  flags.Bool("now", &now);
  flags.Bool("print", &print);
  flags.String("bin", &bin).TakesFile();
  if (auto r = parse(flags, args); !r) return r;
  if (bin.empty()) {
    auto self = executable();
    if (!self) return self.error();
    bin = *self;
  }
  if (!bin.starts_with("/")) return usageError("--bin must be an absolute path");
  const std::string unit = systemd::Unit(bin);
  if (print) {
    env.Stdout << unit;
    env.Stdout.flush();
    return base::Ok();
  }
  auto path = systemd::UnitPath(env.Getenv);
  if (!path) return path.error();
  if (auto r = fsutil::MkdirAll(std::filesystem::path(*path).parent_path(), 0755); !r) return r;
  if (auto r = fsutil::WriteFile(*path, unit, 0644); !r) return r;
  env.Stdout << "Wrote " << *path << "\n";
  if (!now) {
    env.Stdout << "Start it: systemctl --user daemon-reload && systemctl --user enable --now "
               << systemd::kUnitName << "\n";
    return base::Ok();
  }
  if (auto r = systemctl(token, env, {"--user", "daemon-reload"}); !r) return r;
  if (auto r = systemctl(token, env, {"--user", "enable", "--now", std::string(systemd::kUnitName)}); !r) return r;
  env.Stdout << "Started " << systemd::kUnitName << ". Check it: mervok status\n";
  return base::Ok();
}

}  // namespace mervok::cli
