// mervok run, and the shorthands agy, claude and codex: a command in a session with its own identity.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/signals.h"
#include "cli/run.h"

extern char** environ;

namespace mervok::cli {
namespace {

constexpr std::string_view kHelp = R"TXT(
Asks the daemon for a session, runs COMMAND in it, and ends the session when COMMAND exits (or this
process dies: the daemon notices the closed connection and removes the session's socket).

With --scope, the daemon asks spire-registrar for a new entry of its own,
  spiffe://DOMAIN/account/A/person/P/machine/M/session/SCOPE/SID
waits until SPIRE serves it, and deletes it when the session ends. The registrar refuses a scope it does not know
and more than 16 sessions per machine. If the registrar cannot be reached, the session falls back to an entry made
elsewhere whose SPIFFE ID ends in /session/SCOPE. With no scope the session has the daemon's own /cli identity.
The session's socket serves the SPIFFE Workload API with that one identity and nothing else of the machine.

COMMAND gets, beside the current environment:
  SPIFFE_ENDPOINT_SOCKET  unix:// path of the session's Workload API socket
  MERVOK_SOCKET           the daemon's socket (so "mervok wait" works inside the session)
  MERVOK_SESSION_ID       the session's id: the registrar's SID, or 12 hex digits without it
  MERVOK_SESSION_SCOPE    the scope, if any
  MERVOK_SPIFFE_ID        the session's SPIFFE ID
  MERVOK_TENANT           the tenant

Exit status: COMMAND's own (128+N if it died of signal N). SIGTERM and SIGHUP are passed on to COMMAND;
SIGINT and SIGQUIT are left to the terminal, which already sends them to COMMAND.

Flags:
  --scope SCOPE    the identity's scope, e.g. read-only, dev (default $MERVOK_SCOPE, else the daemon's identity)
  --tenant TENANT  must be the daemon's tenant (default: the daemon's)
  --name LABEL     a label shown by "mervok status" (default: COMMAND's base name)

Shorthands: "mervok agy|claude|codex [ARGS...]" run that tool with --name set to it.
)TXT";

// The child as the signal callback sees it: its pid while it may still be signalled. A signal caught while
// the child is being started (no pid yet) waits here, up to kSignalQueue of them, and goes to the child as
// soon as its pid is known. The waiter clears the pid once the child has ended and before it is reaped, so
// that a signal never reaches a process that took the pid over.
class childHandle {
 public:
  void Started(pid_t pid) {
    std::lock_guard lock(mu_);
    pid_ = pid;
    for (size_t i = 0; i < waiting_; i++) ::kill(pid_, early_[i]);
    waiting_ = 0;
  }
  void Ended() {
    std::lock_guard lock(mu_);
    pid_ = 0;
    ended_ = true;
  }
  void Signal(int signo) {
    std::lock_guard lock(mu_);
    if (pid_ > 0) {
      ::kill(pid_, signo);
    } else if (!ended_ && waiting_ < early_.size()) {
      early_[waiting_++] = signo;
    }
  }

 private:
  std::mutex mu_;
  pid_t pid_ = 0;                          // guarded by mu_
  bool ended_ = false;                     // guarded by mu_
  std::array<int, kSignalQueue> early_{};  // guarded by mu_: caught before the pid was known
  size_t waiting_ = 0;                     // guarded by mu_
};

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Whether `path` names a file this process may execute; the reason when not.
base::Result<void> executable(const std::string& path) {
  struct stat st = {};
  if (::stat(path.c_str(), &st) != 0) return base::Error::Errno("stat " + path, errno);
  if (S_ISDIR(st.st_mode)) return base::Error::Errno(path, EISDIR);
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return base::Error::Errno(path, errno);
  return base::Ok();
}

}  // namespace

base::Result<std::string> lookPath(std::string_view file, std::string_view path_var) {
  const std::string name(file);
  const std::string what = "exec: " + text::Quote(name);
  if (name.find('/') != std::string::npos) {
    if (auto ok = executable(name); !ok) return base::Error(what + ": " + ok.error().message(), ok.error());
    return name;
  }
  if (!name.empty()) {
    size_t start = 0;
    for (;;) {
      const size_t colon = path_var.find(':', start);
      std::string dir(path_var.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
      if (dir.empty()) dir = ".";
      const std::string candidate = dir + "/" + name;
      if (executable(candidate)) {
        // A command found through a relative entry of PATH would run whatever lies in the current directory.
        if (candidate[0] != '/') {
          return base::Error(what + ": cannot run executable found relative to current directory");
        }
        return candidate;
      }
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
  }
  return base::Error(what + ": executable file not found in $PATH");
}

std::vector<std::string> sessionEnviron(const std::vector<std::string>& inherited, const ipc::SessionInfo& info,
                                        const std::string& daemon_socket) {
  const std::vector<std::pair<std::string, std::string>> ours = {
      {"SPIFFE_ENDPOINT_SOCKET", "unix://" + info.Socket},
      {"MERVOK_SOCKET", daemon_socket},
      {"MERVOK_SESSION_ID", info.ID},
      {"MERVOK_SESSION_SCOPE", info.Scope},
      {"MERVOK_SPIFFE_ID", info.SpiffeID},
      {"MERVOK_TENANT", info.Tenant},
  };
  std::vector<std::string> out;
  for (const auto& kv : inherited) {
    const std::string_view name = std::string_view(kv).substr(0, kv.find('='));
    bool replaced = false;
    for (const auto& [n, v] : ours) replaced = replaced || n == name;
    if (!replaced) out.push_back(kv);
  }
  for (const auto& [n, v] : ours) out.push_back(n + "=" + v);
  return out;
}

namespace {

// Starts `path` with `argv` (argv[0] included) and `envp` on the Env's three descriptors, with every signal at
// its default disposition and none blocked.
base::Result<pid_t> spawnChild(const Env& env, const std::string& path, const std::vector<std::string>& argv,
                               const std::vector<std::string>& envp) {
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_adddup2(&files, env.StdinFD, 0);
  posix_spawn_file_actions_adddup2(&files, env.StdoutFD, 1);
  posix_spawn_file_actions_adddup2(&files, env.StderrFD, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  childSignalDefaults(&attr);

  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  for (const auto& e : envp) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  pid_t pid = 0;
  const int err = posix_spawn(&pid, path.c_str(), &files, &attr, cargv.data(), cenv.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&files);
  if (err != 0) return base::Error::Errno("fork/exec " + path, err);
  return pid;
}

// Waits for the child to end, clears `handle` before reaping it, and gives its result: success, or an
// exitError with its status or 128+N.
base::Result<void> waitChild(pid_t pid, childHandle& handle) {
  siginfo_t info = {};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno != EINTR) {
      const int err = errno;
      handle.Ended();
      return base::Error::Errno("wait", err);
    }
  }
  handle.Ended();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Error::Errno("wait", errno);
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return base::Ok();
    return exitError(WEXITSTATUS(status), "");
  }
  if (WIFSIGNALED(status)) return exitError(128 + WTERMSIG(status), "");
  return base::Error("wait: unexpected status " + std::to_string(status));
}

std::vector<std::string> inheritedEnviron(const Env& env) {
  if (env.Environ) return env.Environ();
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace

base::Result<void> runSession(std::stop_token, const Env& env, const std::vector<std::string>& argv,
                              const std::string& scope, const std::string& tenant, const std::string& name,
                              int64_t pid) {
  ipc::Request request;
  request.Op = "session";
  request.Session = ipc::SessionRequest{scope, tenant, name, pid};

  const std::string socket = daemonSocket(env);
  auto conn = ipc::Dial(socket);
  if (!conn) return conn.error();
  // Whatever happens from here, the connection closes when this function returns, after the signal catch
  // below is undone (declared later, so destroyed first): the session ends with it.
  if (auto sent = conn->Send(request); !sent) return sent.error();
  auto answer = conn->Recv();
  if (!answer) return answer.error().Wrap("session");
  if (!answer->Session) return base::Error("session: the daemon answered without a session");
  const ipc::SessionInfo& info = *answer->Session;

  auto path = lookPath(argv[0], env.Getenv("PATH"));
  if (!path) return path.error();
  std::vector<std::string> child_argv = argv;
  child_argv[0] = *path;
  const auto child_env = sessionEnviron(inheritedEnviron(env), info, socket);

  // Declared before the catch, so that it outlives the callback that uses it.
  childHandle child;
  const base::SignalCatch catching({SIGTERM, SIGHUP, SIGINT, SIGQUIT}, [&child](int signo) {
    // SIGINT and SIGQUIT come from the terminal, which sends them to COMMAND as well.
    if (signo == SIGTERM || signo == SIGHUP) child.Signal(signo);
  });
  auto started = spawnChild(env, *path, child_argv, child_env);
  if (!started) return started.error();
  child.Started(*started);
  return waitChild(*started, child);
}

namespace {

base::Result<void> runRun(std::stop_token token, const Env& env, const std::vector<std::string>& args) {
  std::string scope;
  std::string tenant;
  std::string name;
  auto flags = newFlags(env, *find("run"));
  flags.String("scope", &scope, env.Getenv("MERVOK_SCOPE"));
  flags.String("tenant", &tenant);
  flags.String("name", &name);
  if (auto r = parse(flags, args); !r) return r;
  const std::vector<std::string> argv = flags.Args();
  if (argv.empty()) return usageError("no COMMAND (put it after --)");
  if (name.empty()) name = baseName(argv[0]);
  return runSession(token, env, argv, scope, tenant, name, ::getpid());
}

}  // namespace

base::Result<void> runTool(std::stop_token token, const Env& env, const std::string& tool,
                           const std::vector<std::string>& args) {
  std::vector<std::string> argv{tool};
  argv.insert(argv.end(), args.begin(), args.end());
  return runSession(token, env, argv, env.Getenv("MERVOK_SCOPE"), "", tool, ::getpid());
}

Command runCommand() {
  return {"run", "run a command in a session with its own scoped SPIFFE identity",
          "mervok run [--scope SCOPE] [--tenant TENANT] [--name LABEL] -- COMMAND [ARGS...]", std::string(kHelp),
          runRun};
}

}  // namespace mervok::cli
