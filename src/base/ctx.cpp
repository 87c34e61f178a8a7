/*
 * These waits pair a condition variable with a stop token, so a stop request wakes them without a
 * notify. Signal leaves its flag set for later waiters, while Kick clears its flag on receipt,
 * both under the mutex.
 */
#include "base/ctx.h"

#include <utility>

namespace mervok::base {

bool SleepFor(const std::stop_token& stop, Clock::duration d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is never true, so only time-out or stop ends the wait.
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

void Signal::Fire() {
  {
    std::lock_guard lock(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

bool Signal::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

bool Signal::Wait(const std::stop_token& stop) const {
  std::unique_lock lock(mu_);
  // The result is the flag itself: once fired, this gives true even after a stop request.
  return cv_.wait(lock, stop, [&] { return fired_; });
}

bool Signal::WaitFor(const std::stop_token& stop, Clock::duration d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, stop, d, [&] { return fired_; });
}

void Kick::Send() {
  {
    std::lock_guard lock(mu_);
    pending_ = true;
  }
  cv_.notify_all();
}

bool Kick::TryReceive() {
  std::lock_guard lock(mu_);
  return std::exchange(pending_, false);
}

bool Kick::WaitFor(const std::stop_token& stop, Clock::duration d) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, stop, d, [&] { return pending_; })) return false;
  pending_ = false;
  return true;
}

}  // namespace mervok::base
