// Whether another thread of this process waits in the kernel: for tests
// that must act only once a thread is blocked (in a sleep, waiting for a
// slot or a reply) instead of sleeping a fixed time and hoping it is.
//
// A thread is asleep in any blocking call, so the thread under watch marks
// the point right before the call of interest (an atomic flag, its id
// published), and the test waits for the mark first and then for the sleep:
//
//   std::atomic<pid_t> sleeper{0};
//   std::jthread stopper([&] {
//     ASSERT_TRUE(testing::WaitUntil([&] { return sleeper != 0; }));
//     ASSERT_TRUE(testing::WaitUntilAsleep(sleeper));
//     source.request_stop();
//   });
//   sleeper = testing::ThreadId();
//   EXPECT_FALSE(util::SleepFor(ctx, 1h));
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>

#include "testing/wait.h"

namespace varnel::testing {

// The kernel's id of the calling thread.
pid_t ThreadId();

// Whether the thread of this process is asleep in the kernel (waiting on a
// futex, a poll, a socket, a timer). A running or runnable thread is not,
// nor one that has ended.
bool Asleep(pid_t tid);

// Whether a thread of this process is inside the system call of that
// number (SYS_accept4, say), for a thread whose id the test cannot know.
bool AThreadIsIn(long syscall_number);

// Waits until the thread is asleep in the kernel.
::testing::AssertionResult WaitUntilAsleep(pid_t tid, std::chrono::milliseconds timeout = kWaitLimit);

}  // namespace varnel::testing
