/*
 * Turns one calendar change into a list of segments, built strictly in the order in which they are
 * sent. EventToSIUS12 first settles whether and under which trigger to send, then appends the
 * header, the appointment, the notes, the attendant and finally the RGS groups. Small helpers each
 * build one segment; those that may have nothing to write return an optional, and the caller skips
 * it. One siuSegmentCounters passes through all groups, so set ids run on across them and its
 * resource count decides at the very end whether the message is sent or dropped as empty.
 */
#include "api-adapter/event_to_siu.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api-adapter/patient/pid.h"
#include "hl7/types/dtm/dtm.h"
#include "util/errors.h"

namespace varnel::api_adapter {

namespace {

using hl7::Message;
using hl7::Repetition;
using hl7::Segment;
using hl7::resource::ResourceTypeMapping;
using trelvo::api::AuditAction;
using trelvo::api::Block;

// Coding-system names that mark a platform resource id; the first is the
// one written.
const std::vector<std::string> resourceIDNamesOfCodingSystem{"99TRELVO-RESOURCE", "TRELVO-RESOURCE"};

// The running numbers of one message: the next set id of each segment
// kind, and how many resource segments were written.
struct siuSegmentCounters {
  // Set ids start at 1 and hold the number the next segment will get, so they are raised only
  // after a segment has been made.
  int rgsIndex = 1;
  int aigIndex = 1;
  int ailIndex = 1;
  int aipIndex = 1;
  // Counts AIG, AIL and AIP only. RGS and AIS leave it alone, so 0 at the end means that no block
  // gave a resource segment.
  int resourceSegmentCount = 0;
};

// Seconds in the zone the platform gave the time in.
std::string TimeText(const util::Time& t) { return hl7::types::dtm::New(t, hl7::types::dtm::PrecisionSecond).String(); }

// The type name sits in field 0, which makes At(n) the HL7 field n of the segment.
Segment NewSegment(const char* type) {
  Segment s;
  s.At(0).SetString(type);
  return s;
}

// None for any other action; EventToSIUS12 turns that into its exception before it builds a
// segment.
std::optional<std::string_view> TriggerOf(const AuditAction& action) {
  if (action == trelvo::api::AuditActionCreate) return "S12";
  if (action == trelvo::api::AuditActionReschedule) return "S13";
  if (action == trelvo::api::AuditActionUpdate) return "S14";
  if (action == trelvo::api::AuditActionDestroy) return "S15";
  return std::nullopt;
}

// Only the trigger varies. S13, S14 and S15 share the message structure of S12, so a deletion
// still names SIU_S12 as its structure.
Segment makeMSHForSIU(const hl7::msh::Factory& factory, std::string_view trigger) {
  return factory.MSH("SIU", trigger, "SIU_S12");
}

std::optional<Segment> makeTQ1(const std::optional<util::Time>& start, const std::optional<util::Time>& end,
                               int64_t durationSeconds) {
  if (!start && end && durationSeconds <= 0) return std::nullopt;
  Segment tq1 = NewSegment("TQ1");
  tq1.At(1).SetString("1");
  if (start) tq1.At(7).SetString(TimeText(*start));
  if (end) tq1.At(8).SetString(TimeText(*end));
  if (durationSeconds > 0) {
    Repetition& quantity = tq1.At(13).At(1);
    // Whole minutes, the remainder dropped: 2700 seconds give 45, 100 seconds give 1.
    quantity.At(1).SetString(std::to_string(durationSeconds / 60));
    quantity.At(2).SetString("min");
  }
  return tq1;
}

// Opens a group: the resource segments that follow it belong to it until the next RGS.
Segment makeRGS(int setID, const SegmentActionCode& code) {
  Segment rgs = NewSegment("RGS");
  rgs.At(1).SetString(std::to_string(setID));
  rgs.At(2) = code;
  return rgs;
}

// Whole seconds of the booking, the fraction dropped; 0 without an end.
std::string DurationText(const Block& block) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(block.Duration()).count());
}

// Precondition of ResourceSegment, which reads StartsAt unchecked. A block without a
// cross-reference or a start is left out silently, and no set id is used up for it.
bool Writable(const Block& block) { return !block.ResourceXref.empty() && block.StartsAt.has_value(); }

// Set id, action code, resource at field 3, then start, duration and unit
// at the fields given.
Segment ResourceSegment(const char* type, int setID, const SegmentActionCode& code, const Block& block, int startField,
                        int durationField) {
  // The layout differs only in its offsets: AIG has start, duration and unit in 8, 11 and 12, AIL
  // and AIP in 6, 9 and 10. Field 3 is left to the caller, as its shape depends on the kind.
  Segment s = NewSegment(type);
  s.At(1).SetString(std::to_string(setID));
  s.At(2) = code;
  // Dereferenced without a check, so each caller must have asked Writable first.
  s.At(startField).SetString(TimeText(*block.StartsAt));
  s.At(durationField).SetString(DurationText(block));
  s.At(durationField + 1).SetString("s");
  return s;
}

// Field 3 names the resource twice in one repetition: platform id, name and coding system in
// components 1 to 3, the cross-reference in component 4.
std::optional<Segment> makeResourceSegment(const char* name, int setID, const SegmentActionCode& code,
                                           const Block& block) {
  if (!Writable(block)) return std::nullopt;
  Segment s = ResourceSegment(name, setID, code, block, 8, 11);
  Repetition& resource = s.At(3).At(1);
  resource.At(1).SetString(block.ResourceID.String());
  resource.At(2).SetString(block.ResourceName);
  resource.At(3).SetString(resourceIDNamesOfCodingSystem.front());
  resource.At(4).SetString(block.ResourceXref);
  return s;
}

// Field 3 repeats: the cross-reference comes first, the platform's own id second, both in
// component 10. The id and its three authority parts are subcomponents there, hence Set on each
// instead of one SetString.
std::optional<Segment> makeAIL(int setID, const SegmentActionCode& code, const Block& block) {
  if (!Writable(block)) return std::nullopt;
  Segment s = ResourceSegment("AIL", setID, code, block, 6, 9);
  const auto& authority = hl7::resource::DefaultAssigningAuthority;
  s.At(3).At(1).At(10).SetString(block.ResourceXref);
  hl7::Component& id = s.At(3).At(2).At(10);
  id.At(1).Set(block.ResourceID.String());
  id.At(2).Set(authority.NamespaceId);
  id.At(3).Set(authority.UniversalId);
  id.At(4).Set(authority.UniversalIdType);
  return s;
}

// The same two repetitions as in AIL, but shaped as person identifiers: the id is in component 1
// and the assigning authority of the platform id in component 9.
std::optional<Segment> makeAIP(int setID, const SegmentActionCode& code, const Block& block) {
  if (!Writable(block)) return std::nullopt;
  Segment s = ResourceSegment("AIP", setID, code, block, 6, 9);
  s.At(3).At(1).At(1).SetString(block.ResourceXref);
  Repetition& id = s.At(3).At(2);
  id.At(1).SetString(block.ResourceID.String());
  id.At(9) = hl7::resource::DefaultAssigningAuthority.Component();
  return s;
}

// The RGS of one group of blocks and its resource segments: all AIG, then
// all AIL, then all AIP, each kind in block order. Set ids run on across
// groups.
std::vector<Segment> blocksWithAction(siuSegmentCounters& counters, const SegmentActionCode& code,
                                      const ResourceTypeMapping& mapping, const std::vector<Block>& blocks) {
  // Collected per kind, because blocks arrive mixed while the segments must leave grouped by kind.
  std::vector<Segment> aig, ail, aip;
  // The RGS is made before it is known whether a block yields anything. That is why the caller
  // goes by resourceSegmentCount and not by the size of the message.
  std::vector<Segment> out{makeRGS(counters.rgsIndex, code)};
  ++counters.rgsIndex;
  for (const Block& block : blocks) {
    // A cross-reference that is not mapped, or mapped to an empty type, counts as general and
    // becomes an AIG. A type other than the three handled below yields no segment.
    std::string type = "general";
    if (auto it = mapping.find(block.ResourceXref); it != mapping.end() && !it->second.empty()) type = it->second;
    if (type == "general") {
      if (auto s = makeResourceSegment("AIG", counters.aigIndex, code, block)) {
        aig.push_back(std::move(*s));
        // Raised only for a segment that was written, so the ids have no gaps: of three general
        // blocks with the second lacking a start, the first gets 1 and the third 2.
        ++counters.aigIndex;
        ++counters.resourceSegmentCount;
      }
    } else if (type == "location") {
      if (auto s = makeAIL(counters.ailIndex, code, block)) {
        ail.push_back(std::move(*s));
        ++counters.ailIndex;
        ++counters.resourceSegmentCount;
      }
    } else if (type == "person") {
      if (auto s = makeAIP(counters.aipIndex, code, block)) {
        aip.push_back(std::move(*s));
        ++counters.aipIndex;
        ++counters.resourceSegmentCount;
      }
    }
  }
  for (auto* kind : {&aig, &ail, &aip}) {
    for (Segment& s : *kind) out.push_back(std::move(s));
  }
  return out;
}

// Label in NTE-2, content in NTE-3. The value is a whole field because structured comments bring
// one ready made; plain strings go through TextField.
Segment Note(const std::string& label, hl7::Field value) {
  Segment nte = NewSegment("NTE");
  nte.At(2).SetString(label);
  nte.At(3) = std::move(value);
  return nte;
}

hl7::Field TextField(const std::string& text) {
  hl7::Field f;
  f.SetString(text);
  return f;
}

// value^^^ORBIS^<type>: identifiers that an Orbis system gave the patient
// or the case.
Repetition OrbisIdentifier(const std::string& value, const char* type) {
  Repetition r;
  r.At(1).SetString(value);
  r.At(4).SetString("ORBIS");
  r.At(5).SetString(type);
  return r;
}

// The appointment itself. The filler status passed in is used for every action but a deletion,
// which writes its own fixed status.
Segment MakeSCH(const hl7::authority::IdentifierAuthorities& authorities, const trelvo::api::Appointment& a,
                const AuditAction& action, std::string_view fillerStatus) {
  Segment sch = NewSegment("SCH");
  // Creates all fields up to 25 at once. The references type and timing below point into the
  // segment while other fields are written, and growing it later could move what they point to.
  sch.At(25);
  const auto& appointmentAuthority = authorities.TrelvoAppointmentAuthority;
  // Appointment and practice id joined by a hyphen: appointment 17 of practice 4 is identified as
  // "17-4".
  sch.At(2).Append(appointmentAuthority.EntityIdentifier(a.ID.String() + "-" + a.PracticeID.String()));
  if (!a.PortalAppointmentID.Empty()) {
    sch.At(24).Append(appointmentAuthority.EntityIdentifier(a.PortalAppointmentID.String()));
  }

  Repetition& type = sch.At(8).At(1);
  if (a.EventTypeID) type.At(1).SetString(a.EventTypeID->String());
  type.At(2).SetString(a.Name);
  if (a.EventTypeXref) {
    type.At(4).SetString(*a.EventTypeXref);
    // The cross-reference fills both components, the alternate code and its text.
    type.At(5).SetString(*a.EventTypeXref);
  }

  Repetition& timing = sch.At(11).At(1);
  // SCH-9 takes seconds, the timing component whole minutes behind an "M": 2700 seconds give
  // "2700" and "M45". Without a positive duration both stay empty.
  if (a.DurationInSeconds > 0) {
    sch.At(9).SetString(std::to_string(a.DurationInSeconds));
    timing.At(3).SetString("M" + std::to_string(a.DurationInSeconds / 60));
  }
  if (a.StartsAt) timing.At(4).SetString(TimeText(*a.StartsAt));
  if (a.EndsAt) timing.At(5).SetString(TimeText(*a.EndsAt));

  if (action == trelvo::api::AuditActionDestroy) {
    sch.At(6).SetString("DELETED");
    sch.At(25).SetString("Deleted");
  } else {
    sch.At(6).SetString("BOOKED");
    sch.At(25).SetString(std::string(fillerStatus));
  }
  return sch;
}

}  // namespace

// The early returns and the exception come before the first segment, while the check for resources
// can only come last, when all groups have been built.
Message EventToSIUS12(const SenderSettings& settings, const trelvo::api::CalendarAuditDetail& audit,
                      const trelvo::api::DecryptedPatient* patient) {
  const trelvo::api::Appointment& appointment = audit.Appointment;
  // Appointments of the other system come back to it from there, not as SIU.
  if (appointment.Xref) return Message{};

  // Looked up after the cross-reference check, so an unsupported action on an appointment of the
  // other system gives an empty message and no exception.
  const auto trigger = TriggerOf(audit.Action);
  if (!trigger) throw errors::Errorf("adapter: unsupported audit action {}", audit.Action.String());

  const hl7::authority::IdentifierAuthorities& authorities = settings.IdentifierAuthorities();
  // Taken from the state after the change and used twice, in SCH-25 and in AIS-10.
  const std::string_view fillerStatus =
      trelvo::api::AppointmentFillerStatusFromString(audit.Changes.After.AttendantState).Code();

  Message msg;
  msg.push_back(makeMSHForSIU(settings.MSHFactory(), *trigger));
  msg.push_back(MakeSCH(authorities, appointment, audit.Action, fillerStatus));
  if (auto tq1 = makeTQ1(appointment.StartsAt, appointment.EndsAt, appointment.DurationInSeconds)) {
    msg.push_back(std::move(*tq1));
  }

  // A comment needs both a name and a value; half-filled ones are dropped.
  for (const auto& comment : appointment.StructuredComment) {
    hl7::Field value = comment.Value();
    if (comment.Name().empty() || value.empty()) continue;
    msg.push_back(Note(comment.Name(), std::move(value)));
  }
  if (!appointment.AccessVideoConsultationLink.empty()) {
    msg.push_back(Note("PtVCLink", TextField(appointment.AccessVideoConsultationLink)));
  }
  // Without a patient neither PID nor PV1 is written, even if the appointment carries a case id or
  // an encounter reference.
  if (patient != nullptr) {
    if (!patient->Comment.empty()) msg.push_back(Note("Kommentar zum Patienten", TextField(patient->Comment)));
    if (!patient->InsuranceNumber.empty()) {
      msg.push_back(Note("Versichertennummer", TextField(patient->InsuranceNumber)));
    }

    // Stays empty without an Orbis patient id; ToPID then gets no additional identifier.
    std::optional<Repetition> extra;
    if (const std::string id = appointment.GetCommentWithName("Orbis-Patient-ID"); !id.empty()) {
      extra = OrbisIdentifier(id, "PI");
    }
    msg.push_back(patient::ToPID(*patient, extra, authorities.TrelvoPatientIdAuthority,
                                 authorities.ExternalPatientAuthoritySystems));

    const std::string caseID = appointment.GetCommentWithName("Orbis-Case-ID");
    // Either source is enough for a PV1. If both are present the Orbis case id wins and
    // EncounterXref is not written.
    if (!caseID.empty() || !appointment.EncounterXref.empty()) {
      Segment pv1 = NewSegment("PV1");
      pv1.At(1).SetString("1");
      pv1.At(2).SetString("I");
      if (!caseID.empty()) {
        pv1.At(19).Append(OrbisIdentifier(caseID, "VN"));
      } else {
        pv1.At(19).SetString(appointment.EncounterXref);
      }
      msg.push_back(std::move(pv1));
    }
  }

  siuSegmentCounters counters;
  // This group comes before the resource groups and takes set id 1, so the first of those then
  // starts at 2. It does not raise resourceSegmentCount: a change of state alone, without a
  // writable block, sends nothing.
  if (audit.Changes.After.AttendantState != audit.Changes.Before.AttendantState || !appointment.WaitlistXref.empty()) {
    msg.push_back(makeRGS(counters.rgsIndex, SegmentActionCodeUpdate));
    ++counters.rgsIndex;
    Segment ais = NewSegment("AIS");
    Repetition& status = ais.At(10).At(1);
    status.At(1).SetString(std::string(fillerStatus));
    status.At(4).SetString(appointment.WaitlistXref);
    msg.push_back(std::move(ais));
  }

  const trelvo::api::BlockChanges blocks = audit.BlocksBeforeAfter();
  const ResourceTypeMapping& mapping = settings.ResourceTypesMapping();
  // Fixes the order of the groups: removed, added, unchanged. One removed and two unchanged
  // general blocks, with no AIS group before them, give RGS 1 (D) with AIG 1, then RGS 2 (X) with
  // AIG 2 and 3.
  const std::pair<const std::vector<Block>*, const SegmentActionCode*> groups[] = {
      {&blocks.removed, &SegmentActionCodeDelete},
      {&blocks.added, &SegmentActionCodeAddInsert},
      {&blocks.unchanged, &SegmentActionCodeNoChange},
  };
  for (const auto& [list, code] : groups) {
    // An empty group writes no RGS and uses no set id.
    if (list->empty()) continue;
    for (Segment& s : blocksWithAction(counters, *code, mapping, *list)) msg.push_back(std::move(s));
  }

  // Discards everything built so far, since a message without a resource segment must not go out.
  if (counters.resourceSegmentCount == 0) return Message{};
  return msg;
}

}  // namespace varnel::api_adapter
