// Timestamp reader: any input either fails cleanly or reads to a timestamp
// that, written at its precision and read again, gives the same precision
// and the same instant cut to that precision.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "hl7/types/dtm/dtm.h"
#include "util/errors.h"

namespace {

using namespace varnel::hl7::types::dtm;

// The part of the wall-clock time below the precision.
std::chrono::nanoseconds BelowPrecision(const DTM& d) {
  // Uses the wall-clock fields, not the instant: at offset -03:30, 10:45 is 14:15 UTC, and cutting
  // to the hour must take off 45 minutes, not 15.
  const auto c = d.Time.Civil();
  using std::chrono::hours, std::chrono::minutes, std::chrono::seconds, std::chrono::nanoseconds;
  nanoseconds ns(c.nanosecond);
  switch (d.Precision) {
    case PrecisionMillisecond:
      // For 123,456,789 ns this leaves 456,789, the part below the millisecond.
      return ns % 1'000'000;
    case PrecisionSecond:
      return ns;
    case PrecisionMinute:
      return ns + seconds(c.second);
    case PrecisionHour:
      return ns + seconds(c.second) + minutes(c.minute);
    case PrecisionDay:
      return ns + seconds(c.second) + minutes(c.minute) + hours(c.hour);
  }
  return ns;
}

void Check(bool ok, const char* what, std::string_view text) {
  if (ok) return;
  // The length is passed because the text need not end in a NUL.
  std::fprintf(stderr, "fuzz_dtm: %s for %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Runs once, before the first parse, so that local-time results do not depend on the machine; a
  // TZ already in the environment is kept.
  static const bool zone_pinned = [] {
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 0);
    ::tzset();
    return true;
  }();
  (void)zone_pinned;

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<varnel::util::Zone> zones[] = {std::nullopt, varnel::util::Zone::Fixed(-(3 * 3600 + 1800))};
  for (const auto& zone : zones) {
    DTM d;
    try {
      d = ParseFromString(text, zone);
    } catch (const varnel::Error&) {
      // A text refused under one zone is still tried under the other.
      continue;
    }
    Check(d.Present == !text.empty(), "presence", text);
    if (!d.Present) continue;

    const std::string written = d.String();
    DTM back;
    try {
      // The same zone is passed again, so both reads start from the same assumptions.
      back = ParseFromString(written, zone);
    } catch (const varnel::Error& e) {
      std::fprintf(stderr, "%s\n", e.what());
      Check(false, "written text does not read back", text);
    }
    Check(back.Present && back.Precision == d.Precision, "precision", text);
    // At minute precision, 10:15:42.5 must read back as 10:15:00, so 42.5 s are taken off first.
    Check(back.Time.Equal(d.Time.Add(-BelowPrecision(d))), "instant", text);
    // Checked separately, because one instant can be written with different offsets.
    Check(back.Time.Offset() == d.Time.Offset(), "offset", text);
    Check(back.String() == written, "text", text);
    (void)d.StringWithoutTZ();
    (void)d.ISO8601String();
  }
  return 0;
}
