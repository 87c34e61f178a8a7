/*
 * Sends real signals to the test process with kill and checks what the catches and the stop object
 * make of them. Handlers pass each signal number to a Probe, and the test blocks in Await until
 * enough have come, because a signal may be handled some time after kill returns. The disposition
 * is state of the whole process, so the tests also check that it is handed back when the objects
 * go out of scope.
 */
#include "base/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace mervok::base {
namespace {

using namespace std::chrono_literals;

// Records deliveries; Await waits (bounded, for a broken build) until `n` have arrived.
class Probe {
 public:
  void operator()(int signo) {
    std::lock_guard lock(mu_);
    got_.push_back(signo);
    cv_.notify_all();
  }
  std::vector<int> Await(size_t n) {
    std::unique_lock lock(mu_);
    // On a timeout the shorter list is returned, so a missing delivery shows as a mismatch in the
    // caller rather than a hang.
    cv_.wait_for(lock, 10s, [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> got_;
};

void (*disposition(int signo))(int) {
  struct sigaction sa {};
  // With a null new action, sigaction only reports the current one.
  sigaction(signo, nullptr, &sa);
  return sa.sa_handler;
}

TEST(SignalCatch, DeliversToEveryCatchInOrderAndRestoresTheDisposition) {
  // Starting from SIG_IGN lets the final check tell a restored disposition from one merely reset
  // to SIG_DFL.
  signal(SIGUSR2, SIG_IGN);
  Probe first, second;
  {
    SignalCatch a({SIGUSR1, SIGUSR2}, [&](int s) { first(s); });
    {
      SignalCatch b({SIGUSR2}, [&](int s) { second(s); });
      EXPECT_NE(disposition(SIGUSR2), SIG_IGN);
      kill(getpid(), SIGUSR1);
      EXPECT_EQ(first.Await(1), std::vector<int>{SIGUSR1});
      kill(getpid(), SIGUSR2);
      EXPECT_EQ(second.Await(1), std::vector<int>{SIGUSR2});
      EXPECT_EQ(first.Await(2), (std::vector<int>{SIGUSR1, SIGUSR2}));
    }
    EXPECT_NE(disposition(SIGUSR2), SIG_IGN) << "a still catches it";
    kill(getpid(), SIGUSR2);
    EXPECT_EQ(first.Await(3), (std::vector<int>{SIGUSR1, SIGUSR2, SIGUSR2}));
    EXPECT_EQ(second.Await(1), std::vector<int>{SIGUSR2}) << "b was dropped";
  }
  EXPECT_EQ(disposition(SIGUSR2), SIG_IGN);
  EXPECT_EQ(disposition(SIGUSR1), SIG_DFL);
  signal(SIGUSR2, SIG_DFL);
}

TEST(SignalStop, FirstSignalStopsAndLaterOnesAreAbsorbed) {
  struct Case {
    int first, later;
  };
  const Case cases[] = {{SIGTERM, SIGINT}, {SIGINT, SIGTERM}, {SIGTERM, SIGTERM}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    SignalStop stop;
    EXPECT_FALSE(stop.token().stop_requested());
    EXPECT_EQ(stop.signal(), 0);
    // A catch made after the stop sees each delivery after it, so once the probe has one, so has the stop.
    Probe probe;
    SignalCatch seen({SIGINT, SIGTERM}, [&](int s) { probe(s); });
    kill(getpid(), c.first);
    ASSERT_EQ(probe.Await(1).size(), 1u);
    EXPECT_TRUE(stop.token().stop_requested());
    EXPECT_EQ(stop.signal(), c.first);
    kill(getpid(), c.later);  // would end the test process if it were not caught
    // Await counts all deliveries so far, so 2 means the later signal has arrived too.
    ASSERT_EQ(probe.Await(2).size(), 2u);
    EXPECT_EQ(stop.signal(), c.first);
  }
  EXPECT_EQ(disposition(SIGTERM), SIG_DFL);
  EXPECT_EQ(disposition(SIGINT), SIG_DFL);
}

}  // namespace
}  // namespace mervok::base
