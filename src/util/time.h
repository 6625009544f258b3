// The time value of varnel: an instant (seconds since the Unix epoch plus
// nanoseconds) together with the zone it is shown in. Unlike
// std::chrono::system_clock::time_point it reaches back to year 1, so the
// zero time 0001-01-01T00:00:00Z is an ordinary value, and it keeps the
// offset a timestamp arrived with, so HL7 and platform times are written
// back in the offset they were read in.
//
// The supported range is the years 1 to 9999. Civil dates are computed here
// (proleptic Gregorian calendar, no leap seconds); only the offset of the
// process's local zone comes from the C library, so `TZ` decides it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace varnel::util {

enum class Weekday { Sunday, Monday, Tuesday, Wednesday, Thursday, Friday, Saturday };

// Number of days in a month of the proleptic Gregorian calendar (0 for a
// month outside 1..12).
int DaysInMonth(int year, int month);

// How error texts name a limit: "30s" for whole seconds, "250ms" otherwise.
std::string DurationText(std::chrono::nanoseconds d);

// Where a time is shown: a fixed offset east of UTC, or the process's local
// zone, whose offset depends on the instant.
class Zone {
 public:
  // UTC, named "UTC".
  Zone() = default;
  static Zone UTC() { return Zone(); }
  // A fixed offset in seconds east of UTC. Offset 0 without a name is UTC.
  static Zone Fixed(int32_t offset_seconds, std::string name = "");
  // The process's local zone (named "Local"), as `TZ` sets it.
  static Zone Local();

  bool IsLocal() const { return local_; }
  const std::string& Name() const { return name_; }
  // The offset east of UTC in seconds in force at that instant.
  int32_t OffsetAt(int64_t unix_seconds) const;

  friend bool operator==(const Zone&, const Zone&) = default;

 private:
  bool local_ = false;
  int32_t offset_ = 0;
  std::string name_ = "UTC";
};

// The civil (wall-clock) fields of a time in its own zone.
struct CivilTime {
  int year;
  int month;  // 1..12
  int day;    // 1..31
  int hour;
  int minute;
  int second;
  int nanosecond;
  Weekday weekday;
};

class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z.
  Time() = default;

  // The time of a wall clock in a zone. Fields outside their ranges carry
  // over (month 13 is January of the next year, day 0 the last day of the
  // month before, so adding calendar days is `day + n`). In the local zone a
  // wall time that a daylight-saving change skips or repeats is read with
  // the offset in force before the change: a skipped 02:30 becomes 03:30
  // summer time, a repeated 02:30 is the first (summer-time) one.
  static Time FromCivil(int year, int month, int day, int hour, int minute, int second, int nanosecond,
                        const Zone& zone);
  // Seconds (and nanoseconds) since 1970-01-01T00:00:00Z, shown in UTC.
  static Time FromUnix(int64_t seconds, int64_t nanoseconds = 0);
  // Milliseconds since the epoch, shown in UTC.
  static Time FromUnixMilli(int64_t milliseconds);
  // Strict RFC 3339: YYYY-MM-DDTHH:MM:SS, an optional fraction of one or
  // more digits (digits past nanoseconds are dropped), then "Z" or ±hh:mm.
  // The result carries the text's offset ("Z" and +00:00 give UTC). Throws
  // varnel::Error naming the text and the fault.
  static Time ParseRFC3339(std::string_view text);

  // Seconds since the epoch (floor) and the nanoseconds within that second
  // (0..999999999), also for instants before 1970.
  int64_t Unix() const { return sec_; }
  int Nanosecond() const { return nsec_; }
  int64_t UnixMilli() const;
  bool IsZero() const;

  // The zone the time is shown in and its offset east of UTC at this instant.
  const Zone& Location() const { return zone_; }
  int32_t Offset() const { return offset_; }

  // Wall-clock fields in the time's own offset.
  CivilTime Civil() const;
  int Year() const { return Civil().year; }
  int Month() const { return Civil().month; }
  int Day() const { return Civil().day; }
  int Hour() const { return Civil().hour; }
  int Minute() const { return Civil().minute; }
  int Second() const { return Civil().second; }
  Weekday DayOfWeek() const { return Civil().weekday; }

  // The same instant shown elsewhere.
  Time In(const Zone& zone) const;
  Time In(int32_t offset_seconds) const { return In(Zone::Fixed(offset_seconds)); }
  Time UTC() const { return In(Zone::UTC()); }
  Time Local() const { return In(Zone::Local()); }

  // Arithmetic on the instant; the zone is kept (in the local zone the
  // offset follows the new instant).
  Time Add(std::chrono::nanoseconds d) const;
  // this minus other; saturates at the limits of nanoseconds.
  std::chrono::nanoseconds Sub(const Time& other) const;
  // Rounds the instant down to a multiple of d counted from the zero time
  // (so a minute or an hour is whole in UTC). d <= 0 leaves it unchanged.
  Time Truncate(std::chrono::nanoseconds d) const;

  // Order and equality of instants, whatever the zones.
  bool Equal(const Time& other) const { return sec_ == other.sec_ && nsec_ == other.nsec_; }
  bool Before(const Time& other) const;
  bool After(const Time& other) const { return other.Before(*this); }
  // -1, 0 or +1.
  int Compare(const Time& other) const;

  // RFC 3339 in the time's own offset: "Z" for offset 0, fractional seconds
  // only when not zero, with trailing zeros dropped. Offsets are written in
  // whole minutes.
  std::string RFC3339() const;

  // Exact equality: the same instant shown in the same zone.
  friend bool operator==(const Time&, const Time&) = default;

 private:
  Time(int64_t sec, int32_t nsec, Zone zone);

  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
  Zone zone_;
};

}  // namespace varnel::util
