/*
 * Polls a condition on the steady clock, so changes of the wall clock don't move the deadline.
 */
#include "testing/wait.h"

#include <thread>

namespace varnel::testing {

::testing::AssertionResult WaitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    // Checked before the deadline, so even a zero timeout tries once.
    if (predicate()) return ::testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() >= deadline) {
      return ::testing::AssertionFailure() << "condition not met within " << timeout.count() << "ms";
    }
    std::this_thread::sleep_for(pause);
    // Pauses run 100, 200, 400 µs and so on, capped at 5 ms.
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(5));
  }
}

}  // namespace varnel::testing
