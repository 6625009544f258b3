/*
 * Checks that the timing quantity of an SCH segment is read in place: the reader gives access to
 * the first repetition of field 11 and creates it when the segment is too short.
 */
#include "hl7/sch/sch.h"

#include <gtest/gtest.h>

#include "hl7/parser/parser.h"
#include "hl7/writer/writer.h"
#include "testing/pinned_zone.h"

namespace varnel::hl7::sch {
namespace {

using util::Time;
using util::Zone;
using SCHTest = ::varnel::testing::PinnedZoneTest;

TEST_F(SCHTest, TimingQuantityGrowsTheSegment) {
  Message m = parser::ParseMessage("MSH|^~\\&|A\rSCH|1|2|3|4");
  Segment& seg = m.At("SCH");
  ASSERT_EQ(seg.size(), 5u);
  const std::string before = writer::DefaultEncoder.Encode(m);

  UnparsedSCH sch(seg);
  types::tq::UnparsedTQ tq = sch.TimingQuantity();
  // Entry 0 is the segment type, so reaching field 11 takes 12 entries; the 5 before were the type
  // and four fields.
  EXPECT_EQ(seg.size(), 12u);
  EXPECT_EQ(seg[11].size(), 1u);
  EXPECT_EQ(&tq.repetition(), &seg[11][0]);
  EXPECT_FALSE(tq.StartTime());
  EXPECT_FALSE(tq.EndTime());
  // The added parts are empty and trailing, and the writer leaves those out, so the growth does
  // not show.
  EXPECT_EQ(writer::DefaultEncoder.Encode(m), before);

  // A second call finds the same place and adds nothing.
  EXPECT_EQ(&sch.TimingQuantity().repetition(), &seg[11][0]);
  EXPECT_EQ(seg.size(), 12u);
}

TEST_F(SCHTest, TimingQuantityReadsTheFirstRepetition) {
  Message m =
      parser::ParseMessage("MSH|^~\\&|A\rSCH|1|2|3|4|5|6|7|8|9|10|^^^202403151000^202403151030~^^^202401010000|12");
  UnparsedSCH sch(m.At("SCH"));
  types::tq::UnparsedTQ tq = sch.TimingQuantity();
  EXPECT_EQ(tq.StartTime(), Time::FromCivil(2024, 3, 15, 10, 0, 0, 0, Zone::Local()));
  EXPECT_EQ(m.At("SCH").size(), 13u);
  EXPECT_EQ(m.At("SCH")[11].size(), 2u);
}

}  // namespace
}  // namespace varnel::hl7::sch
