// Catching signals without ending the process: a SignalHook delivers each arrival of the signals it names to
// its callback, on a background thread (never inside the signal handler), for as long as it lives.
//
// Several hooks may be live at once, also for the same signal: each gets every arrival. While at least one
// hook names a signal the process's handler for it is ours; when the last such hook goes away the earlier
// disposition comes back. A callback must be short and must not make or destroy hooks; the destructor waits
// for a callback that is running. Thread-safe.
#pragma once

#include <functional>
#include <vector>

namespace mervok::cli {

class SignalHook {
 public:
  SignalHook(std::vector<int> signals, std::function<void(int signo)> on_signal);
  ~SignalHook();
  SignalHook(const SignalHook&) = delete;
  SignalHook& operator=(const SignalHook&) = delete;

 private:
  std::vector<int> signals_;
  std::function<void(int)> on_signal_;
};

}  // namespace mervok::cli
