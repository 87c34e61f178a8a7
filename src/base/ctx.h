// base: Ctx, the cancellation and deadline a call runs under (Go's context), and the small synchronisation
// shapes the daemon shares between tasks: Signal (one-shot broadcast) and Kick (one-slot coalescing queue).
//
// All of them are safe to use from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "base/error.h"

namespace mervok::base {

using Clock = std::chrono::steady_clock;

// The failures of a call whose Ctx is done: stopped, or past its deadline.
inline constexpr ErrorKind ErrCanceled{"context canceled"};
inline constexpr ErrorKind ErrDeadlineExceeded{"context deadline exceeded"};

// A call's stop request and deadline. A default Ctx never stops and has no deadline.
struct Ctx {
  std::stop_token Stop;
  Clock::time_point Deadline = Clock::time_point::max();

  // The same stop token with a deadline no later than now + d.
  Ctx WithTimeout(Clock::duration d) const {
    Ctx c = *this;
    const auto now = Clock::now();
    if (d < Deadline - now) c.Deadline = now + d;
    return c;
  }
  // True once stop was requested or the deadline has passed.
  bool Done() const { return Stop.stop_requested() || Clock::now() >= Deadline; }
  bool Expired() const { return Clock::now() >= Deadline; }
  // Why the call is done: ErrCanceled once stop was requested, else ErrDeadlineExceeded once the deadline has
  // passed, else success.
  Result<void> Err() const {
    if (Stop.stop_requested()) return Error(ErrCanceled);
    if (Expired()) return Error(ErrDeadlineExceeded);
    return {};
  }
  // Time left until the deadline (zero when past; max when none).
  Clock::duration Remaining() const {
    if (Deadline == Clock::time_point::max()) return Clock::duration::max();
    const auto left = Deadline - Clock::now();
    return left < Clock::duration::zero() ? Clock::duration::zero() : left;
  }
};

// Sleeps for `d`, or less when `stop` is requested first. Returns false when stopped.
bool SleepFor(const std::stop_token& stop, Clock::duration d);

// One-shot broadcast: Fire() wakes every current and later waiter. Shared by shared_ptr; never reset.
class Signal {
 public:
  void Fire();
  bool Fired() const;
  // True once fired; false if `stop` was requested first.
  bool Wait(const std::stop_token& stop) const;
  // True once fired; false if `stop` was requested or `d` passed first.
  bool WaitFor(const std::stop_token& stop, Clock::duration d) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool fired_ = false;  // guarded by mu_
};

// A queue of one slot: Send() never blocks, repeated sends before a receive coalesce into one.
class Kick {
 public:
  void Send();
  // Consumes a pending send if there is one; never blocks.
  bool TryReceive();
  // Waits up to `d` for a send and consumes it. Returns true when one was consumed, false on time-out or stop.
  bool WaitFor(const std::stop_token& stop, Clock::duration d);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;  // guarded by mu_
};

}  // namespace mervok::base
