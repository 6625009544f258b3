/*
 * Reads and writes HL7 timestamps together with their precision. Parsing tries each form from
 * finest to coarsest, with a zone and then without, and the first that consumes the whole text
 * fixes the precision. Each attempt gets its own FormReader, which carries the position and the
 * failure reason. Formatting emits parts down to the stored precision. Both directions compare
 * precisions by order, so finer values must stay smaller.
 */
#include "hl7/types/dtm/dtm.h"

#include <array>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "util/errors.h"
#include "util/quote.h"

namespace varnel::hl7::types::dtm {

namespace {

// The text forms, finest first; the form without zone is the form with
// zone less its last five characters.
struct Layout {
  Precision precision;
  // Serves only the error message; ReadForm does the actual matching.
  std::string_view with_zone;
};
// Order matters: "20240102030405.123" fits both the first two forms and must be taken as
// milliseconds. With four fraction digits the first form fails and the second reads it.
constexpr std::array<Layout, 5> kLayouts{{
    {PrecisionMillisecond, "YYYYMMDDHHMMSS.fff+hhmm"},
    {PrecisionSecond, "YYYYMMDDHHMMSS+hhmm"},
    {PrecisionMinute, "YYYYMMDDHHMM+hhmm"},
    {PrecisionHour, "YYYYMMDDHH+hhmm"},
    {PrecisionDay, "YYYYMMDD+hhmm"},
}};

// Drops the sign and four digits, so "YYYYMMDDHH+hhmm" becomes "YYYYMMDDHH".
std::string_view WithoutZone(std::string_view layout) { return layout.substr(0, layout.size() - 5); }

struct Fields {
  // A coarse form leaves the later parts at these defaults, so a date alone means midnight.
  int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0, nanosecond = 0;
  std::optional<int32_t> offset;  // seconds east of UTC, when the text has one
};

// Reads text by one form; gives the reason on failure.
class FormReader {
 public:
  explicit FormReader(std::string_view text) : text_(text) {}

  // Exactly `width` decimal digits.
  std::optional<int> Digits(size_t width) {
    // The position never passes the end of the text, so this unsigned subtraction cannot wrap.
    if (text_.size() - pos_ < width) return std::nullopt;
    int n = 0;
    for (size_t i = 0; i < width; ++i) {
      char c = text_[pos_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    // Moves on only after all digits are read; a failure leaves the position where it was.
    pos_ += width;
    return n;
  }

  // Writes the result only when the number is complete and within the inclusive range.
  bool Number(size_t width, int lo, int hi, int& out, const char* what) {
    auto n = Digits(width);
    if (!n) return Fail(fmt::format("expected {} digits of {}", width, what));
    if (*n < lo || *n > hi) return Fail(fmt::format("{} out of range", what));
    out = *n;
    return true;
  }

  bool AtFractionSeparator() const { return pos_ < text_.size() && (text_[pos_] == '.' || text_[pos_] == ','); }
  bool DigitAt(size_t i) const { return i < text_.size() && text_[i] >= '0' && text_[i] <= '9'; }

  // A separator and exactly three digits.
  bool Milliseconds(int& nanosecond) {
    if (!AtFractionSeparator()) return Fail("expected a fraction of three digits");
    ++pos_;
    auto ms = Digits(3);
    if (!ms) return Fail("expected a fraction of three digits");
    nanosecond = *ms * 1'000'000;
    return true;
  }

  // After the seconds a fraction of any length may follow; digits past
  // nanoseconds are read and dropped.
  void OptionalFraction(int& nanosecond) {
    // A separator without a digit after it is left unread, so the next step rejects it.
    if (!AtFractionSeparator() || !DigitAt(pos_ + 1)) return;
    ++pos_;
    int scale = 100'000'000;
    nanosecond = 0;
    while (DigitAt(pos_)) {
      nanosecond += (text_[pos_] - '0') * scale;
      // Reaches zero after the ninth digit, so later digits add nothing. For example, ".5" gives
      // 500,000,000 nanoseconds.
      scale /= 10;
      ++pos_;
    }
  }

  bool Offset(std::optional<int32_t>& offset) {
    if (pos_ >= text_.size() || (text_[pos_] != '+' && text_[pos_] != '-')) {
      return Fail("expected a zone offset");
    }
    int sign = text_[pos_] == '-' ? -1 : 1;
    ++pos_;
    int hh = 0, mm = 0;
    if (!Number(2, 0, 23, hh, "offset hour") || !Number(2, 0, 59, mm, "offset minute")) {
      return false;
    }
    // "-0530" gives -(5 * 3600 + 30 * 60) = -19800; the sign covers hours and minutes alike.
    offset = sign * (hh * 3600 + mm * 60);
    return true;
  }

  // Without this check a coarse form would accept the start of a longer text, such as the date in
  // "2024010203".
  bool End() {
    if (pos_ != text_.size()) return Fail("extra text " + util::Quote(text_.substr(pos_)));
    return true;
  }

  // Returns false so that a caller can record the reason and leave in one statement.
  bool Fail(std::string reason) {
    reason_ = std::move(reason);
    return false;
  }
  const std::string& Reason() const { return reason_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  std::string reason_;
};

bool ReadForm(FormReader& r, Precision precision, bool with_zone, Fields& f) {
  // The time type reaches back to year 1 only.
  if (!r.Number(4, 1, 9999, f.year, "year") || !r.Number(2, 1, 12, f.month, "month") ||
      !r.Number(2, 1, 31, f.day, "day")) {
    return false;
  }
  // Needs the month already checked. It refuses 20230229, which passes the plain limit of 31.
  if (f.day > util::DaysInMonth(f.year, f.month)) return r.Fail("day out of range");
  if (precision <= PrecisionHour && !r.Number(2, 0, 23, f.hour, "hour")) return false;
  if (precision <= PrecisionMinute && !r.Number(2, 0, 59, f.minute, "minute")) return false;
  // The upper bound is 59, so a leap second written as 60 is refused.
  if (precision <= PrecisionSecond && !r.Number(2, 0, 59, f.second, "second")) return false;
  if (precision == PrecisionMillisecond && !r.Milliseconds(f.nanosecond)) return false;
  if (precision == PrecisionSecond) r.OptionalFraction(f.nanosecond);
  if (with_zone && !r.Offset(f.offset)) return false;
  return r.End();
}

util::Time ToTime(const Fields& f, const util::Zone& zone) {
  if (!f.offset) {
    // Without an offset the text is wall-clock time in the given zone.
    return util::Time::FromCivil(f.year, f.month, f.day, f.hour, f.minute, f.second, f.nanosecond, zone);
  }
  // Reads the parts as if UTC, then takes the offset away: 10:00+0200 becomes 08:00 UTC.
  util::Time t =
      util::Time::FromCivil(f.year, f.month, f.day, f.hour, f.minute, f.second, f.nanosecond, util::Zone::UTC())
          .Add(std::chrono::seconds(-*f.offset));
  // The given zone is kept when it shows this very offset at this instant.
  if (zone.OffsetAt(t.Unix()) == *f.offset) return t.In(zone);
  return t.In(util::Zone::Fixed(*f.offset));
}

std::string Format(const DTM& d, bool with_zone) {
  if (!d.Present) return "";
  // Guards the comparisons below, which would otherwise quietly choose parts for an unknown
  // precision.
  if (d.Precision < PrecisionMillisecond || d.Precision > PrecisionDay) {
    throw Error("dtm: unsupported precision for timestamp value");
  }
  const util::CivilTime c = d.Time.Civil();
  std::string out = fmt::format("{:04d}{:02d}{:02d}", c.year, c.month, c.day);
  if (d.Precision <= PrecisionHour) out += fmt::format("{:02d}", c.hour);
  if (d.Precision <= PrecisionMinute) out += fmt::format("{:02d}", c.minute);
  if (d.Precision <= PrecisionSecond) out += fmt::format("{:02d}", c.second);
  // Cuts to whole milliseconds without rounding, so the seconds never need a carry.
  if (d.Precision == PrecisionMillisecond) out += fmt::format(".{:03d}", c.nanosecond / 1'000'000);
  if (with_zone) {
    const int32_t offset = d.Time.Offset();
    // The sign is written separately, so hours and minutes come from the magnitude: 19800 gives 05
    // and 30.
    const int32_t abs = std::abs(offset);
    out += fmt::format("{}{:02d}{:02d}", offset < 0 ? '-' : '+', abs / 3600, abs / 60 % 60);
  }
  return out;
}

}  // namespace

DTM New(const util::Time& time, Precision precision) { return DTM{time, precision, true}; }

DTM ParseFromString(std::string_view text, const std::optional<util::Zone>& zone) {
  // Empty text is a valid absent timestamp, which Format turns back into empty text.
  if (text.empty()) return DTM{};
  const util::Zone in = zone.value_or(util::Zone::Local());
  std::string reason;
  std::string_view layout;
  for (const Layout& l : kLayouts) {
    for (bool with_zone : {true, false}) {
      // Both start afresh, so a failed attempt leaves no position, offset or parts for the next
      // one.
      FormReader r(text);
      Fields f;
      if (ReadForm(r, l.precision, with_zone, f)) return New(ToTime(f, in), l.precision);
      // Overwritten by each failure, so the error reports only the last form tried.
      reason = r.Reason();
      layout = with_zone ? l.with_zone : WithoutZone(l.with_zone);
    }
  }
  // The last attempt was the coarsest form, the date alone.
  throw errors::Errorf("dtm: cannot parse {} as timestamp {}: {}", util::Quote(text), layout, reason);
}

std::string DTM::String() const { return Format(*this, true); }

std::string DTM::StringWithoutTZ() const { return Format(*this, false); }

std::string DTM::ISO8601String() const {
  if (!Present) return "";
  const util::CivilTime c = Time.Civil();
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

}  // namespace varnel::hl7::types::dtm
