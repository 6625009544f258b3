// The platform patient in its two forms: Patient, as the platform stores and
// sends it, with the personal attributes as one encrypted text; and
// DecryptedPatient, the same record with those attributes decrypted into
// PatientData. Attributes that PatientData has no field for are carried
// through a decryption and encryption with their JSON text unchanged, so
// that this service never loses what other platform clients stored.
//
// Decrypted data never appears in an error text: a failed read names only
// the step and the attribute.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trelvo/api/encryption.h"
#include "trelvo/filteredstring/simple_ascii.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/json/identifier.h"
#include "util/json/json.h"
#include "util/time.h"

namespace varnel::trelvo::api {

using Identifier = util::json::Identifier;
using filteredstring::SimpleAscii;

inline const Error ErrPatientNotFound{errors::kSentinel, "patient not found"};
inline const Error ErrPatientNotIdentified{errors::kSentinel, "patient identification is missing or not configured"};

// One identifier of a patient: an identifier-system URI and the value.
struct PatientIdentifier {
  std::string System;
  std::string Value;

  friend bool operator==(const PatientIdentifier&, const PatientIdentifier&) = default;
};

void from_json(const util::json::Json& j, PatientIdentifier& id);
void to_json(util::json::Json& j, const PatientIdentifier& id);

// A patient's gender as the platform writes it: "male", "female",
// "diverse" or empty (other texts are kept but mean none of them).
class Gender {
 public:
  Gender() = default;
  Gender(std::string text) : text_(std::move(text)) {}  // NOLINT: a gender is its text
  Gender(const char* text) : text_(text) {}             // NOLINT

  const std::string& String() const { return text_; }
  bool Empty() const { return text_.empty(); }

  friend bool operator==(const Gender&, const Gender&) = default;

 private:
  std::string text_;
};

inline const Gender kGenderMale{"male"};
inline const Gender kGenderFemale{"female"};
inline const Gender kGenderDiverse{"diverse"};

inline bool IsEmpty(const Gender& g) { return g.Empty(); }
// A string is taken unchanged; null leaves the gender unchanged.
void from_json(const util::json::Json& j, Gender& g);
void to_json(util::json::Json& j, const Gender& g);

// The insurance company: a text that the platform may hold as a number.
class InsuranceCompany {
 public:
  InsuranceCompany() = default;
  InsuranceCompany(std::string text) : text_(std::move(text)) {}  // NOLINT: a company is its text
  InsuranceCompany(const char* text) : text_(text) {}             // NOLINT

  const std::string& String() const { return text_; }
  bool Empty() const { return text_.empty(); }
  // The value when the whole text is a decimal integer (an optional sign
  // and digits) within signed 64 bits: "0042" gives 42, "+7" gives 7.
  std::optional<int64_t> Number() const;

  friend bool operator==(const InsuranceCompany&, const InsuranceCompany&) = default;

 private:
  std::string text_;
};

inline bool IsEmpty(const InsuranceCompany& c) { return c.Empty(); }
// An integer gives its decimal text, a string is taken unchanged, null
// changes nothing; anything else fails.
void from_json(const util::json::Json& j, InsuranceCompany& c);
// A JSON number when Number() has a value, otherwise a string.
void to_json(util::json::Json& j, const InsuranceCompany& c);

// The decrypted attributes of a patient.
struct PatientData {
  std::string LastName;
  std::string FirstName;
  std::string Title;
  std::string BornOn;
  std::string Street;
  std::string City;
  std::string Zip;
  api::Gender Gender;
  std::string Comment;
  std::string InsuranceNumber;
  api::InsuranceCompany InsuranceCompany;
  SimpleAscii Phone;
  SimpleAscii Mobile;
  std::string Fax;
  std::string Email;
  std::string Homepage;
  std::string Country;

  // The birth date as midnight UTC of its calendar date; nullopt for an
  // empty BornOn or a year before 1900. Throws when BornOn is neither an
  // RFC 3339 timestamp (its date taken at UTC+6), YYYY-MM-DD nor DD.MM.YYYY;
  // the error names the last form tried, never the text.
  std::optional<util::Time> BornOnAsTime() const;

  friend bool operator==(const PatientData&, const PatientData&) = default;
};

// The attributes in model order, empty ones left out.
void to_json(util::json::Json& j, const PatientData& data);

// The top-level members of the decrypted attributes that PatientData has no
// key for: key → the member's JSON text as read (whitespace outside strings
// removed; numbers, nested member order and escapes unchanged).
using OtherDecryptedFields = std::map<std::string, std::string>;

struct DecryptedPatient;

// The patient as the platform stores and sends it.
struct Patient {
  Identifier ID;
  std::optional<std::string> Xref;  // absent and "" differ
  std::string EncryptedData;        // tagged encrypted text of the attributes
  int64_t Lsn = 0;                  // the platform's change sequence number
  std::optional<util::Time> CreatedAt;
  std::optional<util::Time> UpdatedAt;
  std::optional<util::Time> DeletedAt;
  bool AcceptsSMS = false;
  bool AcceptsEmail = false;
  std::string PracticeID;
  std::vector<PatientIdentifier> PatientIdentifiers;

  // DeletedAt is present and not the zero time.
  bool IsDeleted() const;

  // Decrypts the attributes through the decrypter (which also fetches
  // missing keys) and reads them leniently. A decryption error is thrown
  // unchanged; unreadable attributes fail with "api/patient: error parsing
  // JSON", except for a patient that carries DeletedAt at all, which is
  // returned with empty attributes.
  DecryptedPatient Decrypt(const util::Context& ctx, Decrypter& decrypter) const;

  friend bool operator==(const Patient&, const Patient&) = default;
};

void from_json(const util::json::Json& j, Patient& p);
void to_json(util::json::Json& j, const Patient& p);

// Contact data for notifications.
struct NotifyWith {
  api::Gender Gender;
  std::string Title;
  std::string Email;
  std::string Mobile;
  std::string FirstName;
  std::string LastName;
  api::InsuranceCompany InsuranceCompany;  // "insurance"
  std::string BornOn;

  friend bool operator==(const NotifyWith&, const NotifyWith&) = default;
};

void to_json(util::json::Json& j, const NotifyWith& n);

// A patient with its attributes decrypted. The Patient and PatientData
// parts are reached directly (p.ID, p.LastName). Belongs to the task that
// made it.
struct DecryptedPatient : Patient, PatientData {
  OtherDecryptedFields OtherFields;

  // A copy of the Patient part whose EncryptedData is the attributes (and
  // the other fields) encrypted with the encrypter. Throws on any failure;
  // nothing is returned then.
  Patient Encrypt(const Encrypter& encrypter) const;

  NotifyWith NotifyWithData() const;

  // Fills what this patient lacks from other: each empty attribute, an
  // absent or empty cross-reference, and the other fields when this patient
  // has none (as a whole). Nothing else changes.
  void Merge(const DecryptedPatient& other);
  // Merges the target, then each duplicate in order: this patient's own
  // values win over the target's, and the target's over the duplicates'.
  void MergeDuplicatePatientsToTarget(const DecryptedPatient& target, const std::vector<DecryptedPatient>& duplicates);

  friend bool operator==(const DecryptedPatient&, const DecryptedPatient&) = default;
};

// Reads decrypted attributes leniently: "zip", "insurance_number", "phone",
// "mobile" and "fax" take a string or an integer; "gender" is normalised
// by its first letter; "insurance_company" as InsuranceCompany; the other
// attributes need strings; null leaves an attribute empty. Keys match
// exactly, then without regard to ASCII case. Every top-level key that is
// not exactly one of the 17 goes to other with its JSON text. Invalid UTF-8
// reads as U+FFFD. The literal null gives empty results. On failure (not
// JSON, not an object, a value of the wrong type) data and other are left
// as they were and the error names the step and attribute only.
void UnmarshalDecryptedDataToPatientData(std::string_view plain, PatientData& data, OtherDecryptedFields& other);

// The plain text that Encrypt encrypts: the attributes in model order
// without empty ones, or, when there are other fields, the attributes and
// the other fields together (an other field replacing an attribute of its
// name) with all keys in ascending byte order. Throws when an other field
// is not one JSON value.
std::string MarshalDecryptedData(const PatientData& data, const OtherDecryptedFields& other);

// Body of the bulk patient upload.
struct BulkPatient {
  std::vector<Patient> Patients;
  bool ReturnData = false;
};

void to_json(util::json::Json& j, const BulkPatient& b);

// Answer of the bulk patient upload.
struct BulkPatientsResult {
  std::vector<Patient> Data;
  bool Success = false;
};

void from_json(const util::json::Json& j, BulkPatientsResult& r);

// Body of a patient invitation, sent inside {"patient_invitation": ...}.
struct PatientInvitation {
  Identifier PatientID;
  std::string PatientXref;
  std::string PatientEmail;
  std::string PatientMobile;
};

void to_json(util::json::Json& j, const PatientInvitation& i);

// The merged attributes of a merge request.
struct MergedPatientAttributes {
  std::string Data;  // encrypted text
  std::string Xref;
};

// Body of a patient merge, sent inside {"merge": ...}.
struct MergePatientRequest {
  Identifier TargetPatientId;
  std::vector<std::string> DuplicateIds;
  MergedPatientAttributes MergedPatientData;
};

void to_json(util::json::Json& j, const MergePatientRequest& r);

}  // namespace varnel::trelvo::api
