/*
 * Waits for a child with a poll on its pidfd, which can time out, and then collects it with
 * waitpid, which cannot.
 */
#include "devkit/process.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace mervok::devkit {

int MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

base::Result<void> EndChild(pid_t& pid, int& pidfd, std::chrono::steady_clock::duration limit) {
  if (pidfd >= 0) {
    pollfd fd{pidfd, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const int n = ::poll(&fd, 1, MillisecondsLeft(deadline));
      // A signal restarts the wait with only the time that is left, not the full limit.
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) ::kill(pid, SIGKILL);
      break;
    }
  }
  int status = 0;
  const pid_t r = ::waitpid(pid, &status, 0);
  // Saved before close, which may overwrite it.
  const int e = errno;
  if (pidfd >= 0) ::close(pidfd);
  pid = pidfd = -1;
  if (r < 0) return base::Error::Errno("waitpid", e);
  return base::Ok();
}

}  // namespace mervok::devkit
