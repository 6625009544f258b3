// The cancellable context of an operation: a stop token plus an optional
// deadline. Children narrow the deadline or add a stop source of their own
// that follows the parent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "util/errors.h"

namespace varnel::util {

inline const Error ErrCanceled{errors::sentinel, "context canceled"};
inline const Error ErrDeadlineExceeded{errors::sentinel, "context deadline exceeded"};

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  // The background context: never stopped, no deadline.
  Context() = default;
  explicit Context(std::stop_token token, std::optional<TimePoint> deadline = std::nullopt)
      : token_(std::move(token)), deadline_(deadline) {}

  static Context Background() { return Context(); }

  const std::stop_token& StopToken() const { return token_; }
  const std::optional<TimePoint>& Deadline() const { return deadline_; }

  bool Stopped() const { return token_.stop_requested(); }
  bool Expired() const { return deadline_ && Clock::now() >= *deadline_; }
  bool Done() const { return Stopped() || Expired(); }

  // Throws ErrCanceled or ErrDeadlineExceeded when done.
  void ThrowIfDone() const;
  // The reason this context is done (ErrCanceled or ErrDeadlineExceeded),
  // or nullptr while it is not.
  const Error* Reason() const;

  // Time left until the deadline (nullopt without one; zero when passed).
  std::optional<Clock::duration> Remaining() const;

  // A child whose deadline is the earlier of the parent's and the given one.
  Context WithDeadline(TimePoint deadline) const;
  Context WithTimeout(Clock::duration timeout) const { return WithDeadline(Clock::now() + timeout); }

 private:
  friend class CancelScope;
  std::stop_token token_;
  std::optional<TimePoint> deadline_;
  // Keeps a linked stop source alive for as long as a copy of the child exists.
  std::shared_ptr<void> keep_;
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
  struct Link;
  std::shared_ptr<Link> link_;
  Context ctx_;
};

// Sleeps for the duration unless the context ends first. Returns true when
// the full duration passed.
bool SleepFor(const Context& ctx, Context::Clock::duration d);

// Waits on the condition variable until pred holds, the context is stopped
// or its deadline passes. Returns pred().
template <class Pred>
bool WaitFor(const Context& ctx, std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
             Pred pred) {
  if (ctx.Deadline()) {
    return cv.wait_until(lock, ctx.StopToken(), *ctx.Deadline(), pred);
  }
  return cv.wait(lock, ctx.StopToken(), pred);
}

}  // namespace varnel::util
