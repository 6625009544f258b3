/*
 * Pins the JSON form of the two iMedOne time wrappers: epoch milliseconds as a quoted decimal
 * string, and a plain calendar date. The table tests pass each case through util::json::Encode or
 * Decode and compare exact text or the resulting time. Milliseconds do not survive a round trip:
 * writing keeps them, reading cuts to the whole second.
 */
#include "imedone/api/times.h"

#include <gtest/gtest.h>

namespace varnel::imedone::api {
namespace {

using util::Time;

// Digits below a millisecond are cut, not rounded: 999'999'999 ns ends in 999. The zone does not
// matter, as 09:30 at +3600 s is 08:30 UTC.
TEST(IMedOneEpochMilliTest, WritesExactMilliseconds) {
  struct Case {
    Time time;
    const char* json;
  } cases[] = {
      {Time::FromUnix(1738312200), R"("1738312200000")"},
      {Time::FromUnix(1738312200, 500'000'000), R"("1738312200500")"},
      {Time::FromUnix(1738312200, 999'999'999), R"("1738312200999")"},
      {Time::FromUnix(0), R"("0")"},
      {Time::FromUnixMilli(-1), R"("-1")"},
      {Time::FromCivil(2025, 1, 31, 9, 30, 0, 0, util::Zone::Fixed(3600)), R"("1738312200000")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::json::Encode(IMedOneEpochMilli{c.time}), c.json) << c.time.RFC3339();
  }
}

// The quotes are required, while a single sign and leading zeros are accepted. 9223372036854775808
// is 2^63, one past the signed 64-bit range, and must throw rather than wrap.
TEST(IMedOneEpochMilliTest, ReadsDecimalTextsToTheWholeSecondInUTC) {
  struct Case {
    const char* json;
    const char* want;  // RFC 3339, or nullptr for a decoding error
  } cases[] = {
      {R"("1738312200000")", "2025-01-31T08:30:00Z"},
      {R"("1738312200500")", "2025-01-31T08:30:00Z"},
      {R"("1738312200999")", "2025-01-31T08:30:00Z"},
      {R"("0")", "1970-01-01T00:00:00Z"},
      {R"("+5000")", "1970-01-01T00:00:05Z"},
      {R"("-1500")", "1969-12-31T23:59:59Z"},  // truncated toward zero
      {R"("007")", "1970-01-01T00:00:00Z"},
      {"1738312200000", nullptr},
      {"true", nullptr},
      {R"("")", nullptr},
      {R"("1.5")", nullptr},
      {R"("1e3")", nullptr},
      {R"("12a")", nullptr},
      {R"(" 1")", nullptr},
      {R"("-")", nullptr},
      {R"("+-5")", nullptr},
      {R"("0x10")", nullptr},
      {R"("9223372036854775808")", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    IMedOneEpochMilli t;
    if (c.want == nullptr) {
      EXPECT_THROW(util::json::Decode(c.json, t), Error);
      continue;
    }
    util::json::Decode(c.json, t);
    EXPECT_EQ(t.time.RFC3339(), c.want);
    EXPECT_EQ(t.time.Location(), util::Zone::UTC());
  }
}

// Starts from 60 s so that a reset to the epoch would show.
TEST(IMedOneEpochMilliTest, NullLeavesTheValue) {
  IMedOneEpochMilli t{Time::FromUnix(60)};
  util::json::Decode("null", t);
  EXPECT_EQ(t.time, Time::FromUnix(60));
}

// The Local() case passes only where the process's zone is one hour ahead of UTC in January.
TEST(IMedOneDateTest, WritesTheDateInTheTimesOwnZone) {
  struct Case {
    Time time;
    const char* json;
  } cases[] = {
      {Time(), R"("0001-01-01")"},
      {Time::FromUnix(1738312200), R"("2025-01-31")"},
      // 2025-02-01T00:30Z shown an hour behind UTC is still the 31st.
      {Time::FromCivil(2025, 1, 31, 23, 30, 0, 0, util::Zone::Fixed(-3600)), R"("2025-01-31")"},
      // 23:30 UTC is already the next day in the local zone (one hour ahead).
      {Time::FromUnix(1738366200).Local(), R"("2025-02-01")"},
      {Time::FromCivil(987, 6, 5, 0, 0, 0, 0, util::Zone::UTC()), R"("0987-06-05")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::json::Encode(IMedOneDate{c.time}), c.json) << c.time.RFC3339();
  }
}

}  // namespace
}  // namespace varnel::imedone::api
