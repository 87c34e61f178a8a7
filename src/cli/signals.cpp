#include "cli/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <thread>

namespace mervok::cli {
namespace {

// The write end of the pipe the handler writes signal numbers into; set once, before any handler is ours.
int g_wakeup_fd = -1;

extern "C" void onSignal(int signo) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(signo);
  [[maybe_unused]] ssize_t n = ::write(g_wakeup_fd, &b, 1);  // a full pipe drops the signal, never blocks
  errno = saved;
}

// The process-wide side: the pipe, the thread that hands signals to the hooks, and the saved dispositions.
// Made once and never destroyed, so signals arriving during exit still find it.
struct Hub {
  std::mutex mu;
  struct Entry {
    const SignalHook* hook;
    const std::vector<int>* signals;
    const std::function<void(int)>* callback;
  };
  std::vector<Entry> hooks;      // guarded by mu
  int users[NSIG] = {};          // guarded by mu: live hooks per signal
  struct sigaction saved[NSIG];  // guarded by mu

  Hub() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    g_wakeup_fd = fds[1];
    std::thread([this, rfd = fds[0]] { dispatch(rfd); }).detach();
  }

  void dispatch(int rfd) {
    for (;;) {
      unsigned char b;
      const ssize_t n = ::read(rfd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard l(mu);
      for (const Entry& e : hooks) {
        if (std::find(e.signals->begin(), e.signals->end(), b) != e.signals->end()) (*e.callback)(b);
      }
    }
  }
};

Hub& hub() {
  static Hub* h = new Hub();  // leaked on purpose: the dispatch thread outlives static destruction
  return *h;
}

}  // namespace

SignalHook::SignalHook(std::vector<int> signals, std::function<void(int)> on_signal)
    : signals_(std::move(signals)), on_signal_(std::move(on_signal)) {
  Hub& h = hub();
  std::lock_guard l(h.mu);
  h.hooks.push_back({this, &signals_, &on_signal_});
  for (int s : signals_) {
    if (s <= 0 || s >= NSIG) continue;
    if (h.users[s]++ == 0) {
      struct sigaction sa = {};
      sa.sa_handler = onSignal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      ::sigaction(s, &sa, &h.saved[s]);
    }
  }
}

SignalHook::~SignalHook() {
  Hub& h = hub();
  std::lock_guard l(h.mu);  // waits for a callback of ours that is running
  std::erase_if(h.hooks, [this](const Hub::Entry& e) { return e.hook == this; });
  for (int s : signals_) {
    if (s <= 0 || s >= NSIG) continue;
    if (--h.users[s] == 0) ::sigaction(s, &h.saved[s], nullptr);
  }
}

}  // namespace mervok::cli
