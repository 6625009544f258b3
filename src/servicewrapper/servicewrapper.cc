/*
 * Turns a factory and a context into one blocking service run, with exceptions from making or
 * starting the runner converted into returned errors.
 */
#include "servicewrapper/servicewrapper.h"

#include <exception>

namespace varnel::servicewrapper {

ErrorPtr ServiceWrapper::Run(const util::Context& ctx, std::string_view, const Factory& factory) {
  return run(ctx, factory);
}

ErrorPtr ServiceWrapper::run(const util::Context& ctx, const Factory& factory) {
  try {
    runner_ = factory();
  } catch (...) {
    return errors::FromException(std::current_exception());
  }
  if (!runner_) return std::make_shared<Error>("servicewrapper: the factory made no runner");
  return runSync(ctx, *runner_);
}

ErrorPtr ServiceWrapper::runSync(const util::Context& ctx, AsyncRunner& runner) {
  util::CancelScope scope(ctx);
  std::shared_ptr<util::TaskGroup> group;
  try {
    group = runner.RunAsync(scope.Ctx());
  } catch (...) {
    // Tasks started before the throw may still run under the child context, so cancelling it tells
    // them to stop.
    scope.Cancel();
    return errors::FromException(std::current_exception());
  }
  if (!group) {
    scope.Cancel();
    return std::make_shared<Error>("servicewrapper: the runner started no group");
  }
  ErrorPtr err = group->Wait();
  // Cancelled only after Wait, since the running service lives under this scope.
  scope.Cancel();
  return err;
}

}  // namespace varnel::servicewrapper
