/*
 * Maps the request records to the JSON that is posted, and the JSON of replies back to records,
 * through to_json and from_json overloads that nlohmann-json finds by argument type. For each
 * member a request uses either Put, which writes it in any case, or PutOmitEmpty, which leaves an
 * empty one out; swapping them changes what is sent. Nested records go through the overload of
 * their own type. A count held as text is checked and converted before its request object is
 * begun.
 */
#include "imedone/api/records.h"

#include <string_view>

#include "util/quote.h"

namespace varnel::imedone::api {

namespace json = util::json;
using json::Json;
using json::Put;
using json::PutOmitEmpty;

namespace {

// Whether the text is a JSON number (RFC 8259): -?(0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?
bool IsJSONNumber(std::string_view s) {
  size_t i = 0;
  // Moves the shared position past a run of digits and tells whether there was at least one.
  auto digits = [&] {
    size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  // A leading zero stands alone. For "012" the position stops at 1 and the final check fails,
  // while "0" and "0.5" pass.
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    // A point needs digits after it: "1." is refused.
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // The same holds for the exponent, signed or not: "1e+5" passes, "1e" and "1e+" do not.
    if (!digits()) return false;
  }
  // The whole text must be used up, so "12a" and "12 " are refused.
  return i == s.size();
}

// A number held as text as a JSON number; null when the text is empty.
// Called before the record's object is begun: an exception thrown while
// nlohmann-json constructs a value would leak what is already built.
Json NumberFromText(std::string_view key, const std::string& number) {
  // Null stands for "no count" and is handed on to PutOmitEmpty by the callers.
  if (number.empty()) return nullptr;
  Json value;
  try {
    // The form is checked first because the parser alone is more lenient: it skips surrounding
    // white space, so " 5 " would get through.
    if (IsJSONNumber(number)) value = Json::parse(number);
  } catch (const nlohmann::json::exception&) {
    // A well-formed number can still fail to parse: 1e999 is beyond the range of a double. It then
    // ends in the same error as a malformed one.
    value = nullptr;
  }
  if (!value.is_number()) {
    throw errors::Errorf("json: invalid number literal {} for \"{}\"", util::Quote(number), key);
  }
  return value;
}

}  // namespace

void to_json(Json& j, const Issue& i) {
  j = Json::object();
  PutOmitEmpty(j, "Code", i.Code);
  PutOmitEmpty(j, "Description", i.Description);
  PutOmitEmpty(j, "Severity", i.Severity);
  PutOmitEmpty(j, "AdditionalText", i.AdditionalText);
}

void from_json(const Json& j, Issue& i) {
  json::ReadMember(j, "Code", i.Code);
  json::ReadMember(j, "Description", i.Description);
  json::ReadMember(j, "Severity", i.Severity);
  json::ReadMember(j, "AdditionalText", i.AdditionalText);
}

void to_json(Json& j, const OperationOutcome& o) {
  j = Json::object();
  PutOmitEmpty(j, "OperationOutcomeCode", o.OperationOutcomeCode);
  if (o.Issues.empty()) {
    // An empty list is written as null rather than as an empty array; the member itself stays
    // present.
    Put(j, "Issues", nullptr);
  } else {
    Put(j, "Issues", o.Issues);
  }
}

void from_json(const Json& j, OperationOutcome& o) {
  json::ReadMember(j, "OperationOutcomeCode", o.OperationOutcomeCode);
  json::ReadMember(j, "Issues", o.Issues);
}

void to_json(Json& j, const CreateAppointmentRequest& r) {
  // The text "3" becomes the number 3, not a string. A bad count throws here, while j is still
  // untouched.
  const Json documents = NumberFromText("RequiredDocumentCount", r.RequiredDocumentCount);
  j = Json::object();
  PutOmitEmpty(j, "AppointmentType", r.AppointmentType);
  // The start, duration and patient number are written even when empty, unlike the optional
  // members around them.
  Put(j, "StartDateTime", r.StartDateTime);
  Put(j, "AppointmentDuration", r.AppointmentDuration);
  Put(j, "PatientNumber", r.PatientNumber);
  PutOmitEmpty(j, "RequiredDocumentCount", documents);
  PutOmitEmpty(j, "ExternalAppointmentID", r.ExternalAppointmentID);
  PutOmitEmpty(j, "ExternalSystemIdentifier", r.ExternalSystemIdentifier);
  PutOmitEmpty(j, "ExternalSystemInstanceID", r.ExternalSystemInstanceID);
  PutOmitEmpty(j, "Remarks", r.Remarks);
}

void to_json(Json& j, const UpdateAppointmentRequest& r) {
  const Json documents = NumberFromText("RequiredDocumentCount", r.RequiredDocumentCount);
  j = Json::object();
  PutOmitEmpty(j, "AppointmentID", r.AppointmentID);
  Put(j, "StartDateTime", r.StartDateTime);
  Put(j, "AppointmentDuration", r.AppointmentDuration);
  Put(j, "PatientNumber", r.PatientNumber);
  PutOmitEmpty(j, "RequiredDocumentCount", documents);
  // Written in any case, so that a value counting as empty is sent too rather than left out.
  Put(j, "ApptConfirmedByPatient", r.ApptConfirmedByPatient);
  PutOmitEmpty(j, "ExternalSystemIdentifier", r.ExternalSystemIdentifier);
  PutOmitEmpty(j, "ExternalSystemInstanceID", r.ExternalSystemInstanceID);
}

void to_json(Json& j, const CancelAppointmentRequest& r) {
  // No member is written unconditionally, so a request with nothing set gives an empty object.
  j = Json::object();
  PutOmitEmpty(j, "AppointmentID", r.AppointmentID);
  PutOmitEmpty(j, "ExternalSystemIdentifier", r.ExternalSystemIdentifier);
  PutOmitEmpty(j, "ExternalSystemInstanceID", r.ExternalSystemInstanceID);
}

void to_json(Json& j, const PatientDetailsContract& p) {
  j = Json::object();
  Put(j, "FirstName", p.FirstName);
  Put(j, "LastName", p.LastName);
  PutOmitEmpty(j, "Title", p.Title);
  PutOmitEmpty(j, "Gender", p.Gender);
  PutOmitEmpty(j, "Number", p.Number);
  PutOmitEmpty(j, "HospitalUnit", p.HospitalUnit);
  PutOmitEmpty(j, "StreetName", p.StreetName);
  PutOmitEmpty(j, "HouseNumber", p.HouseNumber);
  PutOmitEmpty(j, "ZipCode", p.ZipCode);
  PutOmitEmpty(j, "City", p.City);
  PutOmitEmpty(j, "State", p.State);
  PutOmitEmpty(j, "Country", p.Country);
  PutOmitEmpty(j, "Nationality", p.Nationality);
  // The birth date and the contact members are written even when empty, like the names; the
  // members between them are left out.
  Put(j, "BirthDate", p.BirthDate);
  Put(j, "Mobile", p.Mobile);
  Put(j, "Telephone", p.Telephone);
  Put(j, "Email", p.Email);
}

void to_json(Json& j, const RegisterPatientRequest& r) {
  j = Json::object();
  Put(j, "PatientDetails", r.PatientDetails);
  PutOmitEmpty(j, "ExternalSystemIdentifier", r.ExternalSystemIdentifier);
  PutOmitEmpty(j, "ExternalSystemInstanceID", r.ExternalSystemInstanceID);
}

void to_json(Json& j, const FreeSlotsRequest& r) {
  j = Json::object();
  PutOmitEmpty(j, "AppointmentType", r.AppointmentType);
  PutOmitEmpty(j, "PatientNumber", r.PatientNumber);
  Put(j, "StartDateTime", r.StartDateTime);
  Put(j, "EndDateTime", r.EndDateTime);
  PutOmitEmpty(j, "AppointmentDuration", r.AppointmentDuration);
  // Written even when empty, whereas the other requests leave this member out in that case.
  Put(j, "ExternalSystemIdentifier", r.ExternalSystemIdentifier);
  PutOmitEmpty(j, "ExternalSystemInstanceID", r.ExternalSystemInstanceID);
}

void from_json(const Json& j, AppointmentResponse& r) {
  json::ReadMember(j, "AppointmentID", r.AppointmentID);
  json::ReadMember(j, "OperationOutcome", r.OperationOutcome);
}

// Only the code is kept, which is why RegisterPatient can report no description of a refusal.
void from_json(const Json& j, RegisterPatientIssue& i) { json::ReadMember(j, "Code", i.Code); }

void from_json(const Json& j, RegisterPatientOutcome& o) { json::ReadMember(j, "Issues", o.Issues); }

void from_json(const Json& j, RegisterPatientResponse& r) {
  json::ReadMember(j, "Identifier", r.Identifier);
  json::ReadMember(j, "IsPatientRegistered", r.IsPatientRegistered);
  // Spelled with a capital C, unlike in the other replies, and read into an outcome type of its
  // own.
  json::ReadMember(j, "OperationOutCome", r.OperationOutCome);
}

// Slots and outcome are read independently of each other, so a record can hold both slots and
// issues; FreeSlots decides what that means.
void from_json(const Json& j, FreeSlotsResponse& r) {
  json::ReadMember(j, "FreeSlotList", r.FreeSlotList);
  json::ReadMember(j, "Duration", r.Duration);
  json::ReadMember(j, "OperationOutcome", r.OperationOutcome);
}

}  // namespace varnel::imedone::api
