// The cancellable context of an operation: a stop token plus an optional
// deadline on the real monotonic clock. Children narrow the deadline or add
// a stop source of their own that follows the parent. Deadlines on a clock
// that tests move by hand are made by that clock (util/clock.h), which
// stops such a child when its time comes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "util/errors.h"

namespace varnel::util {

inline const Error ErrCanceled{errors::kSentinel, "context canceled"};
inline const Error ErrDeadlineExceeded{errors::kSentinel, "context deadline exceeded"};

class Context;

namespace detail {
struct StopLink;
// A child of parent with a stop source of its own that follows the
// parent's, and the link that stops it; for clocks that end contexts at
// their deadlines.
std::pair<Context, std::shared_ptr<StopLink>> LinkedChild(const Context& parent);
// Stops the child with the reason (ErrCanceled or ErrDeadlineExceeded),
// unless it was stopped before.
void Stop(StopLink& link, const Error& reason);
}  // namespace detail

class Context {
 public:
  // Deadlines are on the real monotonic clock.
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  // The background context: never stopped, no deadline.
  Context() = default;
  explicit Context(std::stop_token token, std::optional<TimePoint> deadline = std::nullopt)
      : token_(std::move(token)), deadline_(deadline) {}

  static Context Background() { return Context(); }

  const std::stop_token& StopToken() const { return token_; }
  const std::optional<TimePoint>& Deadline() const { return deadline_; }

  bool Stopped() const { return token_.stop_requested(); }
  bool Expired() const { return deadline_ && std::chrono::steady_clock::now() >= *deadline_; }
  bool Done() const { return Stopped() || Expired(); }

  // Throws ErrCanceled or ErrDeadlineExceeded when done.
  void ThrowIfDone() const;
  // The reason this context is done (ErrCanceled, or ErrDeadlineExceeded
  // also for a deadline that a clock ended it at), or nullptr while it is
  // not.
  const Error* Reason() const;

  // Time left until the deadline (nullopt without one; zero when passed).
  std::optional<Duration> Remaining() const;

  // A child whose deadline is the earlier of the parent's and the given one.
  Context WithDeadline(TimePoint deadline) const;
  Context WithTimeout(Duration timeout) const { return WithDeadline(std::chrono::steady_clock::now() + timeout); }

 private:
  friend class CancelScope;
  friend std::pair<Context, std::shared_ptr<detail::StopLink>> detail::LinkedChild(const Context&);
  std::stop_token token_;
  std::optional<TimePoint> deadline_;
  // The stop source of a child that has one of its own (and why it was
  // stopped), alive for as long as a copy of the child exists.
  std::shared_ptr<detail::StopLink> link_;
};

// A child context with a stop source of its own, stopped when the parent is
// stopped or when Cancel is called. Cancels on destruction.
class CancelScope {
 public:
  explicit CancelScope(const Context& parent);
  ~CancelScope() { Cancel(); }
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

  const Context& Ctx() const { return ctx_; }
  void Cancel();

 private:
  std::shared_ptr<detail::StopLink> link_;
  Context ctx_;
};

// Waits on the condition variable until pred holds, the context is stopped
// or its deadline passes. Returns pred().
template <class Pred>
bool WaitFor(const Context& ctx, std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, Pred pred) {
  if (ctx.Deadline()) {
    return cv.wait_until(lock, ctx.StopToken(), *ctx.Deadline(), pred);
  }
  return cv.wait(lock, ctx.StopToken(), pred);
}

}  // namespace varnel::util
