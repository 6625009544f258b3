#include "hl7/types/tq/tq.h"

#include "hl7/types/dtm/dtm.h"
#include "util/errors.h"

namespace varnel::hl7::types::tq {

namespace {

std::optional<util::Time> TimeAt(const Repetition& r, int component) {
  try {
    dtm::DTM d = dtm::ParseFromString(r.GetString(component, 1).value_or(""));
    if (d.Present) return d.Time;
  } catch (const Error&) {
    // A time that does not read is no time here; callers fall back.
  }
  return std::nullopt;
}

}  // namespace

std::optional<util::Time> UnparsedTQ::StartTime() const { return TimeAt(*repetition_, 4); }

std::optional<util::Time> UnparsedTQ::EndTime() const { return TimeAt(*repetition_, 5); }

}  // namespace varnel::hl7::types::tq
