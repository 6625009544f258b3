/*
 * Converts an SIU message into one appointment event. SIUToEvent first settles the identification
 * and the timing, as both can throw, then fills in resources, patient, notification and comments
 * from the other segments. The timing and the group's delete flag feed the resource conversion, so
 * they have to be known before it runs.
 */
#include <chrono>
#include <utility>

#include "api-adapter/patient/pid.h"
#include "api-adapter/scheduling.h"
#include "api-adapter/scheduling_internal.h"
#include "hl7/types/dtm/dtm.h"
#include "hl7/types/tq/tq.h"
#include "util/errors.h"

namespace varnel::api_adapter {

namespace {

using detail::Text;

struct Identification {
  std::string id;
  std::string xref;
};

// SCH-1 is looked at before SCH-2, and id and cross-reference are each filled by the first match.
// They may therefore come from different fields.
Identification Identify(const hl7::Segment& sch, const hl7::authority::IdentifierAuthorities& authorities) {
  Identification out;
  const auto& external = authorities.ExternalAppointmentAuthority;
  for (int field : {1, 2}) {
    const auto repetition = sch.Get(field).value_or(hl7::Field()).Get(1).value_or(hl7::Repetition());
    const detail::idWithAuthority ei = detail::ReadEI(repetition);
    // The platform's id is taken whole: a "-" in it belongs to the id.
    if (out.id.empty() && ei.Authority.Matches(authorities.TrelvoAppointmentAuthority)) out.id = ei.Id;
    if (out.xref.empty() && ei.Authority.Matches(external.Authority)) {
      out.xref = external.Prefix.AddPrefixTo(ei.Id);
    }
  }
  // With neither authority recognised, SCH-2 is taken as the other system's id whatever authority
  // it names. SCH-1 gets no such fallback.
  if (out.id.empty() && out.xref.empty() && sch.Get(2)) {
    out.xref = external.Prefix.AddPrefixTo(sch.GetString(2, 1, 1, 1).value_or(""));
  }
  if (out.id.empty() && out.xref.empty()) throw Error("adapter: no appointment ID or Xref found in SCH segment");
  return out;
}

struct StartAndDuration {
  util::Time start;  // the zero time unless the message gives one
  std::chrono::nanoseconds duration{0};
};

StartAndDuration Timing(const hl7::Message& message, const hl7::Segment& sch) {
  StartAndDuration out;
  if (auto field = sch.Get(11); field && field->size() > 0) {
    const hl7::types::tq::UnparsedTQ tq((*field)[0]);
    const auto start = tq.StartTime();
    const auto end = tq.EndTime();
    // A start without an end is not used, since the duration is their difference: 09:00 and 09:30
    // give 30 minutes.
    if (start && end) {
      out.start = *start;
      out.duration = end->Sub(*start);
    }
  }
  if (auto tq1 = message.SegmentByType("TQ1")) {
    // Both times must parse; only a complete pair replaces SCH-11, since a
    // lone start or end gives no duration.
    const auto start = hl7::types::dtm::ParseFromString(tq1->GetString(7, 1, 1, 1).value_or(""));
    const auto end = hl7::types::dtm::ParseFromString(tq1->GetString(8, 1, 1, 1).value_or(""));
    if (start.Present && end.Present) {
      out.start = start.Time;
      out.duration = end.Time.Sub(start.Time);
    }
  }
  return out;
}

}  // namespace

SIUEvent SIUToEvent(const hl7::Message& message, const hl7::authority::IdentifierAuthorities& authorities) {
  auto sch = message.SegmentByType("SCH");
  if (!sch) throw Error("adapter: required segment SCH is missing");
  const Identification ids = Identify(*sch, authorities);
  const StartAndDuration times = Timing(message, *sch);

  SIUEvent out;
  trelvo::api::BulkAppointment& a = out.appointment;
  a.ID = ids.id;
  a.Xref = ids.xref;

  const std::string action = message.GetString("RGS", 2, 1, 1, 1);
  // Any other action code, or none, leaves both flags false.
  a.RecreateIfExists = action == "A";
  a.Delete = action == "D";

  const auto readers = detail::extractResourceSegments(message);
  // Collected from the readers themselves, because the conversion below drops deleted resources.
  for (const auto& reader : readers) out.resourceXrefs.push_back(reader.ResourceXref());
  // The delete flag serves as the default: under RGS-2 "D", a resource without its own action code
  // is left out of the bookings.
  a.Resources = detail::resourceSegmentsToBulkResources(readers, times.start, times.duration, a.Delete);

  a.Name = Text(*sch, 8, 1);
  a.EventTypeXref = Text(*sch, 8, 4);

  // Only the patient is kept; appointment references found among the PID identifiers play no part
  // in identifying this event.
  out.patient = patient::FromPID(message, authorities).patient;
  if (out.patient) {
    auto ais = message.SegmentByType("AIS");
    if (ais && detail::NotificationRequested(ais->Get(12).value_or(hl7::Field()))) {
      // Both flags are set before NotifyWithData is called, so that it sees them, and they stay
      // set on the patient handed to the caller.
      out.patient->AcceptsSMS = true;
      out.patient->AcceptsEmail = true;
      a.NotifyWith = out.patient->NotifyWithData();
      a.ShareWith = a.NotifyWith;
      a.DoNotification = true;
    }
  }

  // The temporary list lives until the loop ends, so its values can be moved out.
  for (auto& c : detail::commentUpdates(message)) a.StructuredComments[c.key] = std::move(c.value);

  a.StartsAt = times.start;
  a.EndsAt = times.start.Add(times.duration);
  // Read from the message and not from the FromPID result, which is empty without a PID; the visit
  // number survives in that case too.
  const std::string visit = message.GetString("PV1", 19, 1, 1, 1);
  if (!visit.empty()) a.Encounter = trelvo::api::IDXref{"", visit};
  a.ShareAssociatedForms = true;
  return out;
}

}  // namespace varnel::api_adapter
