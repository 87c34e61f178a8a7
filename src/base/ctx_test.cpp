/*
 * Checks deadlines, cancellation and the two wake-up shapes, with real threads where a wait must
 * be ended from outside. The tests hold whichever thread runs first, because a fired flag and a
 * stop request both persist. Short time-outs of 1 ms are used where nothing is expected to arrive.
 */
#include "base/ctx.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace mervok::base {
namespace {

using namespace std::chrono_literals;

TEST(Ctx, TimeoutNeverExtendsADeadline) {
  Ctx root;
  EXPECT_EQ(root.Remaining(), Clock::duration::max());
  Ctx short_ctx = root.WithTimeout(10ms);
  Ctx longer = short_ctx.WithTimeout(1h);
  // One hour is more than the 10 ms or less still left, so the earlier deadline is kept unchanged.
  EXPECT_EQ(longer.Deadline, short_ctx.Deadline);
  EXPECT_LE(short_ctx.Remaining(), 10ms);
}

TEST(Ctx, ErrSaysWhyTheCallIsDone) {
  std::stop_source stopped;
  stopped.request_stop();
  struct Case {
    const char* name;
    Ctx ctx;
    const ErrorKind* want;  // null: not done
  };
  // The last row has both reasons at once: a stop request must win over a passed deadline.
  const Case cases[] = {
      {"default", Ctx{}, nullptr},
      {"future deadline", Ctx{}.WithTimeout(1h), nullptr},
      {"past deadline", Ctx{{}, Clock::now() - 1ms}, &ErrDeadlineExceeded},
      {"stopped", Ctx{stopped.get_token()}, &ErrCanceled},
      {"stopped and past", Ctx{stopped.get_token(), Clock::now() - 1ms}, &ErrCanceled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = c.ctx.Err();
    if (c.want == nullptr) {
      EXPECT_TRUE(err);
      continue;
    }
    ASSERT_FALSE(err);
    EXPECT_TRUE(err.error().Is(*c.want));
    EXPECT_EQ(err.error().message(), c.want->Text);
  }
}

TEST(Signal, FireWakesEveryWaiterAndLaterOnes) {
  auto sig = std::make_shared<Signal>();
  std::stop_source never;
  std::vector<std::jthread> waiters;
  std::atomic<int> woke = 0;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      if (sig->Wait(never.get_token())) ++woke;
    });
  }
  sig->Fire();
  // Destroying the jthreads joins them, so the count is final before it is read.
  waiters.clear();
  EXPECT_EQ(woke, 4);
  EXPECT_TRUE(sig->Wait(never.get_token()));  // a later waiter returns at once
}

TEST(Signal, StopEndsTheWait) {
  Signal sig;
  std::stop_source stop;
  std::jthread t([&] { stop.request_stop(); });
  EXPECT_FALSE(sig.Wait(stop.get_token()));
  // The temporary source is gone by the time of the wait and never requested a stop, so only the
  // time-out can end it.
  EXPECT_FALSE(sig.WaitFor(std::stop_source().get_token(), 1ms));
}

TEST(Kick, SendsCoalesceAndNeverBlock) {
  Kick k;
  std::stop_source never;
  EXPECT_FALSE(k.TryReceive());
  k.Send();
  k.Send();
  k.Send();
  EXPECT_TRUE(k.WaitFor(never.get_token(), 1s));
  // The three sends set one flag and the wait above consumed it, so nothing is left here.
  EXPECT_FALSE(k.WaitFor(never.get_token(), 1ms));
}

TEST(SleepFor, StopCutsTheSleepShort) {
  std::stop_source stop;
  std::jthread t([&] { stop.request_stop(); });
  const auto start = Clock::now();
  EXPECT_FALSE(SleepFor(stop.get_token(), 1h));
  // The bound is far below the one-hour sleep but leaves slack for a slow machine.
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_TRUE(SleepFor(std::stop_source().get_token(), 1ms));
}

}  // namespace
}  // namespace mervok::base
