#include "util/context.h"

#include <algorithm>
#include <atomic>
#include <functional>

namespace varnel::util {

namespace detail {

// The stop source of a child context. The first Stop decides the reason;
// the reason is stored before the stop is requested, so whoever sees the
// stop also sees why.
struct StopLink {
  std::stop_source source;
  std::atomic<const Error*> reason{nullptr};
  std::optional<std::stop_callback<std::function<void()>>> follow;
};

void Stop(StopLink& link, const Error& reason) {
  const Error* none = nullptr;
  if (link.reason.compare_exchange_strong(none, &reason)) link.source.request_stop();
}

std::pair<Context, std::shared_ptr<StopLink>> LinkedChild(const Context& parent) {
  auto link = std::make_shared<StopLink>();
  StopLink* raw = link.get();
  // The parent's stop carries its reason down (a deadline that a clock
  // ended the parent at stays a deadline in the child). The callback runs
  // at once when the parent is stopped already.
  link->follow.emplace(parent.StopToken(), std::function<void()>([raw, parent] {
                         const Error* why = parent.Reason();
                         Stop(*raw, why != nullptr ? *why : ErrCanceled);
                       }));
  Context child(link->source.get_token(), parent.Deadline());
  child.link_ = link;
  return {std::move(child), std::move(link)};
}

}  // namespace detail

void Context::ThrowIfDone() const {
  if (const Error* reason = Reason()) throw *reason;
}

const Error* Context::Reason() const {
  if (Stopped()) {
    const Error* why = link_ ? link_->reason.load() : nullptr;
    return why != nullptr ? why : &ErrCanceled;
  }
  if (Expired()) return &ErrDeadlineExceeded;
  return nullptr;
}

std::optional<Context::Duration> Context::Remaining() const {
  if (!deadline_) return std::nullopt;
  auto left = *deadline_ - std::chrono::steady_clock::now();
  return std::max(left, Duration::zero());
}

Context Context::WithDeadline(TimePoint deadline) const {
  Context child = *this;
  if (!child.deadline_ || deadline < *child.deadline_) child.deadline_ = deadline;
  return child;
}

CancelScope::CancelScope(const Context& parent) {
  auto [ctx, link] = detail::LinkedChild(parent);
  ctx_ = std::move(ctx);
  link_ = std::move(link);
}

void CancelScope::Cancel() { detail::Stop(*link_, ErrCanceled); }

}  // namespace varnel::util
