#include "util/taskgroup.h"

namespace varnel::util {

TaskGroup::TaskGroup(const Context& parent) : scope_(parent) {}

TaskGroup::~TaskGroup() {
  Stop();
  Wait();
}

void TaskGroup::ReapLocked(std::unique_lock<std::mutex>& lock) {
  std::vector<std::jthread> done;
  for (auto it : finished_) {
    done.push_back(std::move(*it));
    threads_.erase(it);
  }
  finished_.clear();
  lock.unlock();
  // A finished task has nothing left to run but its return, so these joins
  // are short; they happen outside the lock all the same.
  for (auto& t : done) t.join();
  lock.lock();
}

void TaskGroup::Spawn(Task task) {
  std::unique_lock lock(mu_);
  ReapLocked(lock);
  ++running_;
  threads_.emplace_back();
  auto it = std::prev(threads_.end());
  try {
    *it = std::jthread([this, it, task = std::move(task)] {
      ErrorPtr failure;
      try {
        task(Ctx());
      } catch (...) {
        failure = errors::FromException(std::current_exception());
      }
      std::lock_guard guard(mu_);
      if (failure && !first_) {
        first_ = failure;
        scope_.Cancel();
      }
      finished_.push_back(it);
      --running_;
      cv_.notify_all();
    });
  } catch (...) {
    threads_.erase(it);
    --running_;
    throw;
  }
}

ErrorPtr TaskGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return running_ == 0; });
  ReapLocked(lock);
  // Every finished thread has been reaped and none run, so none are left.
  return first_;
}

size_t TaskGroup::ThreadCount() const {
  std::lock_guard guard(mu_);
  return threads_.size();
}

}  // namespace varnel::util
