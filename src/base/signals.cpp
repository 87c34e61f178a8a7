#include "base/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

namespace mervok::base {

namespace {

// The write end of the self-pipe, read by the handler; set once before any handler is installed.
std::atomic<int> pipe_write{-1};

extern "C" void onSignal(int signo) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signo);
  // A full pipe drops the delivery; the dispatcher is far behind anyway.
  [[maybe_unused]] const auto n = ::write(pipe_write.load(std::memory_order_relaxed), &byte, 1);
  errno = saved;
}

struct Subscriber {
  std::vector<int> signals;
  std::function<void(int)> callback;
};

// The process-wide state: made on first use and never destroyed, since its thread runs until the process
// ends.
class Dispatcher {
 public:
  static Dispatcher& Get() {
    static Dispatcher* d = new Dispatcher();
    return *d;
  }

  unsigned long Add(const std::vector<int>& signals, std::function<void(int)> callback) {
    std::lock_guard lock(mu_);
    const unsigned long id = ++next_id_;
    subscribers_.emplace(id, Subscriber{signals, std::move(callback)});
    for (int s : signals) {
      if (counts_[s]++ > 0) continue;
      struct sigaction sa {};
      sa.sa_handler = onSignal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      struct sigaction old {};
      if (sigaction(s, &sa, &old) != 0) {
        std::perror("sigaction");
        std::abort();  // only a bad signal number gets here: a programming error
      }
      previous_[s] = old;
    }
    return id;
  }

  void Remove(unsigned long id) {
    std::lock_guard lock(mu_);  // also waits for a callback that is running
    auto it = subscribers_.find(id);
    if (it == subscribers_.end()) return;
    for (int s : it->second.signals) {
      if (--counts_[s] > 0) continue;
      sigaction(s, &previous_[s], nullptr);
      counts_.erase(s);
      previous_.erase(s);
    }
    subscribers_.erase(it);
  }

 private:
  Dispatcher() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      std::perror("pipe2");
      std::abort();
    }
    // The write end must never block the handler; the read end blocks the dispatcher thread.
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    pipe_write.store(fds[1]);
    read_fd_ = fds[0];
    std::thread([this] { run(); }).detach();
  }

  void run() {
    // This thread must not take the signals itself while holding mu_; blocking them here sends them to
    // other threads, whose handler only writes to the pipe.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
      unsigned char byte;
      const auto n = ::read(read_fd_, &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1) return;
      std::lock_guard lock(mu_);
      for (auto& [id, sub] : subscribers_) {
        for (int s : sub.signals) {
          if (s == byte) sub.callback(s);
        }
      }
    }
  }

  std::mutex mu_;
  unsigned long next_id_ = 0;                        // guarded by mu_
  std::map<unsigned long, Subscriber> subscribers_;  // guarded by mu_; by id, so in order of making
  std::map<int, int> counts_;                        // guarded by mu_: catches per signal
  std::map<int, struct sigaction> previous_;         // guarded by mu_: disposition before the first catch
  int read_fd_ = -1;
};

}  // namespace

SignalCatch::SignalCatch(std::initializer_list<int> signals, std::function<void(int)> on_signal) : signals_(signals) {
  id_ = Dispatcher::Get().Add(signals_, std::move(on_signal));
}

SignalCatch::~SignalCatch() { Dispatcher::Get().Remove(id_); }

SignalStop::SignalStop()
    : catch_({SIGINT, SIGTERM}, [this](int signo) {
        int none = 0;
        if (signal_.compare_exchange_strong(none, signo)) source_.request_stop();
      }) {}

}  // namespace mervok::base
