#include "hl7/message.h"

#include <gtest/gtest.h>

namespace varnel::hl7 {
namespace {

TEST(MessageTest, ReferencesSurviveGrowth) {
  Message m;
  Segment& pid = m.At("PID");
  Field& f3 = pid.At(3);
  for (int i = 0; i < 100; ++i) m.At("Z" + std::to_string(i));
  pid.At(50);
  f3.SetString("X");
  EXPECT_EQ(m.GetString("PID", 3, 1, 1, 1), "X");
}

}  // namespace
}  // namespace varnel::hl7
