// The platform calendar as this service reads and writes it: calendar
// events (appointments) with their resource bookings (blocks), structured
// comments and attendant state; the bodies of the bulk calendar upload, of
// event updates, reschedule requests and external availabilities; the
// account's calendar resources; and the answers of the attendant look-ups.
//
// Times keep the offset the platform wrote them with and are written back
// in it, with fractional seconds only when they are not zero.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hl7/message.h"
#include "trelvo/api/patient.h"
#include "trelvo/api/root_list.h"
#include "util/errors.h"
#include "util/json/json.h"
#include "util/time.h"

namespace varnel::trelvo::api {

// Endpoints of the calendar operations, relative to the account's base URL.
// "{+practice}" takes the practice URI; "{practice}" in the "api/" paths
// takes the practice id. A template that begins with "/" replaces the base
// URL's path.
inline constexpr std::string_view kUpdateAppointmentTemplate = "{+practice}/calendar/events/{id}.json";
inline constexpr std::string_view kUpdateAppointmentAttendantStateTemplate =
    "/api/calendar/v1/{+practice}/events/{id}/attendant_state";
inline constexpr std::string_view kGetAppointmentByXrefTemplate =
    "api/calendar/v1/{+practice}/events/by_xref.json{?xref}";
inline constexpr std::string_view kPostBulkAppointmentTemplate = "{+practice}/calendar/events/bulk.json";
inline constexpr std::string_view kGetResourcesTemplate = "{+practice}/calendar/resources.json";
inline constexpr std::string_view kPostExternalAppointmentTimeReplacementTemplate =
    "{+practice}/calendar/event_types/{xref}/external_availabilities/replace.json";
inline constexpr std::string_view kPostRequestRescheduleTemplate = "api/hl7/v1/{practice}/request_rescheduling";
inline constexpr std::string_view kGetPatientForAppointmentTemplate =
    "api/hl7/v1/{practice}/attendant_for_appointment{?id,xref}";

// A reschedule request that the platform refused because the appointment
// cannot take place at the requested time.
inline const Error ErrEventUnavailable{errors::kSentinel, "Appointment is unavailable at requested time"};

// A resource booking of an event.
struct Block {
  Identifier ID;
  Identifier ResourceID;
  std::string ResourceXref;
  std::string ResourceName;
  std::optional<util::Time> StartsAt;
  std::optional<util::Time> EndsAt;

  // End minus start; zero when either is absent.
  std::chrono::nanoseconds Duration() const;
  // The block as compact JSON: "ID" first, then the other keys, empty ones
  // left out. Blocks are the same when these texts are equal, so one instant
  // written with another offset makes another block.
  std::string ToJSON() const;

  friend bool operator==(const Block&, const Block&) = default;
};

void from_json(const util::json::Json& j, Block& b);
void to_json(util::json::Json& j, const Block& b);

// A structured comment of an event: a list of texts [name, value].
class StructuredComment {
 public:
  StructuredComment() = default;
  explicit StructuredComment(std::vector<std::string> texts) : texts_(std::move(texts)) {}

  const std::vector<std::string>& Texts() const { return texts_; }
  // The first text; empty when there is none.
  std::string Name() const;
  // The name is exactly "_default".
  bool IsDefaultComment() const;
  // The second text split at every zero-width non-joiner (U+200C) together
  // with an optional "," and the blanks that follow it, one repetition per
  // piece; an empty field when there is no second text.
  hl7::Field Value() const;

  friend bool operator==(const StructuredComment&, const StructuredComment&) = default;

 private:
  std::vector<std::string> texts_;
};

void from_json(const util::json::Json& j, StructuredComment& c);
void to_json(util::json::Json& j, const StructuredComment& c);

// A calendar event as the platform sends it.
struct Appointment {
  Identifier ID;
  Identifier PortalAppointmentID;
  Identifier PracticeID;
  std::string Name;
  std::optional<std::string> Xref;  // absent and "" differ
  std::optional<util::Time> StartsAt;
  std::optional<util::Time> EndsAt;
  std::optional<util::Time> CreatedAt;
  std::optional<util::Time> DeletedAt;
  std::optional<Identifier> AttendantID;
  std::optional<Identifier> EventTypeID;
  std::optional<std::string> EventTypeXref;  // absent and "" differ
  std::vector<Block> Blocks;
  std::vector<api::StructuredComment> StructuredComment;
  std::string Kind;  // "memo" marks a memo
  int64_t DurationInSeconds = 0;
  std::string AttendantState;
  std::string EncounterXref;
  std::string AccessVideoConsultationLink;
  std::string WaitlistXref;

  // Whole minutes, the remainder dropped.
  int64_t DurationInMinutes() const;
  // The first value piece of the first structured comment named exactly
  // so; empty when there is none.
  std::string GetCommentWithName(std::string_view name) const;

  friend bool operator==(const Appointment&, const Appointment&) = default;
};

void from_json(const util::json::Json& j, Appointment& a);
void to_json(util::json::Json& j, const Appointment& a);

// The attendant's state of an event: the platform's attendant state and
// the HL7 filler status (SCH-25) of the same thing.
class AppointmentFillerStatus {
 public:
  enum Value : int { unknown = 0, booked = 1, waitlist = 2, started = 3, complete = 4, noshow = 5 };

  constexpr AppointmentFillerStatus(Value v = unknown) : value_(v) {}  // NOLINT: a status is its value

  constexpr Value Int() const { return value_; }
  // The platform's attendant state: "" (unknown, booked), "waiting",
  // "in_treatment", "done", "no_show".
  std::string_view String() const;
  // The HL7 filler status: "" (unknown), "Booked", "Waitlist", "Started",
  // "Complete", "Noshow".
  std::string_view Code() const;

  friend constexpr bool operator==(AppointmentFillerStatus, AppointmentFillerStatus) = default;

 private:
  Value value_;
};

// From the platform's attendant state, compared exactly: "", "none",
// "planned", "preconfirmed" are booked; "waiting" waitlist; "in_treatment",
// "in_preparation" started; "done", "left" complete; "no_show" noshow;
// anything else unknown.
AppointmentFillerStatus AppointmentFillerStatusFromString(std::string_view text);
// From the HL7 filler status, compared exactly ("Booked", ...); anything
// else unknown.
AppointmentFillerStatus AppointmentFillerStatusFromCode(std::string_view code);

// A reference by platform id or cross-reference.
struct IDXref {
  std::string ID;
  std::string Xref;

  bool Empty() const { return ID.empty() && Xref.empty(); }
  // The id when not empty, else the cross-reference.
  const std::string& Value() const { return ID.empty() ? Xref : ID; }

  friend bool operator==(const IDXref&, const IDXref&) = default;
};

void from_json(const util::json::Json& j, IDXref& r);
void to_json(util::json::Json& j, const IDXref& r);

// Structured comments of an upload: name → value.
using StructuredCommentsData = std::map<std::string, std::string>;

// A resource booking in an upload. The cross-reference is always written.
struct BulkResource {
  Identifier ID;
  std::string Xref;
  std::optional<util::Time> StartsAt;
  std::optional<util::Time> EndsAt;

  friend bool operator==(const BulkResource&, const BulkResource&) = default;
};

void to_json(util::json::Json& j, const BulkResource& r);

struct BulkAppointmentParams;

// One event of the bulk calendar upload; every key is left out when empty.
struct BulkAppointment {
  std::optional<Patient> Attendant;  // encrypted for the receiving account
  Identifier ID;
  std::string Xref;
  std::string Name;
  std::vector<BulkResource> Resources;
  std::string EventTypeXref;
  std::optional<util::Time> StartsAt;
  std::optional<util::Time> EndsAt;
  bool Delete = false;
  bool RemoveXrefOnDelete = false;
  bool RecreateIfExists = false;
  std::optional<api::NotifyWith> NotifyWith;
  std::optional<api::NotifyWith> ShareWith;
  bool DoNotification = false;
  StructuredCommentsData StructuredComments;
  std::optional<IDXref> Encounter;
  bool ShareAssociatedForms = false;

  // The upload body of this appointment for one owning account: a copy
  // whose resources are those, in order, whose cross-reference is one of
  // keepXrefs (compared exactly). This appointment stays unchanged, so it
  // can be turned into the bodies of several accounts.
  BulkAppointmentParams Params(const std::vector<std::string>& keepXrefs) const;

  friend bool operator==(const BulkAppointment&, const BulkAppointment&) = default;
};

void to_json(util::json::Json& j, const BulkAppointment& a);

struct BulkAppointmentEntry {
  std::vector<BulkAppointment> event;
};

// Body of the bulk calendar upload: {"events": {"event": [...]}}.
struct BulkAppointmentParams {
  BulkAppointmentEntry events;
};

void to_json(util::json::Json& j, const BulkAppointmentParams& p);

// The body of a bulk upload of this one event.
BulkAppointmentParams OneAppointment(BulkAppointment appointment);

// Answer of the bulk calendar upload.
struct BulkAppointmentResult {
  bool success = false;
};

void from_json(const util::json::Json& j, BulkAppointmentResult& r);

// An update of one event, sent as {"event": ...}; both keys left out when
// empty.
struct AppointmentUpdateParams {
  StructuredCommentsData StructuredComments;
  std::string Xref;
};

void to_json(util::json::Json& j, const AppointmentUpdateParams& p);

// Body of the attendant state update: {"status": String of the status}.
struct AttendantStateUpdate {
  std::string status;
};

void to_json(util::json::Json& j, const AttendantStateUpdate& u);

// One changed comment of a reschedule request; both keys always written.
struct CommentUpdate {
  std::string key;
  std::string value;

  friend bool operator==(const CommentUpdate&, const CommentUpdate&) = default;
};

void to_json(util::json::Json& j, const CommentUpdate& c);

// What a reschedule request asks for; every key left out when absent or
// empty. Force and DurationSeconds are written whenever present, also as
// false or 0. AttendantState travels with the request inside this service
// and is never sent.
struct RequestRescheduleAppointmentParams {
  Identifier ID;
  std::string Xref;
  std::optional<IDXref> Type;
  std::vector<CommentUpdate> CommentUpdates;
  std::optional<util::Time> StartsAt;
  std::optional<bool> Force;
  std::optional<int64_t> DurationSeconds;
  std::vector<BulkResource> Resources;
  std::optional<api::NotifyWith> NotifyWith;
  bool DoNotification = false;
  std::optional<IDXref> Encounter;
  std::optional<AppointmentFillerStatus> AttendantState;

  // Whether the request changes the appointment: a type, comment updates,
  // a start, a duration, resources, notification data or an encounter. Id,
  // cross-reference, force, the notification switch and the attendant state
  // alone are no reschedule.
  bool IsRescheduleRequired() const;

  friend bool operator==(const RequestRescheduleAppointmentParams&,
                         const RequestRescheduleAppointmentParams&) = default;
};

void to_json(util::json::Json& j, const RequestRescheduleAppointmentParams& p);

// Body of a reschedule request: {"appointment": ...}.
struct RequestRescheduleParams {
  RequestRescheduleAppointmentParams appointment;
};

void to_json(util::json::Json& j, const RequestRescheduleParams& p);

// Answer of a reschedule request: nothing of it is used.
struct RequestRescheduleResult {};

void from_json(const util::json::Json& j, RequestRescheduleResult& r);

// The external availabilities of an event type, replacing the ones the
// platform holds. All keys always written; no times give "times": null.
struct ExternalAppointmentSchedule {
  util::Time StartsAt;
  util::Time EndsAt;
  std::vector<util::Time> Times;
};

void to_json(util::json::Json& j, const ExternalAppointmentSchedule& s);

// A calendar resource of the account.
struct Resource {
  Identifier id;
  std::string xref;
  std::string name;
  bool is_owner = false;

  friend bool operator==(const Resource&, const Resource&) = default;
};

void from_json(const util::json::Json& j, Resource& r);

// Answer of the event look-up by cross-reference.
struct AppointmentByXrefResult {
  std::string attendant_xref;
};

void from_json(const util::json::Json& j, AppointmentByXrefResult& r);

// Answer of the attendant look-up: the attendant, absent when the event has
// none.
struct AttendantForAppointmentResult {
  std::optional<Patient> attendant;
};

void from_json(const util::json::Json& j, AttendantForAppointmentResult& r);

}  // namespace varnel::trelvo::api
