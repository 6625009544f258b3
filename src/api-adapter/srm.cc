/*
 * Builds the platform's reschedule request from a scheduling message. ARQ supplies the ids, type,
 * start and duration, PV1 the visit, APR the force flag and AIS the notification flag and status,
 * while the helpers in detail turn the message into comments and resources. The authorities and
 * time zone come from the listener's settings, and a request without any appointment id is refused
 * with an error.
 */
#include <chrono>
#include <utility>

#include "api-adapter/scheduling.h"
#include "api-adapter/scheduling_internal.h"
#include "hl7/duration/duration.h"
#include "hl7/types/dtm/dtm.h"
#include "util/errors.h"

namespace varnel::api_adapter {

using detail::Text;

RescheduleRequest SRMToAppointmentRescheduleRequest(const ListenerSettings& settings, const hl7::Message& message) {
  const hl7::authority::IdentifierAuthorities authorities = settings.IdentifierAuthorities();
  const auto arq = message.SegmentByType("ARQ");

  std::string reference;
  std::string xref;
  if (auto field = arq->Get(2)) {
    for (const hl7::Repetition& r : *field) {
      detail::idWithAuthority ei = detail::ReadEI(r);
      // ARQ-2 may repeat. The last id of the platform's authority becomes the reference, and the
      // first non-empty id of another authority becomes the xref.
      if (ei.Authority.Matches(authorities.TrelvoAppointmentAuthority)) {
        reference = std::move(ei.Id);
      } else if (xref.empty()) {
        // The sender's own id: taken as it is, without the prefix of the
        // other system's appointments.
        xref = std::move(ei.Id);
      }
    }
  }

  RescheduleRequest out;
  trelvo::api::RequestRescheduleAppointmentParams& p = out.params;
  // The first dash splits the reference: "123-45" gives ID "123" and practice "45". Without a dash
  // the whole text is the ID and practiceId stays as constructed.
  if (const auto dash = reference.find('-'); dash != std::string::npos) {
    p.ID = reference.substr(0, dash);
    out.practiceId = reference.substr(dash + 1);
  } else {
    p.ID = reference;
  }
  p.Xref = xref;
  if (p.ID.Empty() && p.Xref.empty()) {
    throw Error("error parsing ARQ-2: appointment ID or reference must be specified");
  }

  const std::string visit = message.GetString("PV1", 19, 1, 1, 1);
  if (!visit.empty()) p.Encounter = trelvo::api::IDXref{"", visit};

  if (auto apr = message.SegmentByType("APR")) {
    if (auto field = apr->Get(5)) {
      for (const hl7::Repetition& r : *field) {
        if (r.GetString(1, 1).value_or("") == "force" && r.GetString(2, 1).value_or("") == "yes") p.Force = true;
      }
    }
  }

  // An empty type is left out of the request, not sent as a blank one.
  trelvo::api::IDXref type{Text(*arq, 8, 1), Text(*arq, 8, 4)};
  if (!type.Empty()) p.Type = std::move(type);

  // A start without a value leaves StartsAt unset.
  const auto start = hl7::types::dtm::ParseFromString(Text(*arq, 11, 1), settings.Location());
  if (start.Present) p.StartsAt = start.Time;

  if (auto d = hl7::duration::Parse(Text(*arq, 9, 1), Text(*arq, 10, 1))) {
    p.DurationSeconds = std::chrono::duration_cast<std::chrono::seconds>(*d).count();
  }

  p.CommentUpdates = detail::commentUpdates(message);
  p.Resources = detail::resourceSegmentsToBulkResources(detail::extractResourceSegments(message), std::nullopt,
                                                        std::nullopt, false);

  const auto ais = message.SegmentByType("AIS");
  p.DoNotification = detail::NotificationRequested(ais->Get(12).value_or(hl7::Field()));
  if (const std::string code = Text(*ais, 10, 1); !code.empty()) {
    p.AttendantState = trelvo::api::AppointmentFillerStatusFromCode(code);
  }
  return out;
}

}  // namespace varnel::api_adapter
