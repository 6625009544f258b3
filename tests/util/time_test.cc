#include "util/time.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/process.h"
#include "util/errors.h"

namespace varnel::util {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
constexpr int64_t kMaxUnix = 253402300799;   // 9999-12-31T23:59:59Z
constexpr int32_t kCET = 3600;
constexpr int32_t kCEST = 7200;

using varnel::testing::RunCommand;

// Runs the tests that read the local zone in the zone CTest sets, also when
// the binary is started by hand.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz == nullptr ? std::nullopt : std::optional<std::string>(tz);
    Use("CET-1CEST,M3.5.0,M10.5.0/3");
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void Use(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(Time, ZeroTimeIsARealValue) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Unix(), kZeroUnix);
  EXPECT_EQ(zero.RFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.Civil().weekday, Weekday::Monday);
  EXPECT_EQ(zero, Time::FromCivil(1, 1, 1, 0, 0, 0, 0, Zone::UTC()));
  EXPECT_EQ(zero, Time::ParseRFC3339("0001-01-01T00:00:00Z"));
  // The zero instant shown elsewhere is still zero; one nanosecond later is not.
  EXPECT_TRUE(zero.In(-5 * 3600).IsZero());
  EXPECT_FALSE(zero.Add(nanoseconds(1)).IsZero());
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
}

// Civil fields, epoch values and RFC 3339 text of the same values, from
// every direction.
TEST(Time, CivilEpochAndTextAgree) {
  struct Case {
    int year, month, day, hour, minute, second, nanosecond;
    int32_t offset;
    int64_t unix;
    int nsec;
    Weekday weekday;
    const char* text;
  };
  const Case cases[] = {
      {1, 1, 1, 0, 0, 0, 0, 0, kZeroUnix, 0, Weekday::Monday, "0001-01-01T00:00:00Z"},
      {9999, 12, 31, 23, 59, 59, 999999999, 0, kMaxUnix, 999999999, Weekday::Friday, "9999-12-31T23:59:59.999999999Z"},
      {9999, 12, 31, 23, 59, 59, 0, 14 * 3600, kMaxUnix - 14 * 3600, 0, Weekday::Friday, "9999-12-31T23:59:59+14:00"},
      {1970, 1, 1, 0, 0, 0, 0, 0, 0, 0, Weekday::Thursday, "1970-01-01T00:00:00Z"},
      {1969, 12, 31, 23, 59, 59, 500000000, 0, -1, 500000000, Weekday::Wednesday, "1969-12-31T23:59:59.5Z"},
      {1969, 12, 31, 23, 59, 59, 1, 0, -1, 1, Weekday::Wednesday, "1969-12-31T23:59:59.000000001Z"},
      {1900, 2, 28, 23, 0, 0, 0, -3600, -2203891200, 0, Weekday::Wednesday, "1900-02-28T23:00:00-01:00"},
      {2000, 2, 29, 12, 30, 0, 120000000, 5 * 3600 + 1800, 951807600, 120000000, Weekday::Tuesday,
       "2000-02-29T12:30:00.12+05:30"},
      {2024, 7, 15, 8, 5, 9, 0, -(9 * 3600 + 30 * 60), 1721064909, 0, Weekday::Monday, "2024-07-15T08:05:09-09:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Time t =
        Time::FromCivil(c.year, c.month, c.day, c.hour, c.minute, c.second, c.nanosecond, Zone::Fixed(c.offset));
    EXPECT_EQ(t.Unix(), c.unix);
    EXPECT_EQ(t.Nanosecond(), c.nsec);
    EXPECT_EQ(t.Offset(), c.offset);
    const CivilTime civil = t.Civil();
    EXPECT_EQ(civil.year, c.year);
    EXPECT_EQ(civil.month, c.month);
    EXPECT_EQ(civil.day, c.day);
    EXPECT_EQ(civil.hour, c.hour);
    EXPECT_EQ(civil.minute, c.minute);
    EXPECT_EQ(civil.second, c.second);
    EXPECT_EQ(civil.nanosecond, c.nanosecond);
    EXPECT_EQ(civil.weekday, c.weekday);
    EXPECT_EQ(t.RFC3339(), c.text);
    EXPECT_EQ(Time::ParseRFC3339(c.text), t);
    EXPECT_TRUE(Time::FromUnix(c.unix, c.nsec).Equal(t));
  }
}

TEST(Time, FieldsOutOfRangeCarryOver) {
  const Zone zone = Zone::Fixed(kCET);
  EXPECT_EQ(Time::FromCivil(2023, 13, 1, 0, 0, 0, 0, zone).RFC3339(), "2024-01-01T00:00:00+01:00");
  EXPECT_EQ(Time::FromCivil(2024, 3, 0, 0, 0, 0, 0, zone).RFC3339(), "2024-02-29T00:00:00+01:00");
  EXPECT_EQ(Time::FromCivil(2024, 1, 1, 0, 0, 0, -1, zone).RFC3339(), "2023-12-31T23:59:59.999999999+01:00");
  EXPECT_EQ(Time::FromCivil(2024, 12, 25 + 90, 0, 0, 0, 0, zone).RFC3339(), "2025-03-25T00:00:00+01:00");
  EXPECT_EQ(Time::FromCivil(2024, 1, 1, 24 * 3 + 1, 61, 0, 0, zone).RFC3339(), "2024-01-04T02:01:00+01:00");
}

TEST(Time, DaysInMonth) {
  EXPECT_EQ(DaysInMonth(2024, 2), 29);
  EXPECT_EQ(DaysInMonth(2023, 2), 28);
  EXPECT_EQ(DaysInMonth(1900, 2), 28);
  EXPECT_EQ(DaysInMonth(2000, 2), 29);
  EXPECT_EQ(DaysInMonth(2024, 4), 30);
  EXPECT_EQ(DaysInMonth(2024, 12), 31);
  EXPECT_EQ(DaysInMonth(2024, 13), 0);
}

TEST(Time, InstantEqualityVersusExactEquality) {
  const Time utc = Time::ParseRFC3339("2024-05-01T08:00:00Z");
  const Time berlin = Time::ParseRFC3339("2024-05-01T10:00:00+02:00");
  EXPECT_TRUE(utc.Equal(berlin));
  EXPECT_NE(utc, berlin);
  EXPECT_EQ(berlin.UTC(), utc);
  EXPECT_EQ(utc.In(kCEST), berlin);
  EXPECT_EQ(berlin.RFC3339(), "2024-05-01T10:00:00+02:00");
  EXPECT_EQ(utc.In(kCEST).Hour(), 10);
  EXPECT_EQ(Zone::Fixed(0), Zone::UTC());
  EXPECT_EQ(Time::ParseRFC3339("2024-05-01T08:00:00+00:00"), utc);
  EXPECT_EQ(Time::ParseRFC3339("2024-05-01T08:00:00-00:00"), utc);

  const Time later = utc.Add(nanoseconds(1));
  EXPECT_TRUE(berlin.Before(later));
  EXPECT_TRUE(later.After(berlin));
  EXPECT_FALSE(berlin.Before(utc));
  EXPECT_EQ(berlin.Compare(utc), 0);
  EXPECT_EQ(berlin.Compare(later), -1);
  EXPECT_EQ(later.Compare(berlin), 1);
}

TEST(Time, AddAndSub) {
  const Time t = Time::ParseRFC3339("1970-01-01T00:00:00.25Z");
  EXPECT_EQ(t.Add(-milliseconds(500)).RFC3339(), "1969-12-31T23:59:59.75Z");
  EXPECT_EQ(t.Add(-nanoseconds(1'250'000'001)).RFC3339(), "1969-12-31T23:59:58.999999999Z");
  EXPECT_EQ(t.Add(milliseconds(750)).RFC3339(), "1970-01-01T00:00:01Z");
  EXPECT_EQ(t.Add(-milliseconds(500)).Sub(t), -milliseconds(500));
  EXPECT_EQ(t.Sub(t.Add(-nanoseconds(1'250'000'001))), nanoseconds(1'250'000'001));
  // The offset is kept.
  EXPECT_EQ(t.In(-3600).Add(hours(30)).RFC3339(), "1970-01-02T05:00:00.25-01:00");
  // Spans beyond what nanoseconds hold saturate instead of overflowing.
  const Time max = Time::ParseRFC3339("9999-12-31T23:59:59.999999999Z");
  EXPECT_EQ(max.Sub(Time()), nanoseconds::max());
  EXPECT_EQ(Time().Sub(max), nanoseconds::min());
  EXPECT_EQ(Time().Add(hours(24)).Sub(Time()), hours(24));
}

TEST(Time, Truncate) {
  struct Case {
    const char* in;
    nanoseconds precision;
    const char* want;
  };
  const Case cases[] = {
      {"2024-05-01T10:47:13.987654321+05:30", milliseconds(1), "2024-05-01T10:47:13.987+05:30"},
      {"2024-05-01T10:47:13.987654321+05:30", seconds(1), "2024-05-01T10:47:13+05:30"},
      {"2024-05-01T10:47:13.987654321+05:30", minutes(1), "2024-05-01T10:47:00+05:30"},
      // Hours and days are whole in UTC, not on the wall clock.
      {"2024-05-01T10:47:13+05:30", hours(1), "2024-05-01T10:30:00+05:30"},
      {"2024-05-01T03:47:13+05:30", hours(24), "2024-04-30T05:30:00+05:30"},
      // Before the epoch it rounds toward the past.
      {"1969-12-31T23:59:59.987654321Z", seconds(1), "1969-12-31T23:59:59Z"},
      {"1969-12-31T23:59:59.987654321Z", milliseconds(10), "1969-12-31T23:59:59.98Z"},
      {"1969-12-31T23:59:59.987654321Z", minutes(1), "1969-12-31T23:59:00Z"},
      {"0001-01-01T00:00:00.5Z", seconds(1), "0001-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", milliseconds(1), "9999-12-31T23:59:59.999Z"},
      {"2024-05-01T10:47:13.5Z", nanoseconds(0), "2024-05-01T10:47:13.5Z"},
      {"2024-05-01T10:47:13.5Z", -seconds(1), "2024-05-01T10:47:13.5Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} to {}ns", c.in, c.precision.count()));
    EXPECT_EQ(Time::ParseRFC3339(c.in).Truncate(c.precision).RFC3339(), c.want);
  }
}

TEST(Time, EpochMilliseconds) {
  struct Case {
    int64_t milli;
    const char* text;
  };
  const Case cases[] = {
      {1738312200000, "2025-01-31T08:30:00Z"},
      {1738312200500, "2025-01-31T08:30:00.5Z"},
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {-1001, "1969-12-31T23:59:58.999Z"},
      {kZeroUnix * 1000, "0001-01-01T00:00:00Z"},
      {kMaxUnix * 1000 + 999, "9999-12-31T23:59:59.999Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Time t = Time::FromUnixMilli(c.milli);
    EXPECT_EQ(t.RFC3339(), c.text);
    EXPECT_EQ(t.Location(), Zone::UTC());
    EXPECT_EQ(Time::ParseRFC3339(c.text).UnixMilli(), c.milli);
  }
  // Sub-millisecond parts are dropped toward the past, also before 1970.
  EXPECT_EQ(Time::ParseRFC3339("2025-01-31T09:30:00.999999+01:00").UnixMilli(), 1738312200999);
  EXPECT_EQ(Time::FromUnix(-1, 999'999).UnixMilli(), -1000);
}

TEST(Time, ParseRFC3339Rejects) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "time: cannot parse \"\" as RFC 3339: expected 4 digits of year at position 0"},
      {"2024-13-01T00:00:00Z", "time: cannot parse \"2024-13-01T00:00:00Z\" as RFC 3339: month out of range"},
      {"2024-02-30T00:00:00Z", "time: cannot parse \"2024-02-30T00:00:00Z\" as RFC 3339: day out of range"},
      {"2023-02-29T00:00:00Z", "time: cannot parse \"2023-02-29T00:00:00Z\" as RFC 3339: day out of range"},
      {"0000-01-01T00:00:00Z", "time: cannot parse \"0000-01-01T00:00:00Z\" as RFC 3339: year out of range"},
      {"2024-01-01T24:00:00Z", "time: cannot parse \"2024-01-01T24:00:00Z\" as RFC 3339: hour out of range"},
      {"2024-01-01T23:60:00Z", "time: cannot parse \"2024-01-01T23:60:00Z\" as RFC 3339: minute out of range"},
      {"2024-12-31T23:59:60Z", "time: cannot parse \"2024-12-31T23:59:60Z\" as RFC 3339: second out of range"},
      {"2024-1-01T00:00:00Z",
       "time: cannot parse \"2024-1-01T00:00:00Z\" as RFC 3339: expected 2 digits of month at position 5"},
      {"2024-01-01 00:00:00Z", "time: cannot parse \"2024-01-01 00:00:00Z\" as RFC 3339: expected 'T' at position 10"},
      {"2024-01-01t00:00:00Z", "time: cannot parse \"2024-01-01t00:00:00Z\" as RFC 3339: expected 'T' at position 10"},
      {"2024-01-01T00:00", "time: cannot parse \"2024-01-01T00:00\" as RFC 3339: expected ':' at position 16"},
      {"2024-01-01T00:00:00",
       "time: cannot parse \"2024-01-01T00:00:00\" as RFC 3339: expected \"Z\" or a numeric offset at position 19"},
      {"2024-01-01T00:00:00z",
       "time: cannot parse \"2024-01-01T00:00:00z\" as RFC 3339: expected \"Z\" or a numeric offset at position 19"},
      {"2024-01-01T00:00:00.Z",
       "time: cannot parse \"2024-01-01T00:00:00.Z\" as RFC 3339: expected digits after the decimal point"},
      {"2024-01-01T00:00:00,5Z",
       "time: cannot parse \"2024-01-01T00:00:00,5Z\" as RFC 3339: expected \"Z\" or a numeric offset at position 19"},
      {"2024-01-01T00:00:00+0100",
       "time: cannot parse \"2024-01-01T00:00:00+0100\" as RFC 3339: expected ':' at position 22"},
      {"2024-01-01T00:00:00+24:00",
       "time: cannot parse \"2024-01-01T00:00:00+24:00\" as RFC 3339: offset hours out of range"},
      {"2024-01-01T00:00:00+01:60",
       "time: cannot parse \"2024-01-01T00:00:00+01:60\" as RFC 3339: offset minutes out of range"},
      {"2024-01-01T00:00:00Z ",
       "time: cannot parse \"2024-01-01T00:00:00Z \" as RFC 3339: unexpected text after the time at position 20"},
      {"2024-01-01T00:00:00+01:00\n",
       "time: cannot parse \"2024-01-01T00:00:00+01:00\\n\" as RFC 3339: unexpected text after the time at position "
       "25"},
      {"+2024-01-01T00:00:00Z",
       "time: cannot parse \"+2024-01-01T00:00:00Z\" as RFC 3339: expected 4 digits of year at position 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      Time::ParseRFC3339(c.text);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.Text(), c.error);
    }
  }
}

TEST(Time, ParseRFC3339Fractions) {
  struct Case {
    const char* text;
    int nsec;
    const char* written;
  };
  const Case cases[] = {
      {"2024-01-01T00:00:00.1Z", 100000000, "2024-01-01T00:00:00.1Z"},
      {"2024-01-01T00:00:00.120+01:00", 120000000, "2024-01-01T00:00:00.12+01:00"},
      {"2024-01-01T00:00:00.000Z", 0, "2024-01-01T00:00:00Z"},
      {"2024-01-01T00:00:00.123456789-03:00", 123456789, "2024-01-01T00:00:00.123456789-03:00"},
      // Digits past nanoseconds are dropped, not rounded.
      {"2024-01-01T00:00:00.1234567899999Z", 123456789, "2024-01-01T00:00:00.123456789Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Time t = Time::ParseRFC3339(c.text);
    EXPECT_EQ(t.Nanosecond(), c.nsec);
    EXPECT_EQ(t.RFC3339(), c.written);
  }
}

// The civil calendar against Python's datetime, an independent
// implementation of the same proleptic Gregorian calendar.
TEST(Time, CalendarMatchesPython) {
  std::vector<std::pair<int64_t, int32_t>> values = {
      {kZeroUnix, 0},    {kZeroUnix + 86399, 3600},
      {kMaxUnix, 0},     {kMaxUnix - 50000, -43200},
      {-1, 0},           {-86400 * 365LL * 70 - 1, 19800},
      {951782400, 0},    {4107542400, -3600},
      {-12219292800, 0}, {1709164800, 49500},
  };
  // A spread of instants across the whole range, at assorted offsets.
  for (int64_t i = 1; i < 40; ++i) {
    values.emplace_back(kZeroUnix + i * ((kMaxUnix - kZeroUnix) / 40) + i * 7919,
                        static_cast<int32_t>((i % 29 - 14) * 1800));
  }
  std::string script =
      "import datetime as d\n"
      "z = d.datetime(1970, 1, 1, tzinfo=d.timezone.utc)\n"
      "for s, o in [";
  for (const auto& [sec, off] : values) script += fmt::format("({}, {}),", sec, off);
  script +=
      "]:\n"
      "    t = (z + d.timedelta(seconds=s)).astimezone(d.timezone(d.timedelta(seconds=o)))\n"
      "    print(t.isoformat().replace(\"+00:00\", \"Z\"), t.isoweekday() % 7)\n";
  const std::string out = RunCommand("/usr/bin/python3 -c '" + script + "'");
  std::string mine;
  for (const auto& [sec, off] : values) {
    const Time t = Time::FromUnix(sec).In(off);
    mine += fmt::format("{} {}\n", t.RFC3339(), static_cast<int>(t.DayOfWeek()));
  }
  ASSERT_FALSE(out.empty()) << "python3 did not run";
  EXPECT_EQ(mine, out);
}

TEST(Time, DatesMatchDateCommand) {
  for (const int64_t sec : {int64_t{0}, int64_t{-1}, int64_t{951868800}, kZeroUnix, kMaxUnix, int64_t{-2208988800}}) {
    SCOPED_TRACE(sec);
    const std::string out = RunCommand(fmt::format("date -u -d @{} +%Y-%m-%dT%H:%M:%S", sec));
    ASSERT_FALSE(out.empty());
    std::string want = out.substr(0, out.find('\n'));
    // date writes year 1 without leading zeros.
    if (want.size() < 19) want.insert(0, 19 - want.size(), '0');
    EXPECT_EQ(Time::FromUnix(sec).RFC3339(), want + "Z");
  }
}

TEST_F(LocalZone, DaylightSavingGapAndOverlap) {
  struct Case {
    int year, month, day, hour, minute;
    const char* want;
  };
  const Case cases[] = {
      {2024, 1, 15, 12, 0, "2024-01-15T12:00:00+01:00"},
      {2024, 7, 15, 12, 0, "2024-07-15T12:00:00+02:00"},
      // Spring forward at 02:00 local: 02:00 to 02:59 do not exist and are
      // read with the winter offset, landing as far past the change.
      {2024, 3, 31, 1, 59, "2024-03-31T01:59:00+01:00"},
      {2024, 3, 31, 2, 0, "2024-03-31T03:00:00+02:00"},
      {2024, 3, 31, 2, 30, "2024-03-31T03:30:00+02:00"},
      {2024, 3, 31, 3, 0, "2024-03-31T03:00:00+02:00"},
      // Fall back at 03:00 local: 02:00 to 02:59 happen twice; the first,
      // summer-time one is taken.
      {2024, 10, 27, 1, 59, "2024-10-27T01:59:00+02:00"},
      {2024, 10, 27, 2, 30, "2024-10-27T02:30:00+02:00"},
      {2024, 10, 27, 3, 0, "2024-10-27T03:00:00+01:00"},
      // The zone rule holds across the whole range.
      {1, 1, 1, 0, 0, "0001-01-01T00:00:00+01:00"},
      {9999, 7, 1, 0, 0, "9999-07-01T00:00:00+02:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    const Time t = Time::FromCivil(c.year, c.month, c.day, c.hour, c.minute, 0, 0, Zone::Local());
    EXPECT_EQ(t.RFC3339(), c.want);
    EXPECT_TRUE(t.Equal(Time::ParseRFC3339(c.want)));
    EXPECT_TRUE(t.Location().IsLocal());
  }

  // Walking over the changes: the offset follows the instant.
  const Time before_spring = Time::ParseRFC3339("2024-03-31T01:59:59+01:00").Local();
  EXPECT_EQ(before_spring.Offset(), kCET);
  EXPECT_EQ(before_spring.Add(seconds(1)).RFC3339(), "2024-03-31T03:00:00+02:00");
  const Time first_pass = Time::ParseRFC3339("2024-10-27T02:59:59+02:00").Local();
  const Time second_pass = first_pass.Add(seconds(1));
  EXPECT_EQ(second_pass.RFC3339(), "2024-10-27T02:00:00+01:00");
  EXPECT_EQ(second_pass.Hour(), 2);
  // A local calendar day across a change is 23 or 25 hours long.
  const auto day_length = [](int month, int day) {
    return Time::FromCivil(2024, month, day + 1, 0, 0, 0, 0, Zone::Local())
        .Sub(Time::FromCivil(2024, month, day, 0, 0, 0, 0, Zone::Local()));
  };
  EXPECT_EQ(day_length(3, 31), hours(23));
  EXPECT_EQ(day_length(10, 27), hours(25));
  EXPECT_EQ(day_length(6, 1), hours(24));
}

TEST_F(LocalZone, OffsetsMatchDateCommand) {
  for (const char* when : {"2024-03-31T00:59:59Z", "2024-03-31T01:00:00Z", "2024-10-27T00:59:59Z",
                           "2024-10-27T01:00:00Z", "2100-08-01T00:00:00Z",
                           // The C library applies the rule's summer time from 1970 on only.
                           "1850-06-01T00:00:00Z", "1969-07-01T00:00:00Z", "9999-07-01T00:00:00Z"}) {
    SCOPED_TRACE(when);
    const Time t = Time::ParseRFC3339(when);
    const std::string out =
        RunCommand(fmt::format("TZ='CET-1CEST,M3.5.0,M10.5.0/3' date -d @{} +%Y-%m-%dT%H:%M:%S%:z", t.Unix()));
    EXPECT_EQ(t.Local().RFC3339() + "\n", out);
  }
}

TEST_F(LocalZone, FollowsTZ) {
  const Time t = Time::ParseRFC3339("2024-07-01T12:00:00Z");
  EXPECT_EQ(t.Local().Offset(), kCEST);
  Use("UTC0");
  EXPECT_EQ(t.Local().RFC3339(), "2024-07-01T12:00:00Z");
  Use("EST5EDT,M3.2.0,M11.1.0");
  EXPECT_EQ(t.Local().RFC3339(), "2024-07-01T08:00:00-04:00");
  EXPECT_EQ(Time::FromCivil(2024, 1, 1, 0, 0, 0, 0, Zone::Local()).RFC3339(), "2024-01-01T00:00:00-05:00");
}

}  // namespace
}  // namespace varnel::util
