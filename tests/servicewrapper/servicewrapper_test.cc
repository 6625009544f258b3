/*
 * Checks that the wrapper turns the ways a service run can end into one returned error, or null on
 * success. It calls a factory for the runner, starts it with a child of the caller's context,
 * waits for the task group and then cancels that child. The fake runner keeps the context it was
 * given, so the tests can look at it after the run.
 */
#include "servicewrapper/servicewrapper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>

#include "testing/errors.h"
#include "testing/wait.h"
#include "util/clock.h"

namespace varnel::servicewrapper {
namespace {

// Two separate sentinels, so a test can tell a start-up error from one thrown by the running task.
const Error ErrStartUp{errors::kSentinel, "start-up failed"};
const Error ErrTask{errors::kSentinel, "task failed"};

class RecordedError : public TypedError<RecordedError> {
 public:
  using TypedError::TypedError;
};

// A runner whose start and single task do what the test says, and which
// keeps the context that it was started with.
class FakeRunner final : public AsyncRunner {
 public:
  std::function<void()> start;                     // throws a start-up error
  std::function<void(const util::Context&)> task;  // the run; throws its error
  std::optional<util::Context> started;
  std::atomic<bool> stoppedDuringRun{false};

  // The context is stored before start can throw, so even a failed start leaves it for the test to
  // examine. The task gets this same context rather than the one the group passes in.
  std::shared_ptr<util::TaskGroup> RunAsync(const util::Context& ctx) override {
    started = ctx;
    if (start) start();
    auto group = std::make_shared<util::TaskGroup>();
    group->Spawn([this, ctx](const util::Context&) {
      if (task) task(ctx);
      // Reached only when the task returns normally; if it throws, the flag keeps its initial
      // false.
      stoppedDuringRun = ctx.Stopped();
    });
    return group;
  }
};

TEST(ServiceWrapper, ResultsOfFactoryStartAndRun) {
  struct Case {
    std::string name;
    bool factoryFails = false;
    std::function<void()> start;
    std::function<void(const util::Context&)> task;
    // Points at the sentinel itself, which errors::Is then looks for beneath the added text.
    const Error* kind;  // nullptr: no error
    std::string text;
  } cases[] = {
      {"factory error returned unchanged", true, nullptr, nullptr, &ErrStartUp, "config: cannot read"},
      {"start-up error returned", false, [] { throw errors::Wrap(ErrStartUp, "accounts"); }, nullptr, &ErrStartUp,
       "accounts: start-up failed"},
      {"the group's error returned", false, nullptr,
       [](const util::Context&) { throw errors::Wrap(ErrTask, "runner shutdown"); }, &ErrTask,
       "runner shutdown: task failed"},
      {"a run without error", false, nullptr, [](const util::Context&) {}, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto runner = std::make_shared<FakeRunner>();
    runner->start = c.start;
    runner->task = c.task;
    int made = 0;
    ServiceWrapper wrapper;
    // The return type is spelled out because the body returns a pointer to the derived FakeRunner.
    ErrorPtr err = wrapper.Run(util::Context::Background(), "run", [&]() -> std::shared_ptr<AsyncRunner> {
      ++made;
      if (c.factoryFails) throw errors::OfKind(ErrStartUp, "config: cannot read");
      return runner;
    });
    EXPECT_EQ(made, 1);
    if (c.kind == nullptr) {
      EXPECT_EQ(err, nullptr) << testing::TextOf(err);
    } else {
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err->Text(), c.text);
      EXPECT_TRUE(errors::Is(*err, *c.kind));
    }
    // Without a runner there was no start, so there is no context to check.
    if (c.factoryFails) {
      EXPECT_FALSE(runner->started.has_value());
      continue;
    }
    // The run's context is the wrapper's own child: alive while the run
    // goes on, cancelled once it is over, also after a failed start.
    ASSERT_TRUE(runner->started.has_value());
    EXPECT_FALSE(runner->stoppedDuringRun);
    EXPECT_TRUE(runner->started->Stopped());
  }
}

// The error must come back without being copied into a plain Error, since As could then no longer
// find the derived type.
TEST(ServiceWrapper, TypedErrorsKeepTheirType) {
  auto runner = std::make_shared<FakeRunner>();
  runner->start = [] { throw RecordedError("typed"); };
  ServiceWrapper wrapper;
  ErrorPtr err = wrapper.run(util::Context::Background(), [&] { return runner; });
  ASSERT_NE(err, nullptr);
  EXPECT_NE(errors::As<RecordedError>(*err), nullptr);
}

TEST(ServiceWrapper, CancellingTheCallersContextEndsTheRun) {
  util::CancelScope parent{util::Context::Background()};
  FakeRunner runner;
  std::atomic<bool> waiting{false};
  // The flag goes up once the task is running, and the canceller waits for it. The cancellation
  // therefore hits a run in progress, not one that has yet to start.
  runner.task = [&](const util::Context& ctx) {
    waiting = true;
    // Far longer than a test may take: the sleep has to end through the cancellation, and the next
    // line turns that into ErrCanceled.
    util::SleepFor(ctx, std::chrono::hours(1));
    ctx.ThrowIfDone();
  };
  ServiceWrapper wrapper;
  // Declared after the scope and the flag it uses, so it is joined before they are destroyed.
  std::jthread canceller([&] {
    EXPECT_TRUE(testing::WaitUntil([&] { return waiting.load(); }));
    parent.Cancel();
  });
  ErrorPtr err = wrapper.runSync(parent.Ctx(), runner);
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(errors::Is(*err, util::ErrCanceled));
}

}  // namespace
}  // namespace varnel::servicewrapper
