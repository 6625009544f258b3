// A group of threads with shared cancellation: the first task that fails
// stops the group's context, and Wait returns that first failure.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "util/context.h"
#include "util/errors.h"

namespace varnel::util {

class TaskGroup {
 public:
  using Task = std::function<void(const Context&)>;

  explicit TaskGroup(const Context& parent = Context());
  // Stops the group and joins every task.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The group's context: stopped when the parent is, on the first failure,
  // or by Stop.
  const Context& Ctx() const { return scope_.Ctx(); }

  // Starts a task on its own thread; allowed from any thread, also from a
  // task of the group and while Wait runs. A task fails by throwing.
  void Spawn(Task task);

  // Waits for every task (also those spawned meanwhile) and returns the
  // first failure, or nullptr.
  ErrorPtr Wait();

  void Stop() { scope_.Cancel(); }

  // Threads that are still held (running, or finished and not yet joined).
  size_t ThreadCount() const;

 private:
  void ReapLocked(std::unique_lock<std::mutex>& lock);

  CancelScope scope_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::list<std::jthread> threads_;
  std::vector<std::list<std::jthread>::iterator> finished_;
  size_t running_ = 0;
  ErrorPtr first_;
};

}  // namespace varnel::util
