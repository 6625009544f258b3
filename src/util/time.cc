#include "util/time.h"

#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "util/errors.h"
#include "util/quote.h"

namespace varnel::util {

std::string DurationText(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms);
}
namespace {

__extension__ using Int128 = __int128;

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;
// The Gregorian calendar repeats every 400 years, weekdays included.
constexpr int64_t kSecondsPer400Years = 146'097 * kSecondsPerDay;

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
int64_t FloorMod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12), and
// back; after Howard Hinnant's public-domain civil calendar algorithms.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + doe - 719'468;
}

struct Date {
  int64_t year;
  int month;
  int day;
};

Date CivilFromDays(int64_t z) {
  z += 719'468;
  const int64_t era = FloorDiv(z, 146'097);
  const int64_t doe = z - era * 146'097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2), month, day};
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The local zone's offset at an instant, from the C library. Should it
// refuse an instant, the same instant 400 years nearer to the present is
// asked instead: the calendar and a POSIX zone rule repeat with that period.
int32_t LocalOffsetAt(int64_t unix_seconds) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::tm tm{};
    const auto t = static_cast<std::time_t>(unix_seconds);
    if (static_cast<int64_t>(t) == unix_seconds && localtime_r(&t, &tm) != nullptr) {
      return static_cast<int32_t>(tm.tm_gmtoff);
    }
    unix_seconds = FloorMod(unix_seconds, kSecondsPer400Years) + 30LL * 365 * kSecondsPerDay;
  }
  return 0;
}

// The instant at which a local wall clock (seconds since 1970-01-01 00:00
// as if it were UTC) shows that time, taking the offset in force before a
// transition when the wall time is skipped or repeated.
int64_t LocalWallToUnix(int64_t wall) {
  const int32_t before = LocalOffsetAt(wall - kSecondsPerDay);
  const int32_t after = LocalOffsetAt(wall + kSecondsPerDay);
  if (before == after || LocalOffsetAt(wall - before) == before) return wall - before;
  if (LocalOffsetAt(wall - after) == after) return wall - after;
  return wall - before;  // skipped: lands just as far past the transition
}

}  // namespace

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// ---- Zone ----

Zone Zone::Fixed(int32_t offset_seconds, std::string name) {
  Zone z;
  if (offset_seconds == 0 && name.empty()) return z;
  z.offset_ = offset_seconds;
  z.name_ = std::move(name);
  return z;
}

Zone Zone::Local() {
  Zone z;
  z.local_ = true;
  z.name_ = "Local";
  return z;
}

int32_t Zone::OffsetAt(int64_t unix_seconds) const { return local_ ? LocalOffsetAt(unix_seconds) : offset_; }

// ---- Time ----

Time::Time(int64_t sec, int32_t nsec, Zone zone)
    : sec_(sec), nsec_(nsec), offset_(zone.OffsetAt(sec)), zone_(std::move(zone)) {}

Time Time::FromCivil(int year, int month, int day, int hour, int minute, int second, int nanosecond, const Zone& zone) {
  int64_t sec = second + FloorDiv(nanosecond, kNanosPerSecond);
  const auto nsec = static_cast<int32_t>(FloorMod(nanosecond, kNanosPerSecond));
  const int64_t month0 = int64_t{month} - 1;
  const int64_t days =
      DaysFromCivil(int64_t{year} + FloorDiv(month0, 12), static_cast<int>(FloorMod(month0, 12)) + 1, 1) +
      int64_t{day} - 1;
  const int64_t wall = days * kSecondsPerDay + int64_t{hour} * 3600 + int64_t{minute} * 60 + sec;
  sec = zone.IsLocal() ? LocalWallToUnix(wall) : wall - zone.OffsetAt(0);
  return Time(sec, nsec, zone);
}

Time Time::FromUnix(int64_t seconds, int64_t nanoseconds) {
  return Time(seconds + FloorDiv(nanoseconds, kNanosPerSecond),
              static_cast<int32_t>(FloorMod(nanoseconds, kNanosPerSecond)), Zone::UTC());
}

Time Time::FromUnixMilli(int64_t milliseconds) {
  return FromUnix(FloorDiv(milliseconds, 1000), FloorMod(milliseconds, 1000) * 1'000'000);
}

int64_t Time::UnixMilli() const { return sec_ * 1000 + nsec_ / 1'000'000; }

bool Time::IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

CivilTime Time::Civil() const {
  const int64_t local = sec_ + offset_;
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  const int64_t in_day = local - days * kSecondsPerDay;
  const Date date = CivilFromDays(days);
  // 1970-01-01 was a Thursday.
  const auto weekday = static_cast<Weekday>(FloorMod(days + 4, 7));
  return {static_cast<int>(date.year),
          date.month,
          date.day,
          static_cast<int>(in_day / 3600),
          static_cast<int>(in_day / 60 % 60),
          static_cast<int>(in_day % 60),
          nsec_,
          weekday};
}

Time Time::In(const Zone& zone) const { return Time(sec_, nsec_, zone); }

Time Time::Add(std::chrono::nanoseconds d) const {
  int64_t sec = sec_ + FloorDiv(d.count(), kNanosPerSecond);
  int64_t nsec = nsec_ + FloorMod(d.count(), kNanosPerSecond);
  if (nsec >= kNanosPerSecond) {
    ++sec;
    nsec -= kNanosPerSecond;
  }
  return Time(sec, static_cast<int32_t>(nsec), zone_);
}

std::chrono::nanoseconds Time::Sub(const Time& other) const {
  using Limits = std::numeric_limits<std::chrono::nanoseconds::rep>;
  const Int128 diff = Int128{sec_ - other.sec_} * kNanosPerSecond + (nsec_ - other.nsec_);
  if (diff > Limits::max()) return std::chrono::nanoseconds(Limits::max());
  if (diff < Limits::min()) return std::chrono::nanoseconds(Limits::min());
  return std::chrono::nanoseconds(static_cast<int64_t>(diff));
}

Time Time::Truncate(std::chrono::nanoseconds d) const {
  if (d.count() <= 0) return *this;
  Int128 since_zero = Int128{sec_ - kZeroUnix} * kNanosPerSecond + nsec_;
  Int128 rest = since_zero % d.count();
  if (rest < 0) rest += d.count();
  since_zero -= rest;
  Int128 sec = since_zero / kNanosPerSecond;
  Int128 nsec = since_zero % kNanosPerSecond;
  if (nsec < 0) {
    nsec += kNanosPerSecond;
    --sec;
  }
  return Time(kZeroUnix + static_cast<int64_t>(sec), static_cast<int32_t>(nsec), zone_);
}

bool Time::Before(const Time& other) const { return sec_ < other.sec_ || (sec_ == other.sec_ && nsec_ < other.nsec_); }

int Time::Compare(const Time& other) const {
  if (Before(other)) return -1;
  return other.Before(*this) ? 1 : 0;
}

std::string Time::RFC3339() const {
  const CivilTime c = Civil();
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
  if (nsec_ != 0) {
    std::string fraction = fmt::format("{:09}", nsec_);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += '.';
    out += fraction;
  }
  if (offset_ == 0) {
    out += 'Z';
  } else {
    const int32_t minutes = (offset_ < 0 ? -offset_ : offset_) / 60;
    out += fmt::format("{}{:02}:{:02}", offset_ < 0 ? '-' : '+', minutes / 60, minutes % 60);
  }
  return out;
}

Time Time::ParseRFC3339(std::string_view text) {
  size_t pos = 0;
  auto fail = [&](std::string_view why) {
    return errors::Errorf("time: cannot parse {} as RFC 3339: {}", Quote(text), why);
  };
  auto number = [&](size_t width, std::string_view what, int lo, int hi) {
    const size_t start = pos;
    int value = 0;
    for (size_t i = 0; i < width; ++i, ++pos) {
      if (pos >= text.size() || text[pos] < '0' || text[pos] > '9') {
        throw fail(fmt::format("expected {} digits of {} at position {}", width, what, start));
      }
      value = value * 10 + (text[pos] - '0');
    }
    if (value < lo || value > hi) throw fail(fmt::format("{} out of range", what));
    return value;
  };
  auto expect = [&](char c) {
    if (pos >= text.size() || text[pos] != c) {
      throw fail(fmt::format("expected {} at position {}", QuoteRune(static_cast<char32_t>(c)), pos));
    }
    ++pos;
  };

  const int year = number(4, "year", 1, 9999);
  expect('-');
  const int month = number(2, "month", 1, 12);
  expect('-');
  const int day = number(2, "day", 1, 31);
  if (day > DaysInMonth(year, month)) throw fail("day out of range");
  expect('T');
  const int hour = number(2, "hour", 0, 23);
  expect(':');
  const int minute = number(2, "minute", 0, 59);
  expect(':');
  const int second = number(2, "second", 0, 59);

  int nanosecond = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t digits = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++digits) {
      if (digits < 9) nanosecond = nanosecond * 10 + (text[pos] - '0');
    }
    if (digits == 0) throw fail("expected digits after the decimal point");
    for (; digits < 9; ++digits) nanosecond *= 10;
  }

  int32_t offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const bool negative = text[pos++] == '-';
    const int hh = number(2, "offset hours", 0, 23);
    expect(':');
    const int mm = number(2, "offset minutes", 0, 59);
    offset = (hh * 3600 + mm * 60) * (negative ? -1 : 1);
  } else {
    throw fail(fmt::format("expected \"Z\" or a numeric offset at position {}", pos));
  }
  if (pos != text.size()) throw fail(fmt::format("unexpected text after the time at position {}", pos));

  const Zone zone = Zone::Fixed(offset);
  return FromCivil(year, month, day, hour, minute, second, nanosecond, zone);
}

}  // namespace varnel::util
