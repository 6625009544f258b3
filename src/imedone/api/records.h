// The JSON records of iMedOne's web services, with their exact member names.
// Request records are written with the members that iMedOne expects always
// present and the rest left out when empty; response records are read with
// member names matched without regard to case, unknown members ignored.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imedone/api/times.h"
#include "util/json/json.h"

namespace varnel::imedone::api {

// A one-letter text: "M", "W", "D", "X" or "U".
using Gender = std::string;

// One reason why iMedOne refused or qualified an operation. Each member is
// left out when empty or 0.
struct Issue {
  std::string Code;
  std::string Description;
  int64_t Severity = 0;
  std::string AdditionalText;
};
void to_json(util::json::Json& j, const Issue& i);
void from_json(const util::json::Json& j, Issue& i);

// At least one issue means iMedOne refused or qualified the operation.
// "Issues" is written as null when there is none.
struct OperationOutcome {
  std::string OperationOutcomeCode;
  std::vector<Issue> Issues;
};
void to_json(util::json::Json& j, const OperationOutcome& o);
void from_json(const util::json::Json& j, OperationOutcome& o);

// "RequiredDocumentCount" holds a number as text and is written as a JSON
// number; a text that is not a JSON number cannot be written.

struct CreateAppointmentRequest {
  std::string AppointmentType;
  IMedOneEpochMilli StartDateTime;
  int64_t AppointmentDuration = 0;  // minutes
  std::string PatientNumber;
  std::string RequiredDocumentCount;
  std::string ExternalAppointmentID;
  std::string ExternalSystemIdentifier;
  std::string ExternalSystemInstanceID;
  std::string Remarks;
};
void to_json(util::json::Json& j, const CreateAppointmentRequest& r);

struct UpdateAppointmentRequest {
  int64_t AppointmentID = 0;
  IMedOneEpochMilli StartDateTime;
  int64_t AppointmentDuration = 0;  // minutes
  std::string PatientNumber;
  std::string RequiredDocumentCount;
  bool ApptConfirmedByPatient = false;
  std::string ExternalSystemIdentifier;
  std::string ExternalSystemInstanceID;
};
void to_json(util::json::Json& j, const UpdateAppointmentRequest& r);

struct CancelAppointmentRequest {
  int64_t AppointmentID = 0;
  std::string ExternalSystemIdentifier;
  std::string ExternalSystemInstanceID;
};
void to_json(util::json::Json& j, const CancelAppointmentRequest& r);

struct PatientDetailsContract {
  std::string FirstName;
  std::string LastName;
  std::string Title;
  api::Gender Gender;
  std::string Number;
  std::string HospitalUnit;
  std::string StreetName;
  std::string HouseNumber;
  std::string ZipCode;
  std::string City;
  std::string State;
  std::string Country;
  std::string Nationality;
  IMedOneDate BirthDate;
  std::string Mobile;
  std::string Telephone;
  std::string Email;
};
void to_json(util::json::Json& j, const PatientDetailsContract& p);

struct RegisterPatientRequest {
  PatientDetailsContract PatientDetails;
  std::string ExternalSystemIdentifier;
  std::string ExternalSystemInstanceID;
};
void to_json(util::json::Json& j, const RegisterPatientRequest& r);

struct FreeSlotsRequest {
  std::string AppointmentType;
  std::string PatientNumber;
  IMedOneEpochMilli StartDateTime;
  IMedOneEpochMilli EndDateTime;
  int64_t AppointmentDuration = 0;
  std::string ExternalSystemIdentifier;
  std::string ExternalSystemInstanceID;
};
void to_json(util::json::Json& j, const FreeSlotsRequest& r);

struct AppointmentResponse {
  int64_t AppointmentID = 0;  // 0: iMedOne gave none
  api::OperationOutcome OperationOutcome;
};
void from_json(const util::json::Json& j, AppointmentResponse& r);

// The outcome of a patient registration, read from "OperationOutCome":
// only the issues, each with only its code.
struct RegisterPatientIssue {
  std::string Code;
};
void from_json(const util::json::Json& j, RegisterPatientIssue& i);
struct RegisterPatientOutcome {
  std::vector<RegisterPatientIssue> Issues;
};
void from_json(const util::json::Json& j, RegisterPatientOutcome& o);

struct RegisterPatientResponse {
  std::string Identifier;  // the iMedOne patient number
  bool IsPatientRegistered = false;
  RegisterPatientOutcome OperationOutCome;
};
void from_json(const util::json::Json& j, RegisterPatientResponse& r);

struct FreeSlotsResponse {
  std::vector<IMedOneEpochMilli> FreeSlotList;  // slot start times
  int64_t Duration = 0;
  api::OperationOutcome OperationOutcome;
};
void from_json(const util::json::Json& j, FreeSlotsResponse& r);

}  // namespace varnel::imedone::api
