/*
 * Decides for each audit event whether iMedOne has to hear of it, and keeps the links between the
 * two systems on the platform's records. OnAuditEvent filters by patient and appointment type,
 * makes sure the patient has an iMedOne number, then creates, updates or cancels. What it does
 * turns on whether the appointment's cross-reference parses as an iMedOne id: without one a change
 * becomes a creation, with one an update. New patient numbers and appointment ids are posted back
 * to the platform, where later events can find them. The pure steps in the middle convert data and
 * call neither system.
 */
#include "imedone/pollingAdapter/polling_adapter.h"

#include <charconv>
#include <utility>

#include "imedone/api/api.h"
#include "imedone/pollingAdapter/polling_adapter_internal.h"
#include "util/errors.h"
#include "util/json/json.h"

namespace varnel::imedone::pollingAdapter {

namespace json = util::json;
namespace tapi = trelvo::api;

namespace {

// The one issue code on which a platform appointment is deleted; it is compared byte for byte.
constexpr std::string_view kSlotNotAvailable = "REQUESTEDSLOTNOTAVAILABLE";

// Forwards every call unchanged to the shared api::API, so that the handler depends on the
// interface alone.
class APIClient final : public IMedOneClient {
 public:
  explicit APIClient(std::shared_ptr<api::API> client) : client_(std::move(client)) {}

  api::AppointmentResponse CreatePatientAppointment(const Context& ctx,
                                                    const api::CreateAppointmentRequest& request) override {
    return client_->CreatePatientAppointment(ctx, request);
  }
  std::optional<api::AppointmentResponse> UpdatePatientAppointment(
      const Context& ctx, const api::UpdateAppointmentRequest& request) override {
    return client_->UpdatePatientAppointment(ctx, request);
  }
  api::AppointmentResponse CancelPatientAppointment(const Context& ctx,
                                                    const api::CancelAppointmentRequest& request) override {
    return client_->CancelPatientAppointment(ctx, request);
  }
  api::RegisterPatientResponse RegisterPatient(const Context& ctx,
                                               const api::RegisterPatientRequest& request) override {
    return client_->RegisterPatient(ctx, request);
  }

 private:
  std::shared_ptr<api::API> client_;
};

// iMedOne's reply as JSON, for error texts an operator can act on.
std::string ReplyText(const api::AppointmentResponse& r) {
  json::Json j = json::Json::object();
  j["AppointmentID"] = r.AppointmentID;
  j["OperationOutcome"] = r.OperationOutcome;
  return json::Dump(j);
}

// Of each issue only the code goes into the text.
std::string ReplyText(const api::RegisterPatientResponse& r) {
  json::Json issues = json::Json::array();
  for (const auto& issue : r.OperationOutCome.Issues) issues.push_back(json::Json{{"Code", issue.Code}});
  json::Json j = json::Json::object();
  j["Identifier"] = r.Identifier;
  j["IsPatientRegistered"] = r.IsPatientRegistered;
  j["OperationOutCome"] = json::Json{{"Issues", issues}};
  return json::Dump(j);
}

// Destruction is left out because OnAuditEvent treats it separately, without registering a
// patient.
bool IsCarried(const tapi::AuditAction& action) {
  return action == tapi::AuditActionCreate || action == tapi::AuditActionUpdate ||
         action == tapi::AuditActionReschedule;
}

}  // namespace

// ---- Pure steps ----

std::optional<int64_t> parseAppointmentXref(const hl7::xrefPrefix::XrefPrefix& prefix,
                                            const tapi::Appointment& appointment) {
  // With the prefix "KIS:", "KIS:4711" gives 4711, "KIS:+12" gives 12 and "KIS:-12" gives -12.
  // "KIS:", "KIS:12a" and a reference with another prefix give none, which the caller takes as not
  // linked to iMedOne.
  const auto removed = prefix.RemovePrefix(appointment.Xref);
  if (!removed.found || removed.rest.empty()) return std::nullopt;
  std::string_view digits = removed.rest;
  bool negative = false;
  // std::from_chars takes a minus but no plus, so the sign is taken off by hand.
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  // Also refuses a second sign: the rest of "+-5" is "-5", which std::from_chars would otherwise
  // read as a number.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Read with the sign, so that the most negative value fits.
  const std::string text = (negative ? "-" : "") + std::string(digits);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number too large for int64_t, such as 9223372036854775808, ends here as none and is not cut
  // down to some other appointment's id.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool appointmentHasChangedForIMedOne(const tapi::AuditAttributeChanges& changes) {
  const auto& before = changes.Before;
  const auto& after = changes.After;
  // A start missing on either side counts as a change, so a true result does not promise that
  // After has a start; the caller checks that itself.
  if (!before.StartsAt || !after.StartsAt || !before.StartsAt->Equal(*after.StartsAt)) return true;
  // Compared in seconds, before any rounding: 1800 against 1830 is a change although both come to
  // 30 minutes.
  if (before.duration != after.duration) return true;
  // Compares the rendered and shortened texts, so comments that differ only beyond
  // kMaxCommentBytes count as equal.
  return commentText(before.StructuredComment) != commentText(after.StructuredComment);
}

// Renders each comment that has values as one line. A default comment with the values "a" and "b"
// followed by one named "Note" with the value "x" gives "a, b", a line break, then "Note: x".
std::string commentText(const std::vector<tapi::StructuredComment>& comments) {
  std::string out;
  bool first = true;
  for (const auto& comment : comments) {
    const hl7::Field values = comment.Value();
    // Skipped before the line break is added, so a comment without values leaves no blank line.
    if (values.empty()) continue;
    std::string joined;
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) joined += ", ";
      // A value without text still keeps its place: "a", nothing, "c" becomes "a, , c".
      joined += values[i].GetString(1, 1).value_or("");
    }
    if (!first) out += '\n';
    first = false;
    if (comment.IsDefaultComment()) {
      out += joined;
    } else {
      out += comment.Name();
      out += ": ";
      out += joined;
    }
  }
  if (out.size() > kMaxCommentBytes) {
    // Back off to the first byte of the character the cut would split
    // (at most three continuation bytes in valid UTF-8).
    size_t cut = kMaxCommentBytes;
    // The size check above makes out[cut] a valid index. When a three-byte character starts at
    // kMaxCommentBytes - 1, out[cut] is its second byte; one step back reaches its first byte and
    // the whole character is dropped.
    for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80; ++i) --cut;
    out.resize(cut);
  }
  return out;
}

// Splits at the last blank: "Lange Str. 12" gives "Lange Str." and "12". A street without a blank
// goes whole into the street name and leaves the house number empty.
std::pair<std::string, std::string> trelvoPatientAddressToImedOne(std::string_view street) {
  const size_t blank = street.rfind(' ');
  if (blank == std::string_view::npos) return {std::string(street), ""};
  return {std::string(street.substr(0, blank)), std::string(street.substr(blank + 1))};
}

api::Gender trelvoGenderToImedOne(const tapi::Gender& gender) {
  if (gender == tapi::kGenderMale) return "M";
  if (gender == tapi::kGenderFemale) return "W";
  // Any value other than the two above, an empty one included, is sent as "U".
  return "U";
}

api::PatientDetailsContract trelvoPatientToImedOnePatient(const tapi::DecryptedPatient& patient) {
  api::PatientDetailsContract out;
  out.FirstName = patient.FirstName;
  out.LastName = patient.LastName;
  out.Title = patient.Title;
  out.Gender = trelvoGenderToImedOne(patient.Gender);
  // The platform's own patient id, not an iMedOne number: this record is built for registration,
  // when no iMedOne number is known yet.
  out.Number = patient.ID.String();
  auto [streetName, houseNumber] = trelvoPatientAddressToImedOne(patient.Street);
  out.StreetName = std::move(streetName);
  out.HouseNumber = std::move(houseNumber);
  out.ZipCode = patient.Zip;
  out.City = patient.City;
  // Fixed for every patient; no country is read from the platform record.
  out.Country = "DE";
  // A birth date that cannot be read is sent as unknown (the zero date),
  // like a missing one: the registration does not depend on it.
  try {
    if (auto born = patient.BornOnAsTime()) out.BirthDate.time = *born;
  } catch (const Error&) {
  }
  out.Mobile = patient.Mobile.String();
  out.Telephone = patient.Phone.String();
  out.Email = patient.Email;
  return out;
}

// ---- The handler ----

std::shared_ptr<IMedOneClient> NewIMedOneClient(std::shared_ptr<api::API> client) {
  return std::make_shared<APIClient>(std::move(client));
}

IMedOnePollingHandler::IMedOnePollingHandler(std::shared_ptr<IMedOneClient> client,
                                             std::shared_ptr<tapi::PlatformAPI> platform,
                                             std::string externalSystemIdentifier, std::string patientIdentifierSystem,
                                             std::set<std::string> appointmentTypes,
                                             hl7::xrefPrefix::XrefPrefix xrefPrefix)
    : client_(std::move(client)),
      platform_(std::move(platform)),
      external_system_identifier_(std::move(externalSystemIdentifier)),
      patient_identifier_system_(std::move(patientIdentifierSystem)),
      appointment_types_(std::move(appointmentTypes)),
      xref_prefix_(std::move(xrefPrefix)) {}

std::shared_ptr<IMedOnePollingHandler> New(std::shared_ptr<api::API> client,
                                           std::shared_ptr<tapi::PlatformAPI> platform,
                                           std::string externalSystemIdentifier, std::string patientIdentifierSystem,
                                           const std::vector<std::string>& appointmentTypes,
                                           hl7::xrefPrefix::XrefPrefix xrefPrefix) {
  // Putting the types into a set drops duplicates and serves the membership test made for each
  // event.
  return std::make_shared<IMedOnePollingHandler>(
      NewIMedOneClient(std::move(client)), std::move(platform), std::move(externalSystemIdentifier),
      std::move(patientIdentifierSystem), std::set<std::string>(appointmentTypes.begin(), appointmentTypes.end()),
      std::move(xrefPrefix));
}

void IMedOnePollingHandler::OnAuditEvent(const Context& ctx, const trelvo::polling::AuditEvent& event) {
  if (!event.Patient) return;
  const auto& appointment = event.Audit.Appointment;
  // Tested before anything is sent, so an event of a foreign type, or of none, never registers a
  // patient.
  if (!appointment.EventTypeXref || !appointment_types_.contains(*appointment.EventTypeXref)) return;

  // None stands both for no cross-reference and for one that is not an iMedOne id;
  // createAppointmentInIMedOne tells the two apart.
  const std::optional<int64_t> imedoneID = parseAppointmentXref(xref_prefix_, appointment);
  const tapi::AuditAction& action = event.Audit.Action;

  if (IsCarried(action)) {
    // Must come before the patient step, or an appointment that is already deleted would still
    // register its patient. Destroy events do not pass this check.
    if (appointment.DeletedAt) return;
    // Comes first because both the creation and the update carry the number. If it throws, no
    // appointment is sent.
    const std::string patientNumber = createPatientInImedOne(ctx, *event.Patient);
    // Holds for updates and reschedules too: an appointment that has no link yet is created in
    // iMedOne on whichever carried event comes first.
    if (!imedoneID) {
      createAppointmentInIMedOne(ctx, *event.Patient, patientNumber, appointment);
      return;
    }
    // A create event whose appointment already bears an iMedOne id needs no second booking; the
    // webhook callbacks, for one, write such cross-references.
    if (action == tapi::AuditActionCreate) return;

    const auto& changes = event.Audit.Changes;
    if (!appointmentHasChangedForIMedOne(changes)) return;
    // Seconds to whole minutes, rounded down: 2700 gives 45, while 59 gives 0 and ends the update
    // on the next line.
    const int64_t minutes = changes.After.duration / 60;
    if (minutes == 0) return;
    // Needed before the dereference below, since a missing start also counts as a change above.
    if (!changes.After.StartsAt) return;

    api::UpdateAppointmentRequest request;
    request.AppointmentID = *imedoneID;
    request.StartDateTime.time = *changes.After.StartsAt;
    request.AppointmentDuration = minutes;
    request.PatientNumber = patientNumber;
    request.ExternalSystemIdentifier = external_system_identifier_;
    // The reply is not looked at; only an exception makes the event fail.
    client_->UpdatePatientAppointment(ctx, request);
    return;
  }

  // Without an iMedOne id there is nothing to cancel there. Actions that are neither carried nor a
  // destruction also end here without effect.
  if (action == tapi::AuditActionDestroy && imedoneID) {
    api::CancelAppointmentRequest request;
    request.AppointmentID = *imedoneID;
    request.ExternalSystemIdentifier = external_system_identifier_;
    client_->CancelPatientAppointment(ctx, request);
  }
}

std::string IMedOnePollingHandler::createPatientInImedOne(const Context& ctx, const tapi::DecryptedPatient& patient) {
  std::string number;
  bool identified = false;
  for (const auto& identifier : patient.PatientIdentifiers) {
    if (identifier.System == patient_identifier_system_) {
      number = identifier.Value;
      identified = true;
      // The first identifier of the system decides, even with an empty value: the cross-reference
      // is then not consulted and the patient is registered.
      break;
    }
  }
  if (!identified) {
    if (auto removed = xref_prefix_.RemovePrefix(patient.Xref); removed.found) number = std::move(removed.rest);
  }
  // The usual way out once a patient is known; an empty number from either source goes on to
  // registration.
  if (!number.empty()) return number;

  api::RegisterPatientRequest request;
  request.PatientDetails = trelvoPatientToImedOnePatient(patient);
  request.ExternalSystemIdentifier = external_system_identifier_;
  const api::RegisterPatientResponse response = client_->RegisterPatient(ctx, request);
  // An empty number would be stored on the patient and sent with every
  // appointment; better to stop where an operator sees it.
  if (response.Identifier.empty()) {
    throw errors::Errorf("iMedOne gave no patient number for platform patient {}, reply: {}", patient.ID.String(),
                         ReplyText(response));
  }
  number = response.Identifier;

  // Names the patient by id and adds nothing but the new identifier, under the system that the
  // loop above searches, so a later event whose patient carries it needs no registration.
  tapi::Patient update;
  update.ID = patient.ID;
  update.PatientIdentifiers.push_back({patient_identifier_system_, number});
  tapi::BulkPatient bulk;
  bulk.Patients.push_back(std::move(update));
  bulk.ReturnData = false;
  // Posted before the number is returned: if storing it fails, the exception also stops the
  // appointment from being created with it.
  platform_->PostBulkPatient(ctx, bulk);
  return number;
}

void IMedOnePollingHandler::createAppointmentInIMedOne(const Context& ctx, const tapi::DecryptedPatient& patient,
                                                       const std::string& patientNumber,
                                                       const tapi::AuditAppointmentWithAttendant& appointment) {
  // Any cross-reference, not only iMedOne's: the appointment belongs to
  // another system (set over HL7, say), which books it where it belongs.
  if (appointment.Xref && !appointment.Xref->empty()) return;
  std::string remarks = commentText(appointment.StructuredComment);
  // The request needs a start and the line that sets it dereferences this one, so an appointment
  // without a start is passed over.
  if (!appointment.StartsAt) return;

  api::CreateAppointmentRequest request;
  request.AppointmentType = appointment.EventTypeXref.value_or("");
  request.StartDateTime.time = *appointment.StartsAt;
  request.AppointmentDuration = appointment.DurationInSeconds / 60;
  request.PatientNumber = patientNumber;
  // Gives iMedOne the platform's id; the opposite link, iMedOne's id on the platform, is written
  // once the reply is there.
  request.ExternalAppointmentID = appointment.ID.String();
  request.ExternalSystemIdentifier = external_system_identifier_;
  request.Remarks = std::move(remarks);
  const api::AppointmentResponse response = client_->CreatePatientAppointment(ctx, request);

  // Zero means that the reply brought no id. An id of 4711 under the prefix "KIS:" is stored as
  // "KIS:4711", which parseAppointmentXref reads back as 4711 on later events, so they update or
  // cancel and do not create again.
  if (response.AppointmentID != 0) {
    tapi::BulkAppointment linked;
    linked.ID = appointment.ID;
    linked.Xref = xref_prefix_.AddPrefixTo(std::to_string(response.AppointmentID));
    platform_->PostBulkAppointment(ctx, tapi::OneAppointment(std::move(linked)));
    return;
  }

  // Only a slot that iMedOne explicitly refused gives the appointment up:
  // any other reply without an id may mean iMedOne made it after all, and
  // deleting it on the platform would tell the patient it is gone.
  const auto& issues = response.OperationOutcome.Issues;
  // Only the first issue counts: a refused slot listed second throws like any other reply without
  // an id. The empty test must come first, as front() on an empty list is undefined.
  if (issues.empty() || issues.front().Code != kSlotNotAvailable) {
    throw errors::Errorf("iMedOne gave no appointment id for platform appointment {}, reply: {}",
                         appointment.ID.String(), ReplyText(response));
  }
  tapi::BulkAppointment removed;
  removed.ID = appointment.ID;
  removed.Delete = true;
  removed.DoNotification = true;
  // The contact data comes from the decrypted patient of the event, so no look-up is needed before
  // the deletion.
  removed.NotifyWith = patient.NotifyWithData();
  try {
    platform_->PostBulkAppointment(ctx, tapi::OneAppointment(std::move(removed)));
  } catch (const Error& err) {
    // Thrown on with the appointment's id added, so the event fails visibly while the refused
    // appointment still stands on the platform.
    throw errors::Wrap(
        err, fmt::format("deleting platform appointment {} whose slot iMedOne refused", appointment.ID.String()));
  }
}

}  // namespace varnel::imedone::pollingAdapter
