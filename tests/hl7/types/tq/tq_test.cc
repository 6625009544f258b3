/*
 * Checks that a timing quantity gives its start from component 4 and its end from component 5,
 * each read on its own, so a missing or malformed one leaves the other intact.
 */
#include "hl7/types/tq/tq.h"

#include <gtest/gtest.h>

#include "testing/pinned_zone.h"

#include "hl7/parser/parser.h"

namespace varnel::hl7::types::tq {
namespace {

using util::Time;
using util::Zone;

using TQTest = ::varnel::testing::PinnedZoneTest;

TEST_F(TQTest, StartAndEnd) {
  // Both forms of the start match this because the pinned zone is +01:00 in March: 202403151000
  // without an offset and 20240315100000+0100 name one instant.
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

}  // namespace
}  // namespace varnel::hl7::types::tq
