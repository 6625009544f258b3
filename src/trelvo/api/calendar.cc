/*
 * Converts calendar events, their blocks and comments, and the bodies of uploads and reschedule
 * requests from and to JSON, and maps attendant states between the platform's texts and the HL7
 * codes. Readers fill a struct member by member; writers start from an empty object and use
 * PutOmitEmpty for keys that may be missing and Put for keys that must be there. The member lists
 * of an appointment stand in one reader and one writer that take the blocks separately, so that
 * audits can reuse the reader. The written form of a block also serves as its identity when audits
 * compare blocks.
 */
#include "trelvo/api/calendar.h"
#include "trelvo/api/calendar_internal.h"

#include "util/json/time.h"
#include "util/rest/client.h"

namespace varnel::trelvo::api {

using util::json::Json;
using util::json::Put;
using util::json::PutOmitEmpty;
using util::json::ReadMember;

// Both tests are needed: a bad request can have other causes, and the code is searched anywhere in
// the text, so words put around it do no harm.
bool IsEventUnavailable(const Error& err) {
  return errors::Is(err, util::rest::ErrBadRequest) && err.Text().find("code: event_unavailable") != std::string::npos;
}

// ---- Blocks ----

std::chrono::nanoseconds Block::Duration() const {
  // With both times present, an end before the start gives a negative duration.
  if (!StartsAt || !EndsAt) return std::chrono::nanoseconds(0);
  return EndsAt->Sub(*StartsAt);
}

// Goes through to_json below, so a changed key or omission rule there also changes which blocks
// BlocksBeforeAfter takes as equal.
std::string Block::ToJSON() const { return util::json::Dump(Json(*this)); }

void from_json(const Json& j, Block& b) {
  ReadMember(j, "id", b.ID);
  ReadMember(j, "resource_id", b.ResourceID);
  ReadMember(j, "resource_xref", b.ResourceXref);
  ReadMember(j, "resource_name", b.ResourceName);
  ReadMember(j, "starts_at", b.StartsAt);
  ReadMember(j, "ends_at", b.EndsAt);
}

void to_json(Json& j, const Block& b) {
  j = Json::object();
  PutOmitEmpty(j, "ID", b.ID);
  PutOmitEmpty(j, "resource_id", b.ResourceID);
  PutOmitEmpty(j, "resource_xref", b.ResourceXref);
  PutOmitEmpty(j, "resource_name", b.ResourceName);
  PutOmitEmpty(j, "starts_at", b.StartsAt);
  PutOmitEmpty(j, "ends_at", b.EndsAt);
}

// ---- Structured comments ----

namespace {

constexpr std::string_view kZeroWidthNonJoiner = "\xE2\x80\x8C";

// The white space that follows a separator (as a regular expression's \s).
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

std::string StructuredComment::Name() const { return texts_.empty() ? std::string() : texts_.front(); }

bool StructuredComment::IsDefaultComment() const { return Name() == "_default"; }

// Cuts the second text piece by piece and stores each in component 1, subcomponent 1 of its own
// repetition, counted from 1. With | standing for the non-joiner, "a|, b" gives "a" and "b", and
// "a|" gives "a" and an empty second repetition.
hl7::Field StructuredComment::Value() const {
  hl7::Field field;
  if (texts_.size() < 2) return field;
  std::string_view rest = texts_[1];
  int repetition = 1;
  for (;;) {
    const size_t at = rest.find(kZeroWidthNonJoiner);
    // Without a further separator, at is npos and substr takes the whole rest, so the last piece
    // is stored before the loop ends.
    field.At(repetition).At(1).At(1).Set(std::string(rest.substr(0, at)));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + kZeroWidthNonJoiner.size());
    // Just one comma belongs to the separator; a second one stays as the start of the next piece.
    if (!rest.empty() && rest.front() == ',') rest.remove_prefix(1);
    while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
    ++repetition;
  }
  return field;
}

// The texts are read into a local list first, so a failed read leaves c as it was.
void from_json(const Json& j, StructuredComment& c) {
  std::vector<std::string> texts;
  util::json::Read(j, texts);
  c = StructuredComment(std::move(texts));
}

void to_json(Json& j, const StructuredComment& c) { j = c.Texts(); }

// ---- Appointments ----

int64_t Appointment::DurationInMinutes() const { return DurationInSeconds / 60; }

// The first comment with the name decides, even when it has no value: a later one of the same name
// is not looked at, and the result is then empty.
std::string Appointment::GetCommentWithName(std::string_view name) const {
  for (const auto& c : StructuredComment) {
    if (c.Name() == name) return c.Value().GetString(1, 1, 1).value_or("");
  }
  return "";
}

void ReadAppointmentMembers(const Json& j, Appointment& a, std::vector<Block>* blocks) {
  ReadMember(j, "id", a.ID);
  ReadMember(j, "portal_appointment_id", a.PortalAppointmentID);
  ReadMember(j, "practice_id", a.PracticeID);
  ReadMember(j, "name", a.Name);
  ReadMember(j, "xref", a.Xref);
  ReadMember(j, "starts_at", a.StartsAt);
  ReadMember(j, "ends_at", a.EndsAt);
  ReadMember(j, "created_at", a.CreatedAt);
  ReadMember(j, "deleted_at", a.DeletedAt);
  ReadMember(j, "attendant_id", a.AttendantID);
  ReadMember(j, "event_type_id", a.EventTypeID);
  ReadMember(j, "event_type_xref", a.EventTypeXref);
  // A null pointer leaves the blocks to the caller, as the reader of AuditChange needs; the other
  // callers pass the appointment's own Blocks.
  if (blocks != nullptr) ReadMember(j, "blocks", *blocks);
  ReadMember(j, "structured_comment", a.StructuredComment);
  ReadMember(j, "kind", a.Kind);
  ReadMember(j, "duration_in_seconds", a.DurationInSeconds);
  ReadMember(j, "attendant_state", a.AttendantState);
  ReadMember(j, "encounter_xref", a.EncounterXref);
  ReadMember(j, "access_video_consultation_link", a.AccessVideoConsultationLink);
  ReadMember(j, "waitlist_xref", a.WaitlistXref);
}

void PutAppointmentMembers(Json& j, const Appointment& a, const std::vector<Block>* blocks) {
  PutOmitEmpty(j, "id", a.ID);
  PutOmitEmpty(j, "portal_appointment_id", a.PortalAppointmentID);
  PutOmitEmpty(j, "practice_id", a.PracticeID);
  PutOmitEmpty(j, "name", a.Name);
  PutOmitEmpty(j, "xref", a.Xref);
  PutOmitEmpty(j, "starts_at", a.StartsAt);
  PutOmitEmpty(j, "ends_at", a.EndsAt);
  PutOmitEmpty(j, "created_at", a.CreatedAt);
  PutOmitEmpty(j, "deleted_at", a.DeletedAt);
  PutOmitEmpty(j, "attendant_id", a.AttendantID);
  PutOmitEmpty(j, "event_type_id", a.EventTypeID);
  PutOmitEmpty(j, "event_type_xref", a.EventTypeXref);
  if (blocks != nullptr) PutOmitEmpty(j, "blocks", *blocks);
  PutOmitEmpty(j, "structured_comment", a.StructuredComment);
  PutOmitEmpty(j, "kind", a.Kind);
  PutOmitEmpty(j, "duration_in_seconds", a.DurationInSeconds);
  PutOmitEmpty(j, "attendant_state", a.AttendantState);
  PutOmitEmpty(j, "encounter_xref", a.EncounterXref);
  PutOmitEmpty(j, "access_video_consultation_link", a.AccessVideoConsultationLink);
  PutOmitEmpty(j, "waitlist_xref", a.WaitlistXref);
}

void from_json(const Json& j, Appointment& a) { ReadAppointmentMembers(j, a, &a.Blocks); }

void to_json(Json& j, const Appointment& a) {
  j = Json::object();
  PutAppointmentMembers(j, a, &a.Blocks);
}

// ---- Attendant state ----

std::string_view AppointmentFillerStatus::String() const {
  // Unknown and booked both end in the default, so the text does not lead back to every status:
  // unknown gives "", which AppointmentFillerStatusFromString reads as booked.
  switch (value_) {
    case waitlist:
      return "waiting";
    case started:
      return "in_treatment";
    case complete:
      return "done";
    case noshow:
      return "no_show";
    default:
      return "";
  }
}

std::string_view AppointmentFillerStatus::Code() const {
  switch (value_) {
    case booked:
      return "Booked";
    case waitlist:
      return "Waitlist";
    case started:
      return "Started";
    case complete:
      return "Complete";
    case noshow:
      return "Noshow";
    default:
      return "";
  }
}

// Several texts share a status, so a round trip normalizes them: "left" becomes complete, which
// String writes as "done", and "in_preparation" comes back as "in_treatment".
AppointmentFillerStatus AppointmentFillerStatusFromString(std::string_view text) {
  if (text.empty() || text == "none" || text == "planned" || text == "preconfirmed") {
    return AppointmentFillerStatus::booked;
  }
  if (text == "waiting") return AppointmentFillerStatus::waitlist;
  if (text == "in_treatment" || text == "in_preparation") return AppointmentFillerStatus::started;
  if (text == "done" || text == "left") return AppointmentFillerStatus::complete;
  if (text == "no_show") return AppointmentFillerStatus::noshow;
  return AppointmentFillerStatus::unknown;
}

// Searches with Code() itself, so the code texts stand in one place. A new status needs an entry
// in this list as well as in the switch, or its code reads as unknown.
AppointmentFillerStatus AppointmentFillerStatusFromCode(std::string_view code) {
  for (auto s : {AppointmentFillerStatus::booked, AppointmentFillerStatus::waitlist, AppointmentFillerStatus::started,
                 AppointmentFillerStatus::complete, AppointmentFillerStatus::noshow}) {
    if (AppointmentFillerStatus(s).Code() == code) return s;
  }
  return AppointmentFillerStatus::unknown;
}

// ---- References and upload bodies ----

void from_json(const Json& j, IDXref& r) {
  ReadMember(j, "id", r.ID);
  ReadMember(j, "xref", r.Xref);
}

void to_json(Json& j, const IDXref& r) {
  j = Json::object();
  PutOmitEmpty(j, "id", r.ID);
  PutOmitEmpty(j, "xref", r.Xref);
}

void to_json(Json& j, const BulkResource& r) {
  j = Json::object();
  PutOmitEmpty(j, "id", r.ID);
  // Put keeps the key even for an empty cross-reference, unlike the other members.
  Put(j, "xref", r.Xref);
  PutOmitEmpty(j, "starts_at", r.StartsAt);
  PutOmitEmpty(j, "ends_at", r.EndsAt);
}

// The outer loop runs over the appointment's own resources, so their order wins over that of
// keepXrefs: resources r1, r2, r3 with keepXrefs r3, r1 give r1, r3. When nothing matches, the
// copy has no resources and its body leaves the key out.
BulkAppointmentParams BulkAppointment::Params(const std::vector<std::string>& keepXrefs) const {
  BulkAppointment copy = *this;
  copy.Resources.clear();
  for (const auto& r : Resources) {
    for (const auto& keep : keepXrefs) {
      if (r.Xref == keep) {
        copy.Resources.push_back(r);
        // Stops at the first match, so a cross-reference listed twice in keepXrefs does not add
        // the resource twice.
        break;
      }
    }
  }
  return OneAppointment(std::move(copy));
}

// Takes the appointment by value, so Params can move its filtered copy in while other callers may
// pass one they keep.
BulkAppointmentParams OneAppointment(BulkAppointment appointment) {
  BulkAppointmentParams params;
  params.events.event.push_back(std::move(appointment));
  return params;
}

void to_json(Json& j, const BulkAppointment& a) {
  j = Json::object();
  PutOmitEmpty(j, "attendant", a.Attendant);
  PutOmitEmpty(j, "id", a.ID);
  PutOmitEmpty(j, "xref", a.Xref);
  PutOmitEmpty(j, "name", a.Name);
  PutOmitEmpty(j, "resources", a.Resources);
  PutOmitEmpty(j, "event_type_xref", a.EventTypeXref);
  PutOmitEmpty(j, "starts_at", a.StartsAt);
  PutOmitEmpty(j, "ends_at", a.EndsAt);
  PutOmitEmpty(j, "delete", a.Delete);
  PutOmitEmpty(j, "remove_xref_on_delete", a.RemoveXrefOnDelete);
  PutOmitEmpty(j, "recreate_if_exists", a.RecreateIfExists);
  PutOmitEmpty(j, "notify_with", a.NotifyWith);
  PutOmitEmpty(j, "share_with", a.ShareWith);
  PutOmitEmpty(j, "do_notification", a.DoNotification);
  PutOmitEmpty(j, "structured_comment", a.StructuredComments);
  PutOmitEmpty(j, "encounter", a.Encounter);
  PutOmitEmpty(j, "share_associated_forms", a.ShareAssociatedForms);
}

void to_json(Json& j, const BulkAppointmentParams& p) {
  Json entry = Json::object();
  Put(entry, "event", p.events.event);
  j = Json::object();
  j["events"] = std::move(entry);
}

void from_json(const Json& j, BulkAppointmentResult& r) { ReadMember(j, "success", r.success); }

void to_json(Json& j, const AppointmentUpdateParams& p) {
  j = Json::object();
  PutOmitEmpty(j, "structured_comment", p.StructuredComments);
  PutOmitEmpty(j, "xref", p.Xref);
}

void to_json(Json& j, const AttendantStateUpdate& u) {
  j = Json::object();
  // The status is written even when empty, because "" is itself a state: String gives it for
  // booked and unknown.
  Put(j, "status", u.status);
}

void to_json(Json& j, const CommentUpdate& c) {
  j = Json::object();
  Put(j, "key", c.key);
  Put(j, "value", c.value);
}

// The optional members count by presence, not content: a duration of 0 or an encounter with empty
// members still makes this true. A new member that changes the appointment must be added here as
// well as to the writer below.
bool RequestRescheduleAppointmentParams::IsRescheduleRequired() const {
  return Type.has_value() || !CommentUpdates.empty() || StartsAt.has_value() || DurationSeconds.has_value() ||
         !Resources.empty() || NotifyWith.has_value() || Encounter.has_value();
}

void to_json(Json& j, const RequestRescheduleAppointmentParams& p) {
  j = Json::object();
  PutOmitEmpty(j, "id", p.ID);
  PutOmitEmpty(j, "xref", p.Xref);
  PutOmitEmpty(j, "appointment_type", p.Type);
  PutOmitEmpty(j, "comments", p.CommentUpdates);
  PutOmitEmpty(j, "starts_at", p.StartsAt);
  PutOmitEmpty(j, "force", p.Force);
  PutOmitEmpty(j, "duration", p.DurationSeconds);
  PutOmitEmpty(j, "resources", p.Resources);
  PutOmitEmpty(j, "notify_with", p.NotifyWith);
  PutOmitEmpty(j, "do_notification", p.DoNotification);
  PutOmitEmpty(j, "encounter", p.Encounter);
}

void to_json(Json& j, const RequestRescheduleParams& p) {
  j = Json::object();
  Put(j, "appointment", p.appointment);
}

// Reads nothing, so an answer of any JSON shape is accepted.
void from_json(const Json&, RequestRescheduleResult&) {}

void to_json(Json& j, const ExternalAppointmentSchedule& s) {
  j = Json::object();
  Put(j, "starts_at", s.StartsAt);
  Put(j, "ends_at", s.EndsAt);
  // No times are written as an explicit null, neither as an empty list nor by leaving the key out.
  if (s.Times.empty()) {
    j["times"] = nullptr;
  } else {
    Put(j, "times", s.Times);
  }
}

void from_json(const Json& j, Resource& r) {
  ReadMember(j, "id", r.id);
  ReadMember(j, "xref", r.xref);
  ReadMember(j, "name", r.name);
  ReadMember(j, "is_owner", r.is_owner);
}

void from_json(const Json& j, AppointmentByXrefResult& r) { ReadMember(j, "attendant_xref", r.attendant_xref); }

void from_json(const Json& j, AttendantForAppointmentResult& r) { ReadMember(j, "attendant", r.attendant); }

}  // namespace varnel::trelvo::api
