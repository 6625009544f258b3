#include "util/logging/throttle.h"

#include <gtest/gtest.h>

#include "testing/log_capture.h"

namespace varnel::util::logging {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> Logged(const testing::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& r : logs.Records()) {
    out.push_back(r.message + " " + testing::AttrText(r, "reason") + " " + testing::AttrText(r, "count"));
  }
  return out;
}

TEST(Throttle, OneRecordPerReasonAndIntervalWithTheCountSinceTheLast) {
  testing::LogCapture logs;
  ManualClock clock;
  Throttle throttle(clock, 10s, 3);
  auto event = [&](const std::string& reason) { throttle.Log("dropped", reason, {{"reason", reason}}); };
  event("late");
  event("late");
  event("refused");
  clock.Advance(9s);
  event("late");
  clock.Advance(1s);
  event("late");
  // Past the table's size, new reasons share one entry.
  event("b");
  event("c");
  event("d");
  EXPECT_EQ(Logged(logs), (std::vector<std::string>{"dropped late 1", "dropped refused 1", "dropped late 3",
                                                    "dropped b 1", "dropped c 1"}));
}

}  // namespace
}  // namespace varnel::util::logging
