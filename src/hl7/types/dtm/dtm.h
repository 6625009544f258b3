// HL7 timestamps (data type DTM) with the precision they were given in.
//
// Times read without a zone offset are wall-clock times in a given zone (by
// default the process's local zone); times read with an offset keep it.
// Writing never converts: a timestamp is written in the zone it carries.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/time.h"

namespace varnel::hl7::types::dtm {

// How much of a timestamp is significant.
enum Precision : int {
  PrecisionMillisecond = 0,
  PrecisionSecond = 1,
  PrecisionMinute = 2,
  PrecisionHour = 3,
  PrecisionDay = 4,
};

// An HL7 timestamp; the zero value is an absent one.
struct DTM {
  util::Time Time;
  dtm::Precision Precision = PrecisionMillisecond;
  bool Present = false;

  // YYYYMMDD[HH[MM[SS[.fff]]]]±hhmm at the timestamp's precision, in the
  // zone of Time; "" when absent. Fractions are truncated, never rounded.
  // Throws varnel::Error for a precision outside the five values.
  std::string String() const;
  // The same without the zone offset.
  std::string StringWithoutTZ() const;
  // YYYY-MM-DDTHH:MM:SSZ from the wall-clock time in Time's own zone,
  // whatever the precision. The wall time is not converted to UTC: the
  // platform reads these values as wall-clock times.
  std::string ISO8601String() const;

  friend bool operator==(const DTM&, const DTM&) = default;
};

// A present timestamp.
DTM New(const util::Time& time, Precision precision);

// Reads HL7 timestamp text at the finest precision that fits the whole
// text. Text without an offset is a wall-clock time in `zone` (absent: the
// local zone). Empty text gives an absent timestamp. Text that fits no form
// throws varnel::Error naming the text.
DTM ParseFromString(std::string_view text, const std::optional<util::Zone>& zone = std::nullopt);

}  // namespace varnel::hl7::types::dtm
