// The one seam for time: every component that reads the time, waits,
// pauses, ticks or bounds a wait by a deadline of its own takes a Clock, so
// that tests drive time by hand instead of waiting for it.
//
// - Now: the wall-clock time, for values (timestamps written to HL7 and the
//   platform).
// - Steady: the monotonic time that pauses, intervals and deadlines are
//   measured in.
// - SleepFor / SleepUntil: a pause that ends early when the context is
//   stopped (or its own deadline passes).
// - WithTimeout / WithDeadline: a child context that ends when the clock
//   reaches the deadline (a retry window, say).
// - Ticker: a tick every period, with missed ticks dropped.
//
// SystemClock is the real one (System() is the process-wide instance);
// ManualClock stands still until a test moves it. Real I/O limits (socket
// and HTTP time-outs) stay on the real clock: they bound how long a peer
// may take, not when the system acts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "util/context.h"
#include "util/time.h"

namespace varnel::util {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  // The wall-clock time.
  virtual Time Now() const = 0;
  // The monotonic time.
  virtual TimePoint Steady() const = 0;

  // Blocks until Steady() reaches `at`, or the context is stopped or its own
  // deadline passes. Returns whether `at` was reached.
  virtual bool SleepUntil(const Context& ctx, TimePoint at) const = 0;
  bool SleepFor(const Context& ctx, Duration d) const { return SleepUntil(ctx, Steady() + d); }

  // A child of ctx that also ends when this clock reaches the deadline; its
  // Reason() is then ErrDeadlineExceeded. (A deadline of the parent still
  // holds.)
  virtual Context WithDeadline(const Context& ctx, TimePoint deadline) const = 0;
  Context WithTimeout(const Context& ctx, Duration timeout) const { return WithDeadline(ctx, Steady() + timeout); }
};

// The real clocks; the wall-clock time is shown in the local zone.
class SystemClock final : public Clock {
 public:
  Time Now() const override;
  TimePoint Steady() const override { return std::chrono::steady_clock::now(); }
  bool SleepUntil(const Context& ctx, TimePoint at) const override;
  Context WithDeadline(const Context& ctx, TimePoint deadline) const override { return ctx.WithDeadline(deadline); }
};

// The process-wide real clock.
const Clock& System();

// Sleeps for the duration on the clock unless the context ends first.
// Returns true when the full duration passed.
inline bool SleepFor(const Context& ctx, Clock::Duration d, const Clock& clock = System()) {
  return clock.SleepFor(ctx, d);
}

// A clock for tests: it stands still until Advance moves it, which wakes
// the sleepers and ends the contexts whose time has come. Safe to use from
// several threads.
//
// A test that wants a sleep to end waits until it has begun
// (WaitForSleepers), then advances. With auto-advance on, a sleep instead
// moves the clock to its end at once, as if time passed only while the code
// sleeps: for code on one thread whose only waits are on this clock (a
// retry loop, say), which then runs through without any real wait.
class ManualClock final : public Clock {
 public:
  // The wall-clock time starts at `now`; the monotonic time at an arbitrary
  // point. Both move together.
  explicit ManualClock(Time now = Time());
  ~ManualClock() override;

  Time Now() const override;
  TimePoint Steady() const override;
  bool SleepUntil(const Context& ctx, TimePoint at) const override;
  Context WithDeadline(const Context& ctx, TimePoint deadline) const override;

  void Advance(Duration d);
  // Sets the wall-clock time only; the monotonic time never goes back.
  void Set(Time now);
  void SetAutoAdvance(bool on);

  // The threads sleeping on this clock now (SleepFor, SleepUntil,
  // Ticker::Wait).
  size_t Sleepers() const;
  // Waits in real time, at most `limit`, until at least n threads sleep on
  // this clock.
  bool WaitForSleepers(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct State;
  // Moves the time to `to` and ends the contexts whose deadline it reached.
  void MoveTo(std::unique_lock<std::mutex>& lock, TimePoint to) const;
  std::shared_ptr<State> state_;
};

// A tick every period on a clock, the first one period after it was made.
// A tick that finds nobody waiting stays pending, so the next Wait returns
// at once; of several missed ticks only one is kept, so a slow consumer
// never sees a burst. Used by one thread at a time.
class Ticker {
 public:
  Ticker(const Clock& clock, Clock::Duration period);

  // Waits for the next tick. Returns false when the context ended first.
  bool Wait(const Context& ctx);
  // The next tick comes one period from now.
  void Reset();

 private:
  const Clock& clock_;
  Clock::Duration period_;
  Clock::TimePoint next_;
};

}  // namespace varnel::util
