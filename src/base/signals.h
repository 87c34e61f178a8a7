// base/signals.h: catching process signals without doing work in a signal handler.
//
// A SignalCatch is a subscription: while it lives, each of its signals is caught (its default action, such as
// ending the process, no longer happens) and handed to the subscriber's callback on one process-wide
// dispatcher thread. Several catches may name the same signal; each of them gets every delivery, in the order
// the catches were made. When the last catch of a signal goes away, the signal's earlier disposition comes
// back. The handler itself only writes the signal number into a pipe (async-signal-safe); the dispatcher
// thread reads the pipe and calls the callbacks.
//
// SignalStop builds on it: a stop source that the first SIGINT or SIGTERM cancels; later ones are caught and
// have no further effect, so a shutdown is never cut short by a second signal.
//
// Thread safety: catches may be made and dropped on any thread. Callbacks run on the dispatcher thread, one at
// a time, under the dispatcher's lock: keep them short and never make or drop a SignalCatch inside one.
#pragma once

#include <atomic>
#include <functional>
#include <initializer_list>
#include <stop_token>
#include <vector>

namespace mervok::base {

class SignalCatch {
 public:
  // Catches `signals` and calls `on_signal(signo)` for each delivery. Signals delivered close together may
  // be coalesced by the kernel into one delivery.
  SignalCatch(std::initializer_list<int> signals, std::function<void(int)> on_signal);
  // Stops catching. When it returns, the callback is not running and will not be called again.
  ~SignalCatch();
  SignalCatch(const SignalCatch&) = delete;
  SignalCatch& operator=(const SignalCatch&) = delete;

 private:
  std::vector<int> signals_;
  unsigned long id_ = 0;
};

class SignalStop {
 public:
  // Starts catching SIGINT and SIGTERM.
  SignalStop();
  // Cancelled by the first SIGINT or SIGTERM caught while this object lives.
  std::stop_token token() const { return source_.get_token(); }
  // The signal that cancelled the token, or 0.
  int signal() const { return signal_.load(); }

 private:
  std::stop_source source_;
  std::atomic<int> signal_{0};
  SignalCatch catch_;  // last: it is dropped first, before the fields its callback touches
};

}  // namespace mervok::base
