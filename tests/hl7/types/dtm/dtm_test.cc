/*
 * Checks parsing of HL7 timestamps and writing them back, with the local zone pinned: +01:00 in
 * March, +02:00 in July. Parsing yields a time, a precision taken from how much text was given,
 * and whether a value was present; String and StringWithoutTZ use that precision to choose the
 * layout. Empty text is an absent value and is written as empty text, while malformed text throws.
 * Text from String carries the offset, so reading it back gives the same precision and offset.
 */
#include "hl7/types/dtm/dtm.h"

#include <gtest/gtest.h>

#include "testing/pinned_zone.h"

#include "util/errors.h"
#include "util/quote.h"

namespace varnel::hl7::types::dtm {
namespace {

using util::Time;
using util::Zone;

using DTMTest = ::varnel::testing::PinnedZoneTest;

TEST_F(DTMTest, ParseFromString) {
  struct Case {
    std::string text;
    std::optional<Zone> zone;
    // Follows from the length of the text: 8 digits give a day, 10 an hour, 12 a minute, 14 a
    // second.
    Precision precision;
    std::string rfc3339;  // the instant in the offset it carries
    // Checked apart from the text because RFC3339 shows only an offset, and a fixed +01:00 prints
    // like the local zone in March. +0100 keeps the local zone on 15 March but not on 15 July,
    // when local time is +02:00.
    bool keeps_zone;      // carries the given (or local) zone itself
  } cases[] = {
      {"20240315", std::nullopt, PrecisionDay, "2024-03-15T00:00:00+01:00", true},
      {"20240715", std::nullopt, PrecisionDay, "2024-07-15T00:00:00+02:00", true},
      {"2024031514", std::nullopt, PrecisionHour, "2024-03-15T14:00:00+01:00", true},
      {"202403151430", std::nullopt, PrecisionMinute, "2024-03-15T14:30:00+01:00", true},
      {"20240315143005", std::nullopt, PrecisionSecond, "2024-03-15T14:30:05+01:00", true},
      {"20240315143005.123", std::nullopt, PrecisionMillisecond, "2024-03-15T14:30:05.123+01:00", true},
      {"20240315143005,123", std::nullopt, PrecisionMillisecond, "2024-03-15T14:30:05.123+01:00", true},
      // An offset equal to the local one at that instant keeps the local zone.
      {"20240315143005.123+0100", std::nullopt, PrecisionMillisecond, "2024-03-15T14:30:05.123+01:00", true},
      // Fractions of any other length than three are seconds with a fraction.
      {"20240315143005.1+0100", std::nullopt, PrecisionSecond, "2024-03-15T14:30:05.1+01:00", true},
      {"20240315143005.6789+0100", std::nullopt, PrecisionSecond, "2024-03-15T14:30:05.6789+01:00", true},
      {"20240315143005,12", std::nullopt, PrecisionSecond, "2024-03-15T14:30:05.12+01:00", true},
      {"20240315143005.1234567891234", std::nullopt, PrecisionSecond, "2024-03-15T14:30:05.123456789+01:00", true},
      // Offsets are kept as given, never converted.
      {"20240715143005+0100", std::nullopt, PrecisionSecond, "2024-07-15T14:30:05+01:00", false},
      {"20240315143005-0530", std::nullopt, PrecisionSecond, "2024-03-15T14:30:05-05:30", false},
      {"20240315143005+0000", std::nullopt, PrecisionSecond, "2024-03-15T14:30:05Z", false},
      {"202403151430+0200", std::nullopt, PrecisionMinute, "2024-03-15T14:30:00+02:00", false},
      {"2024031514-0100", std::nullopt, PrecisionHour, "2024-03-15T14:00:00-01:00", false},
      {"20240315+0100", std::nullopt, PrecisionDay, "2024-03-15T00:00:00+01:00", true},
      // A given zone serves for text without an offset.
      {"20240315143005", Zone::UTC(), PrecisionSecond, "2024-03-15T14:30:05Z", true},
      {"20240315", Zone::Fixed(-3 * 3600), PrecisionDay, "2024-03-15T00:00:00-03:00", true},
      {"20240315143005-0300", Zone::Fixed(-3 * 3600), PrecisionSecond, "2024-03-15T14:30:05-03:00", true},
      {"20240229", std::nullopt, PrecisionDay, "2024-02-29T00:00:00+01:00", true},
      {"00010101", Zone::UTC(), PrecisionDay, "0001-01-01T00:00:00Z", true},
      {"99991231235959.999+0000", Zone::UTC(), PrecisionMillisecond, "9999-12-31T23:59:59.999Z", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    DTM got = ParseFromString(c.text, c.zone);
    EXPECT_TRUE(got.Present);
    EXPECT_EQ(got.Precision, c.precision);
    EXPECT_EQ(got.Time.RFC3339(), c.rfc3339);
    const Zone given = c.zone.value_or(Zone::Local());
    EXPECT_EQ(got.Time.Location() == given, c.keeps_zone) << got.Time.Location().Name();
    // The same text always reads the same way.
    EXPECT_EQ(ParseFromString(c.text, c.zone), got);
  }
}

TEST_F(DTMTest, ParseFromStringEmpty) {
  // Absent is not an error: the result equals a default DTM, so callers must look at Present
  // before using the time.
  DTM got = ParseFromString("");
  EXPECT_FALSE(got.Present);
  EXPECT_EQ(got, DTM{});
}

TEST_F(DTMTest, ParseFromStringFails) {
  // A layout must use up the whole text and its parts must be in range, so a text passes only if
  // one layout fits exactly; 2024 and 202403 fail because the day is required.
  const char* texts[] = {
      "2024",                  // year alone
      "202403",                // year and month
      "2024031",               // short day
      "20240230",              // 30 February
      "20230229",              // no leap year
      "20241301",              // month 13
      "20240015",              // month 0
      "20240100",              // day 0
      "2024031524",            // hour 24
      "202403151460",          // minute 60
      "20240315143060",        // second 60
      "20240315143005.",       // separator without digits
      "20240315143005.12a",    // junk after the fraction
      "202403151430.5",        // fractions only after seconds
      "20240315143005+01",     // short offset
      "20240315143005+2400",   // offset hour out of range
      "20240315143005+0160",   // offset minute out of range
      "20240315143005 +0100",  // space before the offset
      "20240315143005Z",       // no letter zones
      "2024-03-15",            // ISO form
      "00000101",              // year 0 is outside the time type
      "+2024031514",
      "2024031514x",
      "20240315\r",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    try {
      (void)ParseFromString(text);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      // Searched for in quoted form, as the message holds the text that way.
      EXPECT_NE(e.Text().find(util::Quote(text)), std::string::npos) << e.Text();
    }
  }
}

TEST_F(DTMTest, ParseErrorText) {
  // The last attempt, the date alone, names the reason.
  try {
    (void)ParseFromString("202403");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.Text(), R"(dtm: cannot parse "202403" as timestamp YYYYMMDD: expected 2 digits of day)");
  }
  try {
    (void)ParseFromString("2024031514x");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    // The hour layout reads 14 and fails at x, but the date alone is tried last, so its reason is
    // reported: after 20240315 the text 14x is left over.
    EXPECT_EQ(e.Text(), R"(dtm: cannot parse "2024031514x" as timestamp YYYYMMDD: extra text "14x")");
  }
}

TEST_F(DTMTest, String) {
  // 14:30:05.6789 at +01:00.
  const Time t = Time::FromCivil(2024, 3, 15, 14, 30, 5, 678'900'000, Zone::Fixed(3600));
  // The sign covers hours and minutes together: 5 * 3600 + 1800 is 19800 seconds west, written
  // -0530. The 7 ms are padded to .007.
  const Time west = Time::FromCivil(2024, 3, 15, 4, 5, 6, 7'000'000, Zone::Fixed(-(5 * 3600 + 1800)));
  struct Case {
    Time time;
    Precision precision;
    // The offset is written at every precision, even for a day, as in 20240315+0100; without it a
    // reader would put the date in its own zone.
    std::string with_zone, without_zone;
  } cases[] = {
      {t, PrecisionMillisecond, "20240315143005.678+0100", "20240315143005.678"},
      {t, PrecisionSecond, "20240315143005+0100", "20240315143005"},
      {t, PrecisionMinute, "202403151430+0100", "202403151430"},
      {t, PrecisionHour, "2024031514+0100", "2024031514"},
      {t, PrecisionDay, "20240315+0100", "20240315"},
      {west, PrecisionMillisecond, "20240315040506.007-0530", "20240315040506.007"},
      {t.UTC(), PrecisionSecond, "20240315133005+0000", "20240315133005"},
      {t.Local(), PrecisionSecond, "20240315143005+0100", "20240315143005"},
      {Time(), PrecisionDay, "00010101+0000", "00010101"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.with_zone);
    DTM d = New(c.time, c.precision);
    EXPECT_EQ(d.String(), c.with_zone);
    EXPECT_EQ(d.StringWithoutTZ(), c.without_zone);
  }
}

TEST_F(DTMTest, AbsentWritesNothing) {
  DTM absent;
  // All three writers agree on empty text, so an absent value can be written without a check of
  // Present.
  EXPECT_EQ(absent.String(), "");
  EXPECT_EQ(absent.StringWithoutTZ(), "");
  EXPECT_EQ(absent.ISO8601String(), "");
}

TEST_F(DTMTest, UnsupportedPrecision) {
  // No layout belongs to precision 5, and both writers throw instead of falling back to another
  // one.
  DTM d = New(Time::FromUnix(0), static_cast<Precision>(5));
  for (auto write : {&DTM::String, &DTM::StringWithoutTZ}) {
    try {
      (void)(d.*write)();
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.Text(), "dtm: unsupported precision for timestamp value");
    }
  }
}

// The wall-clock digits are kept and Z is put after them without conversion, so the text need not
// name the same instant: 10:30 at -08:00 is 18:30 UTC but is written 10:30:00Z. Seconds are
// written even for a day or a minute, and fractions are cut.
TEST_F(DTMTest, ISO8601StringKeepsWallTime) {
  struct Case {
    Time time;
    Precision precision;
    std::string want;
  } cases[] = {
      // A day in +01:00 is midnight of that day, not 23:00 of the day before.
      {Time::FromCivil(2024, 3, 15, 0, 0, 0, 0, Zone::Fixed(3600)), PrecisionDay, "2024-03-15T00:00:00Z"},
      {Time::FromCivil(2024, 3, 15, 10, 30, 0, 0, Zone::Fixed(3600)), PrecisionMinute, "2024-03-15T10:30:00Z"},
      {Time::FromCivil(2024, 7, 1, 23, 59, 59, 999'000'000, Zone::Local()), PrecisionMillisecond,
       "2024-07-01T23:59:59Z"},
      {Time::FromCivil(2024, 3, 15, 10, 30, 0, 0, Zone::Fixed(-8 * 3600)), PrecisionSecond, "2024-03-15T10:30:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(New(c.time, c.precision).ISO8601String(), c.want);
  }
}

TEST_F(DTMTest, WrittenTextReadsBack) {
  // The second time, 02:30 on 27 October, occurs twice in the local zone, at +02:00 and again at
  // +01:00; the written offset settles which one is read back.
  const Time times[] = {
      Time::FromCivil(2024, 3, 15, 14, 30, 5, 678'900'000, Zone::Fixed(3600)),
      Time::FromCivil(2024, 10, 27, 2, 30, 0, 0, Zone::Local()),  // repeated hour
      Time::FromCivil(1999, 12, 31, 23, 59, 59, 999'999'999, Zone::Fixed(-(9 * 3600 + 1800))),
  };
  for (const Time& t : times) {
    for (Precision p : {PrecisionMillisecond, PrecisionSecond, PrecisionMinute, PrecisionHour, PrecisionDay}) {
      DTM d = New(t, p);
      DTM back = ParseFromString(d.String());
      SCOPED_TRACE(d.String());
      EXPECT_EQ(back.Precision, p);
      EXPECT_EQ(back.Time.Offset(), t.Offset());
      // Compared as text, because the time itself has lost what the precision leaves out.
      EXPECT_EQ(back.String(), d.String());
      // Cutting can only move a time back: 14:30:05.6789 written as a day returns as 00:00 of that
      // day.
      EXPECT_FALSE(back.Time.After(t));
    }
  }
}

}  // namespace
}  // namespace varnel::hl7::types::dtm
