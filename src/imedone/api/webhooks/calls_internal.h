// What a webhook call reads and answers: its body decoded and checked,
// the reply's text, and the id a create is given. Kept apart from the event
// loop, which only hands bodies and replies on.
#pragma once

#include <string>
#include <string_view>

#include "imedone/api/records.h"
#include "imedone/api/webhooks/records.h"
#include "util/errors.h"
#include "util/json/json.h"

namespace varnel::imedone::api::webhooks {

// "generated-by-varnel-" and 16 letters and digits from the kernel's
// random source.
std::string GenerateID();

// The reply as iMedOne's side writes JSON: compact, <, > and & escaped,
// one line feed at the end.
std::string ReplyText(const util::json::Json& value);

// The outcome of a body that cannot be decoded ("Error parsing request
// body", the decoder's text), and of a callback that threw or not.
api::OperationOutcome jsonParseError(const Error& err);
api::OperationOutcome OutcomeOf(bool ok);

// The body's first JSON value as the request, with the times it needs
// checked; throws an Error whose text goes into the reply.
CreateAppointmentWebhookRequest DecodeCreate(std::string_view body);
UpdateAppointmentWebhookRequest DecodeUpdate(std::string_view body);
CancelAppointmentWebhookRequest DecodeCancel(std::string_view body);

}  // namespace varnel::imedone::api::webhooks
