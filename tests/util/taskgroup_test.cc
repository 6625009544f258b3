#include "util/taskgroup.h"

#include <gtest/gtest.h>

#include <atomic>

#include "util/clock.h"

namespace varnel::util {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, FirstFailureStopsOthersAndIsReturned) {
  TaskGroup group;
  std::atomic<bool> other_saw_stop{false};
  group.Spawn([&](const Context& ctx) {
    SleepFor(ctx, 1h);
    other_saw_stop = ctx.Stopped();
  });
  group.Spawn([](const Context&) { throw Error("first"); });
  ErrorPtr err = group.Wait();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), "first");
  EXPECT_TRUE(other_saw_stop);
}

TEST(TaskGroup, ParentStopReachesTasks) {
  std::stop_source root;
  TaskGroup group{Context(root.get_token())};
  group.Spawn([](const Context& ctx) { SleepFor(ctx, 1h); });
  root.request_stop();
  EXPECT_EQ(group.Wait(), nullptr);
}

TEST(TaskGroup, SpawnFromTaskWhileWaiting) {
  TaskGroup group;
  std::atomic<int> ran{0};
  group.Spawn([&](const Context&) {
    for (int i = 0; i < 10; ++i) {
      group.Spawn([&](const Context&) { ++ran; });
    }
  });
  EXPECT_EQ(group.Wait(), nullptr);
  EXPECT_EQ(ran, 10);
  EXPECT_EQ(group.ThreadCount(), 0u);
}

TEST(TaskGroup, FinishedThreadsAreReaped) {
  // A listener spawns a task per connection for as long as it runs; the
  // group must not hold a thread for every one it ever ran.
  TaskGroup group;
  std::atomic<int> ran{0};
  size_t most = 0;
  for (int i = 0; i < 3000; ++i) {
    group.Spawn([&](const Context&) { ++ran; });
    if (i % 50 == 0) std::this_thread::sleep_for(1ms);
    most = std::max(most, group.ThreadCount());
  }
  EXPECT_EQ(group.Wait(), nullptr);
  EXPECT_EQ(ran, 3000);
  EXPECT_LT(most, 1000u);
  EXPECT_EQ(group.ThreadCount(), 0u);
}

TEST(TaskGroup, ForeignExceptionsBecomeErrors) {
  TaskGroup group;
  group.Spawn([](const Context&) { throw std::runtime_error("std failure"); });
  ErrorPtr err = group.Wait();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), "std failure");
}

}  // namespace
}  // namespace varnel::util
