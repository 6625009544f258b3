/*
 * Checks a clock that moves only when told to, through its sleeps, context deadlines and ticks,
 * and then the system clock against real time. Where a second thread sleeps on the manual clock,
 * the test first waits until the clock counts that thread as a sleeper, since the end of a sleep
 * is reckoned from the moment it begins. It then advances the clock or cancels the context, and
 * polls in real time until the thread has noticed. Auto-advance needs no second thread, because
 * each sleep moves the clock by itself.
 */
#include "util/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "testing/wait.h"

namespace varnel::util {
namespace {

using namespace std::chrono_literals;

// A thread that sleeps on the clock; tells whether the sleep reached its end.
class Sleeper {
 public:
  // The thread holds the clock by reference, so the clock must outlive the Sleeper. The context is
  // captured by value, so a temporary one may be passed.
  Sleeper(const Clock& clock, const Context& ctx, Clock::Duration d)
      : thread_([&clock, ctx, d, this] {
          // Stored before done_, so whoever sees Done() return true also reads the final result
          // from Reached().
          reached_ = clock.SleepFor(ctx, d);
          done_ = true;
        }) {}
  bool Done() const { return done_; }
  bool Reached() const { return reached_; }
  void Join() { thread_.join(); }

 private:
  std::atomic<bool> done_{false};
  std::atomic<bool> reached_{false};
  // Declared last so that both flags exist before the thread starts, and so that the joining
  // destructor of the thread runs before they go away.
  std::jthread thread_;
};

TEST(ManualClock, SleepEndsWhenTheClockReachesItsEnd) {
  ManualClock clock(Time::ParseRFC3339("2024-05-01T10:00:00+02:00"));
  Sleeper sleeper(clock, Context(), 30s);
  // Without this wait the clock could move before the thread sleeps; the 30s would then start late
  // and end past the last advance.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(29s);
  // Still asleep: the clock decides, and it is one second short.
  EXPECT_FALSE(testing::WaitUntil([&] { return sleeper.Done(); }, 20ms));
  // 29s + 1s is exactly the length of the sleep, so reaching the end is enough to wake it.
  clock.Advance(1s);
  ASSERT_TRUE(testing::WaitUntil([&] { return sleeper.Done(); }));
  sleeper.Join();
  EXPECT_TRUE(sleeper.Reached());
  EXPECT_EQ(clock.Sleepers(), 0u);
  // The wall-clock time moved along.
  EXPECT_EQ(clock.Now().RFC3339(), "2024-05-01T10:00:30+02:00");
}

TEST(ManualClock, StopEndsASleep) {
  ManualClock clock;
  CancelScope scope{Context()};
  Sleeper sleeper(clock, scope.Ctx(), 1h);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // The clock stands still throughout, so nothing but the cancel can end the one-hour sleep.
  scope.Cancel();
  ASSERT_TRUE(testing::WaitUntil([&] { return sleeper.Done(); }));
  sleeper.Join();
  EXPECT_FALSE(sleeper.Reached());
}

TEST(ManualClock, DeadlineEndsTheContextAndItsChildren) {
  ManualClock clock;
  Context parent;
  Context window = clock.WithTimeout(parent, 90s);
  CancelScope child(window);
  // This one has a deadline of its own on the real clock, an hour away. It still ends with its
  // parent window once the manual clock has moved 89s + 1s.
  Context real = window.WithTimeout(1h);
  EXPECT_FALSE(window.Done());
  clock.Advance(89s);
  EXPECT_FALSE(window.Done());
  clock.Advance(1s);
  for (const Context* ctx : std::initializer_list<const Context*>{&window, &child.Ctx(), &real}) {
    EXPECT_TRUE(ctx->Done());
    EXPECT_EQ(ctx->Reason(), &ErrDeadlineExceeded);
  }
  EXPECT_FALSE(parent.Done());
  // A deadline already passed ends the child at once.
  EXPECT_EQ(clock.WithTimeout(parent, 0s).Reason(), &ErrDeadlineExceeded);
}

TEST(ManualClock, CancelBeforeTheDeadlineStaysACancel) {
  ManualClock clock;
  CancelScope scope{Context()};
  Context window = clock.WithTimeout(scope.Ctx(), 1s);
  scope.Cancel();
  // Passes the 1s deadline after the cancel: the first reason must stay and not be replaced by the
  // deadline.
  clock.Advance(2s);
  EXPECT_EQ(window.Reason(), &ErrCanceled);
}

TEST(ManualClock, WaitsOnContextsWakeAtTheDeadline) {
  ManualClock clock;
  Context window = clock.WithTimeout(Context(), 5s);
  std::mutex mu;
  std::condition_variable_any cv;
  std::atomic<bool> done{false};
  std::jthread waiter([&] {
    std::unique_lock lock(mu);
    // The condition stays false and the test notifies nobody, so done can turn true only because
    // the window ended.
    WaitFor(window, cv, lock, [] { return false; });
    done = true;
  });
  EXPECT_FALSE(testing::WaitUntil([&] { return done.load(); }, 20ms));
  clock.Advance(5s);
  EXPECT_TRUE(testing::WaitUntil([&] { return done.load(); }));
}

TEST(ManualClock, AutoAdvanceRunsSleepsThroughAtOnce) {
  ManualClock clock;
  clock.SetAutoAdvance(true);
  Context window = clock.WithTimeout(Context(), 2500ms);
  auto start = clock.Steady();
  int pauses = 0;
  // After sleeps of one second the clock stands at 1s and 2s, still inside the window of 2.5s. The
  // third sleep takes it to 3s and past the deadline, hence three pauses.
  while (!window.Done()) {
    EXPECT_TRUE(clock.SleepFor(Context(), 1s));
    ++pauses;
  }
  EXPECT_EQ(pauses, 3);
  EXPECT_EQ(clock.Steady() - start, 3s);
  EXPECT_EQ(window.Reason(), &ErrDeadlineExceeded);
}

TEST(ManualClock, StandsStillUntilMoved) {
  ManualClock clock(Time::ParseRFC3339("2024-05-01T10:00:00+02:00"));
  EXPECT_EQ(clock.Now(), clock.Now());
  EXPECT_EQ(clock.Steady(), clock.Steady());
  auto steady = clock.Steady();
  clock.Advance(std::chrono::minutes(90));
  EXPECT_EQ(clock.Now().RFC3339(), "2024-05-01T11:30:00+02:00");
  EXPECT_EQ(clock.Steady() - steady, std::chrono::minutes(90));
  // Set moves the wall clock alone; the steady reading keeps the 90 minutes it had gained.
  clock.Set(Time());
  EXPECT_TRUE(clock.Now().IsZero());
  EXPECT_EQ(clock.Steady() - steady, std::chrono::minutes(90));
}

TEST(Ticker, TicksEveryPeriodAndDropsMissedTicks) {
  ManualClock clock;
  clock.SetAutoAdvance(true);
  auto start = clock.Steady();
  Ticker ticker(clock, 30s);
  ASSERT_TRUE(ticker.Wait(Context()));
  EXPECT_EQ(clock.Steady() - start, 30s);
  ASSERT_TRUE(ticker.Wait(Context()));
  EXPECT_EQ(clock.Steady() - start, 60s);

  // Busy for three and a half periods: one tick is pending and comes at
  // once, the others are dropped; the next one keeps the rhythm.
  clock.Advance(105s);
  // 60s + 105s = 165s, past the ticks due at 90s, 120s and 150s. One of them is delivered without
  // moving the clock, and the next comes at 180s, not at 195s.
  ASSERT_TRUE(ticker.Wait(Context()));
  EXPECT_EQ(clock.Steady() - start, 165s);
  ASSERT_TRUE(ticker.Wait(Context()));
  EXPECT_EQ(clock.Steady() - start, 180s);

  clock.Advance(10s);
  // Starts a new period at 180s + 10s = 190s, so the tick comes at 220s instead of 210s.
  ticker.Reset();
  ASSERT_TRUE(ticker.Wait(Context()));
  EXPECT_EQ(clock.Steady() - start, 220s);
}

TEST(Ticker, StopEndsTheWait) {
  ManualClock clock;
  Ticker ticker(clock, 60s);
  CancelScope scope{Context()};
  std::atomic<int> result{-1};
  std::jthread waiter([&] { result = ticker.Wait(scope.Ctx()) ? 1 : 0; });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  scope.Cancel();
  ASSERT_TRUE(testing::WaitUntil([&] { return result >= 0; }));
  EXPECT_EQ(result, 0);
  // A stopped context gets no tick, even one that is due.
  clock.Advance(60s);
  EXPECT_FALSE(ticker.Wait(scope.Ctx()));
}

TEST(Ticker, WakesWhenTheTestMovesTheClock) {
  ManualClock clock;
  Ticker ticker(clock, 60s);
  std::atomic<int> ticks{0};
  CancelScope scope{Context()};
  std::jthread pinger([&] {
    while (ticker.Wait(scope.Ctx())) ++ticks;
  });
  for (int i = 1; i <= 3; ++i) {
    // Both waits keep the rounds apart. Two advances in a row could leave more than one tick due,
    // and since missed ticks are dropped, the count would stay short of i.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(60s);
    ASSERT_TRUE(testing::WaitUntil([&] { return ticks == i; }));
  }
  // Needed before the end of the test: pinger is destroyed before scope, and its join would hang
  // if the loop were still waiting for a tick.
  scope.Cancel();
}

TEST(SystemClock, ReadsTheRealTimeInTheLocalZone) {
  const Clock& clock = System();
  const Time before = Time::FromUnix(std::time(nullptr));
  const Time now = clock.Now();
  EXPECT_TRUE(now.Location().IsLocal());
  EXPECT_FALSE(now.Before(before));
  // The earlier reading is cut to whole seconds, so the difference can near one second even
  // without any delay.
  EXPECT_LT(now.Sub(before), 5s);
}

TEST(SystemClock, SleepsOnTheRealClock) {
  const Clock& clock = System();
  auto start = clock.Steady();
  EXPECT_TRUE(clock.SleepFor(Context(), 1ms));
  EXPECT_GE(clock.Steady() - start, 1ms);
  EXPECT_FALSE(clock.SleepFor(Context().WithTimeout(1ms), 1h));
  EXPECT_EQ(clock.WithTimeout(Context(), 1h).Reason(), nullptr);
}

}  // namespace
}  // namespace varnel::util
