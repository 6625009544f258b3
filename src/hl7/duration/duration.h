// Durations that HL7 segments carry as a number plus a unit (AIG-11/12,
// AIL-9/10, AIP-9/10).
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace varnel::hl7::duration {

// Reads a signed decimal integer value in the unit "s" (or empty: seconds)
// or "min". An empty value is no duration, whatever the unit. Throws
// varnel::Error "hl7: unparseable duration: ..." for a value that is no
// integer or does not fit in nanoseconds, "hl7: unknown unit for duration:
// ..." for any other unit.
std::optional<std::chrono::nanoseconds> Parse(std::string_view value, std::string_view unit);

}  // namespace varnel::hl7::duration
