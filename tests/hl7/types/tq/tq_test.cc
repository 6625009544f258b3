#include "hl7/types/tq/tq.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "hl7/parser/parser.h"
#include "hl7/sch/sch.h"
#include "hl7/writer/writer.h"

namespace varnel::hl7::types::tq {
namespace {

using util::Time;
using util::Zone;

class TQTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
  }
};

TEST_F(TQTest, StartAndEnd) {
  const Time ten = Time::FromCivil(2024, 3, 15, 10, 0, 0, 0, Zone::Local());
  const Time half_past = Time::FromCivil(2024, 3, 15, 10, 30, 0, 0, Zone::Local());
  struct Case {
    std::string text;
    std::optional<Time> start, end;
  } cases[] = {
      {"^^^202403151000^202403151030", ten, half_past},
      {"^^^20240315100000+0100^20240315103000.000", ten, half_past},
      {"^^^tomorrow^202403151030", std::nullopt, half_past},  // not a timestamp: no start
      {"^^^202403151000", ten, std::nullopt},
      {"^^^^202403151030", std::nullopt, half_past},
      {"^^^202403151000&20240316", ten, std::nullopt},  // subcomponent 1 only
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Repetition r = parser::ParseFieldFromString(c.text).Get(1).value_or(Repetition());
    UnparsedTQ tq(r);
    EXPECT_EQ(tq.StartTime(), c.start);
    EXPECT_EQ(tq.EndTime(), c.end);
  }
}

TEST_F(TQTest, SCHTimingQuantityGrowsTheSegment) {
  Message m = parser::ParseMessage("MSH|^~\\&|A\rSCH|1|2|3|4");
  Segment& seg = m.At("SCH");
  ASSERT_EQ(seg.size(), 5u);
  const std::string before = writer::DefaultEncoder.Encode(m);

  sch::UnparsedSCH sch(seg);
  UnparsedTQ tq = sch.TimingQuantity();
  EXPECT_EQ(seg.size(), 12u);
  EXPECT_EQ(seg[11].size(), 1u);
  EXPECT_EQ(&tq.repetition(), &seg[11][0]);
  EXPECT_FALSE(tq.StartTime());
  EXPECT_FALSE(tq.EndTime());
  EXPECT_EQ(writer::DefaultEncoder.Encode(m), before);

  // A second call finds the same place and adds nothing.
  EXPECT_EQ(&sch.TimingQuantity().repetition(), &seg[11][0]);
  EXPECT_EQ(seg.size(), 12u);
}

TEST_F(TQTest, SCHTimingQuantityReadsTheFirstRepetition) {
  Message m = parser::ParseMessage(
      "MSH|^~\\&|A\rSCH|1|2|3|4|5|6|7|8|9|10|^^^202403151000^202403151030~^^^202401010000|12");
  sch::UnparsedSCH sch(m.At("SCH"));
  UnparsedTQ tq = sch.TimingQuantity();
  EXPECT_EQ(tq.StartTime(), Time::FromCivil(2024, 3, 15, 10, 0, 0, 0, Zone::Local()));
  EXPECT_EQ(m.At("SCH").size(), 13u);
  EXPECT_EQ(m.At("SCH")[11].size(), 2u);
}

}  // namespace
}  // namespace varnel::hl7::types::tq
