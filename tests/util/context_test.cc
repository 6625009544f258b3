/*
 * Checks how deadlines and stops travel through contexts: from parent to child, never back, and
 * into copies that outlive the scope they came from. These tests run on real time, so the bounds
 * are wide where a slow machine could matter. The last test stops a sleeping thread from a second
 * one.
 */
#include "util/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/threads.h"
#include "testing/wait.h"
#include "util/clock.h"

namespace varnel::util {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundIsNeverDone) {
  Context ctx;
  EXPECT_FALSE(ctx.Done());
  EXPECT_EQ(ctx.Reason(), nullptr);
  EXPECT_FALSE(ctx.Remaining().has_value());
}

TEST(Context, ChildDeadlineNeverExtendsParent) {
  Context parent = Context().WithTimeout(50ms);
  Context longer = parent.WithTimeout(1h);
  // The hour asked for lies past the 50ms of the parent, so the child takes over the parent's
  // deadline unchanged.
  EXPECT_EQ(longer.Deadline(), parent.Deadline());
  Context shorter = parent.WithTimeout(1ms);
  EXPECT_LT(*shorter.Deadline(), *parent.Deadline());
  ASSERT_TRUE(testing::WaitUntil([&] { return shorter.Done(); }));
  EXPECT_EQ(shorter.Reason(), &ErrDeadlineExceeded);
  try {
    shorter.ThrowIfDone();
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(errors::Is(e, ErrDeadlineExceeded));
  }
}

TEST(Context, CancelScopeFollowsParentButNotTheOtherWay) {
  std::stop_source root;
  Context parent(root.get_token());
  CancelScope child(parent);
  Context copy = child.Ctx();
  {
    CancelScope sibling(parent);
    sibling.Cancel();
    EXPECT_TRUE(sibling.Ctx().Stopped());
  }
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(copy.Done());
  // The stop passes from the source through parent and child to the copy, which shares the state
  // of the scope's context.
  root.request_stop();
  EXPECT_TRUE(copy.Stopped());
  EXPECT_EQ(copy.Reason(), &ErrCanceled);
}

TEST(Context, CopyOutlivesScope) {
  std::stop_source root;
  Context copy;
  {
    CancelScope scope{Context(root.get_token())};
    copy = scope.Ctx();
  }
  // The scope cancels its context when it ends; the copy stays usable.
  EXPECT_TRUE(copy.Stopped());
  // A stop of the root after the scope is gone must not touch anything the scope owned.
  root.request_stop();
}

TEST(Context, SleepWakesOnStop) {
  std::stop_source src;
  Context ctx(src.get_token());
  std::atomic<pid_t> sleeper{0};
  std::jthread stopper([&] {
    // The stop comes once the sleep below has begun.
    EXPECT_TRUE(testing::WaitUntil([&] { return sleeper != 0; }));
    EXPECT_TRUE(testing::WaitUntilAsleep(sleeper));
    src.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  // Tells the stopper which thread to watch. Until this is set it holds back, so the stop meets a
  // sleep in progress and not one yet to start.
  sleeper = testing::ThreadId();
  EXPECT_FALSE(SleepFor(ctx, 1h));
  // Far below the hour asked for, yet generous to a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  stopper.join();
  EXPECT_TRUE(SleepFor(Context(), 1ms));
  EXPECT_FALSE(SleepFor(Context().WithTimeout(1ms), 1h));
}

}  // namespace
}  // namespace varnel::util
