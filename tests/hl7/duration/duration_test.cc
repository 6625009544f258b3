/*
 * Checks how a whole number and a unit are turned into nanoseconds. The unit is "s" or "min" in
 * exactly this case, or empty for seconds, and an empty value gives no duration rather than an
 * error. One table holds accepted input, the other the exact error texts.
 */
#include "hl7/duration/duration.h"

#include <gtest/gtest.h>

#include "util/errors.h"

namespace varnel::hl7::duration {
namespace {

using namespace std::chrono_literals;

// The last rows lie at the edge of signed 64-bit nanoseconds, about 9223372036.85 seconds.
// 153722867 minutes are 9223372020 seconds and still fit, while one minute more would be
// 9223372080 and is in the error table.
TEST(Duration, Parse) {
  struct Case {
    std::string value, unit;
    std::optional<std::chrono::nanoseconds> want;
  } cases[] = {
      {"30", "min", 30min},
      {"45", "", 45s},
      {"45", "s", 45s},
      {"-5", "s", -5s},
      {"+5", "s", 5s},
      {"007", "", 7s},
      {"0", "min", 0s},
      {"", "", std::nullopt},
      {"", "h", std::nullopt},  // no value: the unit is not looked at
      {"9223372036", "s", 9223372036s},
      {"-9223372036", "s", -9223372036s},
      {"153722867", "min", 153722867min},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parse(c.value, c.unit), c.want) << c.value << " " << c.unit;
  }
}

TEST(Duration, Errors) {
  struct Case {
    std::string value, unit, error;
  } cases[] = {
      {"1.5", "s", "hl7: unparseable duration: \"1.5\""},
      {"1.5", "h", "hl7: unparseable duration: \"1.5\""},  // the value is read first
      {"45", "h", "hl7: unknown unit for duration: \"h\""},
      {"45", "S", "hl7: unknown unit for duration: \"S\""},
      {"45", "MIN", "hl7: unknown unit for duration: \"MIN\""},
      {"abc", "", "hl7: unparseable duration: \"abc\""},
      {" 5", "", "hl7: unparseable duration: \" 5\""},
      {"5 ", "", "hl7: unparseable duration: \"5 \""},
      {"-", "", "hl7: unparseable duration: \"-\""},
      {"+", "", "hl7: unparseable duration: \"+\""},
      {"+-5", "", "hl7: unparseable duration: \"+-5\""},
      {"--5", "", "hl7: unparseable duration: \"--5\""},
      {"0x10", "", "hl7: unparseable duration: \"0x10\""},
      // Nanoseconds past the 64-bit range would wrap around.
      {"9223372037", "s", "hl7: unparseable duration: \"9223372037\""},
      {"-9223372037", "s", "hl7: unparseable duration: \"-9223372037\""},
      {"153722868", "min", "hl7: unparseable duration: \"153722868\""},
      {"99999999999999999999", "s", "hl7: unparseable duration: \"99999999999999999999\""},
  };
  for (const auto& c : cases) {
    try {
      (void)Parse(c.value, c.unit);
      // Reached only when Parse did not throw. The failure is not fatal, so the remaining rows are
      // still tried.
      ADD_FAILURE() << c.value << " " << c.unit << ": no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.Text(), c.error);
    }
  }
}

}  // namespace
}  // namespace varnel::hl7::duration
