// Waiting in tests for something another thread or process brings about.
// Where a real wait cannot be avoided, a test waits for a condition with a
// generous limit instead of sleeping for a fixed time, so a loaded machine
// only makes it slower, never wrong.
#pragma once

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

namespace varnel::testing {

using namespace std::chrono_literals;

// The limit of waits that only a stuck test reaches.
inline constexpr std::chrono::milliseconds kWaitLimit = 10s;

// Checks the predicate until it holds or the timeout passes (first at once,
// then every millisecond or so). Use as
// ASSERT_TRUE(WaitUntil([&] { return peer.Accepted() == 2; }));
::testing::AssertionResult WaitUntil(const std::function<bool()>& predicate,
                                     std::chrono::milliseconds timeout = kWaitLimit);

}  // namespace varnel::testing
