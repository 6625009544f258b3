// What the calendar records and operations share inside the platform
// client.
#pragma once

#include <vector>

#include "trelvo/api/calendar.h"
#include "util/errors.h"
#include "util/json/json.h"

namespace varnel::trelvo::api {

// Whether a failed reschedule request is the platform's "unavailable"
// answer: the REST client's ErrBadRequest (through any wrapping) whose text
// carries the platform's error code event_unavailable. The operation then
// fails with ErrEventUnavailable instead; any other failure stays as it is.
bool IsEventUnavailable(const Error& err);

// The members of an appointment, for the records that extend it. With
// blocks = nullptr the "blocks" key is not read.
void ReadAppointmentMembers(const util::json::Json& j, Appointment& a, std::vector<Block>* blocks);
void PutAppointmentMembers(util::json::Json& j, const Appointment& a, const std::vector<Block>* blocks);

}  // namespace varnel::trelvo::api
