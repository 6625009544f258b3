// Runs the service in the foreground: makes the runner, starts it and
// waits for the group that yields the error which stopped it.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "util/context.h"
#include "util/errors.h"
#include "util/taskgroup.h"

namespace varnel::servicewrapper {

class AsyncRunner {
 public:
  virtual ~AsyncRunner() = default;
  // Starts the service under the context and returns the group to wait
  // on; what its Wait returns is the run's final error. Throws a start-up
  // error (tasks started before it may still run).
  virtual std::shared_ptr<util::TaskGroup> RunAsync(const util::Context& ctx) = 0;
};

// Makes the runner; throws what keeps it from being made.
using Factory = std::function<std::shared_ptr<AsyncRunner>()>;

// Errors are returned, not thrown: nullptr when the run ended without one.
// The wrapper keeps the runner it made for as long as it lives, since after
// a failed start tasks may still use it; the program ends then without
// destroying either.
class ServiceWrapper {
 public:
  // run(ctx, factory); the command is not consulted.
  ErrorPtr Run(const util::Context& ctx, std::string_view command, const Factory& factory);

  // Calls the factory and returns its error unchanged, or else
  // runSync(ctx, runner).
  ErrorPtr run(const util::Context& ctx, const Factory& factory);

  // Starts the runner with a child of ctx that is cancelled once the run
  // is over (also when RunAsync fails) and returns RunAsync's error or the
  // group's result.
  ErrorPtr runSync(const util::Context& ctx, AsyncRunner& runner);

 private:
  std::shared_ptr<AsyncRunner> runner_;
};

}  // namespace varnel::servicewrapper
