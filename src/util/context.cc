#include "util/context.h"

#include <algorithm>
#include <functional>

namespace varnel::util {

void Context::ThrowIfDone() const {
  if (const Error* reason = Reason()) throw *reason;
}

const Error* Context::Reason() const {
  if (Stopped()) return &ErrCanceled;
  if (Expired()) return &ErrDeadlineExceeded;
  return nullptr;
}

std::optional<Context::Clock::duration> Context::Remaining() const {
  if (!deadline_) return std::nullopt;
  auto left = *deadline_ - Clock::now();
  return std::max(left, Clock::duration::zero());
}

Context Context::WithDeadline(TimePoint deadline) const {
  Context child = *this;
  if (!child.deadline_ || deadline < *child.deadline_) child.deadline_ = deadline;
  return child;
}

struct CancelScope::Link {
  std::stop_source source;
  std::optional<std::stop_callback<std::function<void()>>> follow;
};

CancelScope::CancelScope(const Context& parent) : link_(std::make_shared<Link>()) {
  auto* source = &link_->source;
  link_->follow.emplace(parent.StopToken(), std::function<void()>([source] { source->request_stop(); }));
  ctx_ = Context(link_->source.get_token(), parent.Deadline());
  ctx_.keep_ = link_;
}

void CancelScope::Cancel() { link_->source.request_stop(); }

bool SleepFor(const Context& ctx, Context::Clock::duration d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  auto until = Context::Clock::now() + d;
  bool cut_by_deadline = ctx.Deadline() && *ctx.Deadline() < until;
  cv.wait_until(lock, ctx.StopToken(), cut_by_deadline ? *ctx.Deadline() : until, [] { return false; });
  return !ctx.Stopped() && !cut_by_deadline;
}

}  // namespace varnel::util
