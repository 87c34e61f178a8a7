/*
 * Runs a nats-server child process on the loopback address for the life of an object. Start writes
 * the config, spawns the server and waits until its ports file names a port; Stop, which the
 * destructor also calls, ends the child. Pause and Resume freeze and wake it with signals, and
 * Restart brings it back on the same port. Stop, Pause and Resume do nothing while `pid_` is not
 * positive.
 */
#include "devkit/nats_server.h"

#include "devkit/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "devkit/process.h"
#include "fsutil/fsutil.h"

extern char** environ;

namespace mervok::devkit {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStartLimit = std::chrono::seconds(10);
constexpr auto kStopLimit = std::chrono::seconds(10);

// The port of the first address listed under `key` in a ports file: {"nats":["nats://127.0.0.1:4222"],...}.
int portOf(const std::string& ports, const std::string& key) {
  const auto k = ports.find("\"" + key + "\"");
  if (k == std::string::npos) return 0;
  const auto end = ports.find('"', ports.find('[', k) + 2);
  if (end == std::string::npos) return 0;
  const auto colon = ports.rfind(':', end);
  if (colon == std::string::npos || colon < k) return 0;
  return std::atoi(ports.substr(colon + 1, end - colon - 1).c_str());
}

// The whole content of a file, "" when it cannot be read (not written yet).
std::string readOrEmpty(const std::filesystem::path& path) { return fsutil::ReadFile(path).value_or(""); }


}  // namespace

base::Result<std::unique_ptr<NatsServer>> NatsServer::Start(std::filesystem::path dir, std::string config,
                                                             int port) {
  std::unique_ptr<NatsServer> s(new NatsServer(std::move(dir), std::move(config)));
  if (auto r = s->launch(port); !r) return r.error();
  return s;
}

NatsServer::~NatsServer() { (void)Stop(); }

std::string NatsServer::HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
std::string NatsServer::URL() const { return "tls://" + HostPort(); }

base::Result<void> NatsServer::launch(int port) {
  const auto ports_dir = dir_ / "ports";
  if (auto r = fsutil::MkdirAll(ports_dir, 0777); !r) return r.error();
  const auto conf = dir_ / "nats-server.conf";
  // A `port` of 0 or less is written as -1, which makes nats-server pick a free port; the ports
  // file then tells which one.
  if (auto r = fsutil::WriteFile(
          conf, "listen: 127.0.0.1:" + (port > 0 ? std::to_string(port) : std::string("-1")) + "\n" + config_, 0600);
      !r) {
    return r.error();
  }

  // Watch for the ports file before the server can write it.
  const int ino = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (ino < 0) return base::Error::Errno("inotify_init1", errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } ino_closer{ino};
  // IN_CLOSE_WRITE catches a file written in place, IN_MOVED_TO one renamed into place.
  if (inotify_add_watch(ino, ports_dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
    return base::Error::Errno("inotify_add_watch", errno);
  }

  const std::string log = (dir_ / "nats-server.log").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // File actions run in the order added, so standard error joins the log only because descriptor 1
  // is already open on it.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals survive exec. Clearing both lets the server act on the SIGTERM
  // from Stop, whatever the calling process had set.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const std::string conf_s = conf.string(), ports_s = ports_dir.string();
  const char* argv[] = {kBinary, "-c", conf_s.c_str(), "--ports_file_dir", ports_s.c_str(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, kBinary, &fa, &attr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::Error::Errno(std::string("spawn ") + kBinary, rc);
  pid_ = pid;
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd_ < 0) {
    // Saved first, since the calls inside Stop may overwrite errno.
    const int e = errno;
    (void)Stop();
    return base::Error::Errno("pidfd_open", e);
  }

  // The pid in the name keeps a ports file left by an earlier run from being taken for this one.
  const std::string want = "nats-server_" + std::to_string(pid) + ".ports";
  const auto ports_file = ports_dir / want;
  const auto deadline = Clock::now() + kStartLimit;
  for (;;) {
    // Read before waiting, and again after each wake-up. A missing file, or one cut off before the
    // closing quote, gives port 0 and the loop goes on.
    const std::string ports = readOrEmpty(ports_file);
    if (portOf(ports, "nats") > 0) {
      port_ = portOf(ports, "nats");
      cluster_port_ = portOf(ports, "cluster");
      return base::Ok();
    }
    pollfd fds[2] = {{ino, POLLIN, 0}, {pidfd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, MillisecondsLeft(deadline));
    if (n < 0 && errno == EINTR) continue;
    // A readable pidfd means the server has exited. It is reaped here and both fields are cleared,
    // so a later Stop does not signal a pid that may belong to another process.
    if (fds[1].revents & POLLIN) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      ::close(pidfd_);
      pid_ = pidfd_ = -1;
      return base::Error("nats-server exited at start (status " + std::to_string(status) + "): " + Log());
    }
    if (n == 0) {
      (void)Stop();
      return base::Error("nats-server did not report its ports within 10s: " + Log());
    }
    // The events only serve to wake the loop, so their content is dropped. Unread ones would make
    // the next poll return at once; the descriptor is non-blocking, so read fails when the queue
    // is empty.
    char buf[4096];
    while (::read(ino, buf, sizeof buf) > 0) {
    }
  }
}

base::Result<void> NatsServer::Stop() {
  if (pid_ <= 0) return base::Ok();
  ::kill(pid_, SIGCONT);  // a paused server would not act on SIGTERM
  ::kill(pid_, SIGTERM);
  return EndChild(pid_, pidfd_, kStopLimit);
}

base::Result<void> NatsServer::Restart(std::string config) {
  if (auto r = Stop(); !r) return r;
  // An empty `config` keeps the current one. Passing `port_` on means a server first started on a
  // free port, say 4222, listens on 4222 again and its URL stays valid.
  if (!config.empty()) config_ = std::move(config);
  return launch(port_);
}

void NatsServer::Pause() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGSTOP);
  // kill only queues the signal: the server's threads may still answer for a moment. Wait until all of them
  // have stopped (or the process ended), leaving the state to be reported again for Stop's waitpid.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WSTOPPED | WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
}

void NatsServer::Resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

std::string NatsServer::Log() const { return readOrEmpty(dir_ / "nats-server.log"); }

}  // namespace mervok::devkit
