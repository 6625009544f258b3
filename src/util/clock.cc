/*
 * Implements real time and hand-driven time behind one interface, and a ticker that works on
 * either. In the manual clock one mutex guards the state and one condition variable serves both
 * the sleepers and the tests waiting for them. Advance and auto-advanced sleeps go through MoveTo,
 * which wakes sleepers and stops contexts that are due.
 */
#include "util/clock.h"

namespace varnel::util {

Time SystemClock::Now() const {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return Time::FromUnix(0, ns).Local();
}

// The predicate is always false, so only the time or a stop request ends the wait, not a spurious
// wake-up. With `at` in 10 s and a context deadline in 4 s, it waits 4 s and returns false.
bool SystemClock::SleepUntil(const Context& ctx, TimePoint at) const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  bool cut_by_deadline = ctx.Deadline() && *ctx.Deadline() < at;
  cv.wait_until(lock, ctx.StopToken(), cut_by_deadline ? *ctx.Deadline() : at, [] { return false; });
  return !ctx.Stopped() && !cut_by_deadline;
}

// Made on first use, which C++ guarantees happens once even with several threads.
const Clock& System() {
  static const SystemClock clock;
  return clock;
}

struct ManualClock::State {
  struct Timer {
    TimePoint at;
    // Weak, so that a pending timer does not keep an abandoned context's link alive.
    std::weak_ptr<detail::StopLink> link;
  };

  std::mutex mu;
  std::condition_variable_any cv;
  Time wall;
  // Far from the epoch of the real monotonic clock, so that a deadline
  // mixed up between the two shows.
  TimePoint steady = TimePoint() + std::chrono::hours(24 * 365);
  bool auto_advance = false;
  size_t sleepers = 0;
  std::vector<Timer> timers;
};

ManualClock::ManualClock(Time now) : state_(std::make_shared<State>()) { state_->wall = std::move(now); }

ManualClock::~ManualClock() = default;

Time ManualClock::Now() const {
  std::lock_guard lock(state_->mu);
  return state_->wall;
}

Clock::TimePoint ManualClock::Steady() const {
  std::lock_guard lock(state_->mu);
  return state_->steady;
}

// Called with the lock held and returns with it held, but releases it in between, so the state may
// have changed by then. A target not after the present time does nothing, hence a negative Advance
// has no effect.
void ManualClock::MoveTo(std::unique_lock<std::mutex>& lock, TimePoint to) const {
  State& s = *state_;
  if (to <= s.steady) return;
  s.wall = s.wall.Add(std::chrono::duration_cast<std::chrono::nanoseconds>(to - s.steady));
  s.steady = to;
  std::vector<std::shared_ptr<detail::StopLink>> due;
  // Removes due timers, collecting those whose context still exists, and also drops later timers
  // whose context is gone.
  std::erase_if(s.timers, [&](const State::Timer& t) {
    if (t.at > to) return t.link.expired();
    if (auto link = t.link.lock()) due.push_back(std::move(link));
    return true;
  });
  s.cv.notify_all();
  // Stopping runs the stop callbacks of the contexts, which may take locks
  // of their own: not under this clock's lock.
  lock.unlock();
  for (auto& link : due) detail::Stop(*link, ErrDeadlineExceeded);
  lock.lock();
}

void ManualClock::Advance(Duration d) {
  std::unique_lock lock(state_->mu);
  MoveTo(lock, state_->steady + d);
}

void ManualClock::Set(Time now) {
  std::lock_guard lock(state_->mu);
  state_->wall = std::move(now);
}

void ManualClock::SetAutoAdvance(bool on) {
  std::lock_guard lock(state_->mu);
  state_->auto_advance = on;
}

bool ManualClock::SleepUntil(const Context& ctx, TimePoint at) const {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  // A finished context must not move the time.
  if (s.auto_advance && !ctx.Done()) MoveTo(lock, at);
  ++s.sleepers;
  // Wakes WaitForSleepers, which waits on the same condition variable.
  s.cv.notify_all();
  bool reached = WaitFor(ctx, s.cv, lock, [&] { return s.steady >= at; });
  --s.sleepers;
  return reached;
}

Context ManualClock::WithDeadline(const Context& ctx, TimePoint deadline) const {
  auto [child, link] = detail::LinkedChild(ctx);
  std::unique_lock lock(state_->mu);
  // A deadline equal to the present time counts as reached, as in MoveTo. The lock is released
  // first because stopping runs callbacks.
  if (deadline <= state_->steady) {
    lock.unlock();
    detail::Stop(*link, ErrDeadlineExceeded);
    return child;
  }
  state_->timers.push_back({deadline, link});
  return child;
}

size_t ManualClock::Sleepers() const {
  std::lock_guard lock(state_->mu);
  return state_->sleepers;
}

bool ManualClock::WaitForSleepers(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, limit, [&] { return state_->sleepers >= n; });
}

Ticker::Ticker(const Clock& clock, Clock::Duration period)
    : clock_(clock), period_(period), next_(clock.Steady() + period) {}

// A finished context wins over a pending tick, and a failed wait leaves the tick untaken. Ticks
// stay on the original grid: with period 10, next_ 10 and now 35, next_ advances by 10 * (25 / 10
// + 1) = 30 to 40. The period must not be zero, as it is the divisor.
bool Ticker::Wait(const Context& ctx) {
  if (ctx.Done()) return false;
  auto now = clock_.Steady();
  if (now < next_) {
    if (!clock_.SleepUntil(ctx, next_)) return false;
    now = clock_.Steady();
  }
  // This tick is taken; the ones missed meanwhile are dropped.
  next_ += period_ * ((now - next_) / period_ + 1);
  return true;
}

// Discards a pending tick and starts the grid anew from the present time.
void Ticker::Reset() { next_ = clock_.Steady() + period_; }

}  // namespace varnel::util
