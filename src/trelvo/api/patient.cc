/*
 * Converts patients between the platform's JSON, the record with encrypted attributes and the
 * decrypted record. On the way in, from_json fills a Patient, Decrypt opens its encrypted text,
 * and UnmarshalDecryptedDataToPatientData splits the plain object into known attributes and raw
 * JSON for the rest. On the way out, MarshalDecryptedData joins both parts, Encrypt puts the
 * result into a copy of the Patient part, and to_json writes that copy. A new attribute has to be
 * added to the key table, the reader, the writer and Merge together; if the table misses it, its
 * old text also lands in the other fields and overrides the new value on writing.
 */
#include "trelvo/api/patient.h"

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "ferrox/bytes.h"
#include "util/json/raw.h"
#include "util/json/time.h"

namespace varnel::trelvo::api {

using util::json::Json;
using util::json::Put;
using util::json::PutOmitEmpty;
using util::json::ReadMember;

// ---- Identifiers, gender, insurance company ----

void from_json(const Json& j, PatientIdentifier& id) {
  ReadMember(j, "system", id.System);
  ReadMember(j, "value", id.Value);
}

void to_json(Json& j, const PatientIdentifier& id) {
  j = Json::object();
  PutOmitEmpty(j, "system", id.System);
  PutOmitEmpty(j, "value", id.Value);
}

void from_json(const Json& j, Gender& g) {
  // Starts from the current value, because a null leaves the text untouched and the assignment
  // below then puts the same gender back.
  std::string text = g.String();
  util::json::Read(j, text);
  g = Gender(std::move(text));
}

void to_json(Json& j, const Gender& g) { j = g.String(); }

std::optional<int64_t> InsuranceCompany::Number() const {
  std::string_view digits = text_;
  bool negative = false;
  // Only one sign is taken off. The plus is dropped for good, since std::from_chars does not
  // accept it; the minus is put back before parsing.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Catches the empty text and a sign standing alone.
  if (digits.empty()) return std::nullopt;
  // Without this check "+-5" would pass as -5, because what remains after the plus is a valid
  // number to std::from_chars.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parsed with its sign so that the most negative value fits too.
  const std::string signed_digits = (negative ? "-" : "") + std::string(digits);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), value);
  // Overflow ends here: "9223372036854775808" gives nullopt, while "-9223372036854775808" still
  // fits.
  if (ec != std::errc() || end != signed_digits.data() + signed_digits.size()) return std::nullopt;
  return value;
}

void from_json(const Json& j, InsuranceCompany& c) {
  if (j.is_null()) return;
  if (j.is_string()) {
    c = InsuranceCompany(j.get<std::string>());
  } else if (j.is_number_unsigned()) {
    // Tested before the signed case because is_number_integer is also true for unsigned numbers.
    // Read through int64_t, 18446744073709551615 would come out negative.
    c = InsuranceCompany(std::to_string(j.get<uint64_t>()));
  } else if (j.is_number_integer()) {
    c = InsuranceCompany(std::to_string(j.get<int64_t>()));
  } else {
    // Fractions, booleans, arrays and objects end here; even 1.0 is refused, as it is not an
    // integer to the JSON library.
    util::json::detail::ThrowType(j, "insurance company");
  }
}

void to_json(Json& j, const InsuranceCompany& c) {
  // A company number beyond 64 bits stays a string: readers that take the
  // number as a 64-bit integer would otherwise fail on the whole record.
  if (auto number = c.Number()) {
    // Only the numeric value is written: the text "0042" goes out as 42 and is read back as "42".
    j = *number;
  } else {
    j = c.String();
  }
}

// ---- Patient data ----

namespace {

// The keys of PatientData in model order.
constexpr std::array<std::string_view, 17> kDataKeys = {
    "last_name",        "first_name",        "title", "born_on", "street", "city",  "zip",      "gender",  "comment",
    "insurance_number", "insurance_company", "phone", "mobile",  "fax",    "email", "homepage", "country",
};

// Compares exactly, case included, unlike the lookup that fills the attributes.
bool IsDataKey(std::string_view key) {
  for (auto k : kDataKeys) {
    if (k == key) return true;
  }
  return false;
}

// A read of decrypted data failed; the text names the step and, where
// there is one, the attribute, never a value.
Error ReadError(std::string_view what) { return Error(fmt::format("api/patient: reading decrypted data: {}", what)); }

// The text of an attribute: a string, or with allowInteger also an integer
// as its decimal text; nullopt when missing or null.
std::optional<std::string> AttributeText(const std::vector<util::json::RawMember>& members, std::string_view key,
                                         bool allowInteger) {
  // The member's value is raw JSON text, so comparing with null matches the literal only; the
  // string "null" still has its quotes here and is kept as text.
  const util::json::RawMember* m = util::json::FindMember(members, key);
  if (m == nullptr || m->value == "null") return std::nullopt;
  if (m->value.front() == '"') return util::json::DecodeString(m->value);
  if (allowInteger && util::json::IsIntegerLiteral(m->value)) {
    // JSON integers carry no leading zeros; only "-0" has a shorter form.
    return m->value == "-0" ? std::string("0") : m->value;
  }
  throw ReadError(fmt::format("\"{}\" is not a {}", key, allowInteger ? "string or an integer" : "string"));
}

// The gender by the first letter of the text.
api::Gender NormalisedGender(std::string_view text) {
  // The empty text is mapped to a zero character because front() on an empty view is undefined.
  // "Male" and "m" both give "male"; a text starting with any other letter gives the empty gender,
  // not the text itself.
  switch (text.empty() ? '\0' : text.front()) {
    case 'm':
    case 'M':
      return kGenderMale;
    case 'f':
    case 'F':
      return kGenderFemale;
    case 'd':
    case 'D':
      return kGenderDiverse;
    default:
      return {};
  }
}

// One of the two date forms of a birth date: YYYY-MM-DD or DD.MM.YYYY.
struct CivilDate {
  int year;
  int month;
  int day;
};

// Reads fixed positions instead of searching for separators. For "24.12.1980" the fields start at
// 0, 3 and 6 with widths 2, 2 and 4, giving 24, 12 and 1980. The values stay in the form's order
// until the date is built.
CivilDate ParseDateForm(std::string_view text, bool dayFirst) {
  const std::string_view form = dayFirst ? "DD.MM.YYYY" : "YYYY-MM-DD";
  const char sep = dayFirst ? '.' : '-';
  auto fail = [&](std::string_view why) {
    return errors::Errorf("api/patient: cannot parse birth date as {}{}", form, why);
  };
  // The exact length is checked first, so that none of the fixed positions below can lie outside
  // the text. It also means that "1.2.1980" is refused: days and months need two digits.
  if (text.size() != form.size()) throw fail("");
  int values[3] = {0, 0, 0};  // in the form's order
  const size_t starts[3] = {0, dayFirst ? 3u : 5u, dayFirst ? 6u : 8u};
  const size_t widths[3] = {dayFirst ? 2u : 4u, 2u, dayFirst ? 4u : 2u};
  for (int f = 0; f < 3; ++f) {
    for (size_t i = starts[f]; i < starts[f] + widths[f]; ++i) {
      if (text[i] < '0' || text[i] > '9') throw fail("");
      values[f] = values[f] * 10 + (text[i] - '0');
    }
  }
  // A separator sits just before the second and the third field: positions 2 and 5 with the day
  // first, 4 and 7 with the year first.
  if (text[starts[1] - 1] != sep || text[starts[2] - 1] != sep) throw fail("");
  CivilDate d = dayFirst ? CivilDate{values[2], values[1], values[0]} : CivilDate{values[0], values[1], values[2]};
  if (d.month < 1 || d.month > 12) throw fail(": month out of range");
  // Must follow the month check, so that DaysInMonth is asked only about months 1 to 12. The year
  // is passed too, which lets 29 February depend on it.
  if (d.day < 1 || d.day > util::DaysInMonth(d.year, d.month)) throw fail(": day out of range");
  return d;
}

template <class T>
void FillEmpty(T& mine, const T& theirs) {
  // Empty means equal to a default-made value, so one template serves strings, Gender,
  // InsuranceCompany and SimpleAscii alike.
  if (mine == T{}) mine = theirs;
}

}  // namespace

std::optional<util::Time> PatientData::BornOnAsTime() const {
  if (BornOn.empty()) return std::nullopt;
  // Timestamps count by their date six hours east of UTC, where the
  // platform's clients put midnight of a birth date.
  static const util::Zone kBirthZone = util::Zone::Fixed(6 * 3600, "UTC+6");
  CivilDate date{};
  try {
    // The date is taken after the shift: "1980-12-23T23:00:00Z" is 05:00 on 24 December at UTC+6,
    // so the birth date is the 24th.
    const util::CivilTime civil = util::Time::ParseRFC3339(BornOn).In(kBirthZone).Civil();
    date = {civil.year, civil.month, civil.day};
  } catch (const Error&) {
    // The timestamp's error would quote the text; only the last form's
    // error is reported.
    try {
      // The forms are tried in a fixed order, and an error here only leads to the next one. The
      // error of the day-first form is not caught and reaches the caller, even for a text that
      // looks like YYYY-MM-DD.
      date = ParseDateForm(BornOn, false);
    } catch (const Error&) {
      date = ParseDateForm(BornOn, true);
    }
  }
  if (date.year < 1900) return std::nullopt;
  // The shifted zone only served to pick the date; the result is midnight UTC for all three forms,
  // so equal birth dates compare equal however they were written.
  return util::Time::FromCivil(date.year, date.month, date.day, 0, 0, 0, 0, util::Zone::UTC());
}

void to_json(Json& j, const PatientData& d) {
  // The order of these calls is the order of the keys in the encrypted text when a patient has no
  // other fields, since MarshalDecryptedData then dumps this object as it is.
  j = Json::object();
  PutOmitEmpty(j, "last_name", d.LastName);
  PutOmitEmpty(j, "first_name", d.FirstName);
  PutOmitEmpty(j, "title", d.Title);
  PutOmitEmpty(j, "born_on", d.BornOn);
  PutOmitEmpty(j, "street", d.Street);
  PutOmitEmpty(j, "city", d.City);
  PutOmitEmpty(j, "zip", d.Zip);
  PutOmitEmpty(j, "gender", d.Gender);
  PutOmitEmpty(j, "comment", d.Comment);
  PutOmitEmpty(j, "insurance_number", d.InsuranceNumber);
  PutOmitEmpty(j, "insurance_company", d.InsuranceCompany);
  PutOmitEmpty(j, "phone", d.Phone);
  PutOmitEmpty(j, "mobile", d.Mobile);
  PutOmitEmpty(j, "fax", d.Fax);
  PutOmitEmpty(j, "email", d.Email);
  PutOmitEmpty(j, "homepage", d.Homepage);
  PutOmitEmpty(j, "country", d.Country);
}

void UnmarshalDecryptedDataToPatientData(std::string_view plain, PatientData& data, OtherDecryptedFields& other) {
  util::json::RawObject object;
  try {
    object = util::json::ScanObject(util::json::ReplaceInvalidUTF8(plain));
  } catch (const Error& e) {
    // The scanner's texts name the fault and offset only.
    throw errors::Wrap(e, "api/patient: reading decrypted data");
  }
  // A literal null is a successful read: both outputs are emptied, in contrast to a failure, which
  // leaves them alone.
  if (object.is_null) {
    data = PatientData{};
    other.clear();
    return;
  }
  const std::vector<util::json::RawMember> members = util::json::UniqueMembers(std::move(object.members));

  // Everything is read into locals and moved to the outputs only at the end, so a wrong type in a
  // late attribute cannot leave data half filled.
  PatientData read;
  auto text = [&](std::string_view key, std::string& out) {
    if (auto v = AttributeText(members, key, false)) out = std::move(*v);
  };
  auto textOrInteger = [&](std::string_view key, std::string& out) {
    if (auto v = AttributeText(members, key, true)) out = std::move(*v);
  };
  text("last_name", read.LastName);
  text("first_name", read.FirstName);
  text("title", read.Title);
  text("born_on", read.BornOn);
  text("street", read.Street);
  text("city", read.City);
  // An integer is kept as its decimal text, so 12345 and "12345" give the same zip. A string such
  // as "01234" keeps its leading zero.
  textOrInteger("zip", read.Zip);
  if (auto v = AttributeText(members, "gender", false)) read.Gender = NormalisedGender(*v);
  text("comment", read.Comment);
  textOrInteger("insurance_number", read.InsuranceNumber);
  if (auto v = AttributeText(members, "insurance_company", true)) read.InsuranceCompany = InsuranceCompany(*v);
  // Phone and mobile pass through the SimpleAscii filter, unlike fax, which is kept as the text
  // that was read.
  if (auto v = AttributeText(members, "phone", true)) read.Phone = filteredstring::NewSimpleAscii(*v);
  if (auto v = AttributeText(members, "mobile", true)) read.Mobile = filteredstring::NewSimpleAscii(*v);
  textOrInteger("fax", read.Fax);
  text("email", read.Email);
  text("homepage", read.Homepage);
  text("country", read.Country);

  OtherDecryptedFields rest;
  for (const auto& m : members) {
    // A member "Last_Name" may fill LastName through the lookup without regard to case and is
    // still kept here, because the key differs from "last_name". Its raw text is then written back
    // under its own spelling.
    if (!IsDataKey(m.key)) rest.emplace(m.key, m.value);
  }
  data = std::move(read);
  other = std::move(rest);
}

std::string MarshalDecryptedData(const PatientData& data, const OtherDecryptedFields& other) {
  const Json attributes = data;
  if (other.empty()) return util::json::Dump(attributes);

  // Keys in ascending byte order: std::string compares bytes unsigned.
  std::map<std::string, std::string> all;
  // The attributes go into the map first, so that the other fields, assigned afterwards, win where
  // a key occurs in both.
  for (const auto& [key, value] : attributes.items()) all[key] = util::json::Dump(value);
  for (const auto& [key, raw] : other) {
    // Also checks the text: a raw value that is not exactly one JSON value gives nothing, and the
    // whole write fails before any output is built.
    auto value = util::json::Compact(util::json::ReplaceInvalidUTF8(raw));
    if (!value) throw Error("api/patient: writing decrypted data: an other attribute is not one JSON value");
    all[key] = std::move(*value);
  }
  // The object is put together as text because the other fields are held as raw JSON; parsing them
  // into Json values and dumping them again could change how a number such as 1.0 or a very long
  // one is written.
  std::string out = "{";
  for (const auto& [key, value] : all) {
    // A length above 1 means that a member already follows the opening brace, so the comma goes
    // only between members.
    if (out.size() > 1) out += ',';
    // Dumping the key as a JSON string adds the quotes and escapes what needs escaping; the values
    // are already JSON text.
    out += util::json::Dump(Json(key));
    out += ':';
    out += value;
  }
  out += '}';
  return out;
}

// ---- Patient ----

bool Patient::IsDeleted() const { return DeletedAt.has_value() && !DeletedAt->IsZero(); }

DecryptedPatient Patient::Decrypt(const util::Context& ctx, Decrypter& decrypter) const {
  // Stands outside the try block, so a failed decryption is thrown for deleted patients as well;
  // only the reading of the plain text is forgiven for them.
  const ferrox::Bytes plain = decrypter.DecryptWithKeyLoading(ctx, EncryptedData, decrypter);
  DecryptedPatient out;
  // Copies only the Patient part, including the encrypted text, and leaves the attributes and the
  // other fields empty for the read below.
  static_cast<Patient&>(out) = *this;
  try {
    // A failed read leaves these outputs untouched and therefore empty, which is how a patient
    // with DeletedAt is returned. The catch tests for presence alone, so a zero time counts there
    // although IsDeleted is false for it.
    UnmarshalDecryptedDataToPatientData(ferrox::AsText(plain), out, out.OtherFields);
  } catch (const Error& e) {
    // A deleted patient's attributes may be gone or half written; its
    // deletion must still go through.
    if (!DeletedAt.has_value()) throw errors::WithCause("api/patient: error parsing JSON", e);
  }
  return out;
}

void from_json(const Json& j, Patient& p) {
  ReadMember(j, "id", p.ID);
  ReadMember(j, "xref", p.Xref);
  // The key "data" holds the encrypted text as it is; nothing is decrypted until Decrypt is
  // called.
  ReadMember(j, "data", p.EncryptedData);
  ReadMember(j, "lsn", p.Lsn);
  ReadMember(j, "created_at", p.CreatedAt);
  ReadMember(j, "updated_at", p.UpdatedAt);
  ReadMember(j, "deleted_at", p.DeletedAt);
  ReadMember(j, "accepts_sms", p.AcceptsSMS);
  ReadMember(j, "accepts_email", p.AcceptsEmail);
  ReadMember(j, "practice_id", p.PracticeID);
  ReadMember(j, "identifiers", p.PatientIdentifiers);
}

void to_json(Json& j, const Patient& p) {
  // The keys must match those that from_json reads, or a field would be lost between writing a
  // patient and reading it again.
  j = Json::object();
  PutOmitEmpty(j, "id", p.ID);
  PutOmitEmpty(j, "xref", p.Xref);
  PutOmitEmpty(j, "data", p.EncryptedData);
  PutOmitEmpty(j, "lsn", p.Lsn);
  PutOmitEmpty(j, "created_at", p.CreatedAt);
  PutOmitEmpty(j, "updated_at", p.UpdatedAt);
  PutOmitEmpty(j, "deleted_at", p.DeletedAt);
  PutOmitEmpty(j, "accepts_sms", p.AcceptsSMS);
  PutOmitEmpty(j, "accepts_email", p.AcceptsEmail);
  PutOmitEmpty(j, "practice_id", p.PracticeID);
  PutOmitEmpty(j, "identifiers", p.PatientIdentifiers);
}

// ---- Decrypted patient ----

Patient DecryptedPatient::Encrypt(const Encrypter& encrypter) const {
  Patient out = static_cast<const Patient&>(*this);
  const std::string plain = MarshalDecryptedData(*this, OtherFields);
  // Only the copy gets the new text. This patient's own EncryptedData stays as it was, so after
  // changing an attribute send the returned Patient, not the Patient part of this object.
  out.EncryptedData = encrypter.Encrypt(ferrox::AsBytes(plain));
  return out;
}

NotifyWith DecryptedPatient::NotifyWithData() const {
  NotifyWith n;
  n.Gender = Gender;
  n.Title = Title;
  n.Email = Email;
  n.Mobile = Mobile.String();
  n.FirstName = FirstName;
  n.LastName = LastName;
  n.InsuranceCompany = InsuranceCompany;
  n.BornOn = BornOn;
  return n;
}

// Works on the decrypted attributes only; EncryptedData does not follow, so the merged values
// reach the platform only through a later Encrypt.
void DecryptedPatient::Merge(const DecryptedPatient& p) {
  FillEmpty(LastName, p.LastName);
  FillEmpty(FirstName, p.FirstName);
  FillEmpty(Title, p.Title);
  FillEmpty(BornOn, p.BornOn);
  FillEmpty(Street, p.Street);
  FillEmpty(City, p.City);
  FillEmpty(Zip, p.Zip);
  FillEmpty(Gender, p.Gender);
  FillEmpty(Comment, p.Comment);
  FillEmpty(InsuranceNumber, p.InsuranceNumber);
  FillEmpty(InsuranceCompany, p.InsuranceCompany);
  FillEmpty(Phone, p.Phone);
  FillEmpty(Mobile, p.Mobile);
  FillEmpty(Fax, p.Fax);
  FillEmpty(Email, p.Email);
  FillEmpty(Homepage, p.Homepage);
  FillEmpty(Country, p.Country);
  // An empty cross-reference counts as lacking here. It takes over the other's state as a whole,
  // so "" becomes absent when the other patient has none.
  if (!Xref.has_value() || Xref->empty()) Xref = p.Xref;
  // Taken over as a whole, not key by key: one other field of its own keeps this patient from
  // receiving any.
  if (OtherFields.empty()) OtherFields = p.OtherFields;
}

void DecryptedPatient::MergeDuplicatePatientsToTarget(const DecryptedPatient& target,
                                                      const std::vector<DecryptedPatient>& duplicates) {
  // The target has to come first, because Merge never replaces a filled value. With an empty City
  // here, "Bonn" in the target and "Ulm" in a duplicate, the result is "Bonn".
  Merge(target);
  for (const auto& d : duplicates) Merge(d);
}

void to_json(Json& j, const NotifyWith& n) {
  // The insurance company goes out under "insurance" here, not under "insurance_company" as in the
  // patient's attributes.
  j = Json::object();
  PutOmitEmpty(j, "gender", n.Gender);
  PutOmitEmpty(j, "title", n.Title);
  PutOmitEmpty(j, "email", n.Email);
  PutOmitEmpty(j, "mobile", n.Mobile);
  PutOmitEmpty(j, "first_name", n.FirstName);
  PutOmitEmpty(j, "last_name", n.LastName);
  PutOmitEmpty(j, "insurance", n.InsuranceCompany);
  PutOmitEmpty(j, "born_on", n.BornOn);
}

// ---- Bodies ----

void to_json(Json& j, const BulkPatient& b) {
  // Uses Put and not PutOmitEmpty, so an empty list and a false return_data are written out too.
  j = Json::object();
  Put(j, "patients", b.Patients);
  Put(j, "return_data", b.ReturnData);
}

void from_json(const Json& j, BulkPatientsResult& r) {
  ReadMember(j, "data", r.Data);
  ReadMember(j, "success", r.Success);
}

void to_json(Json& j, const PatientInvitation& i) {
  j = Json::object();
  PutOmitEmpty(j, "patient_id", i.PatientID);
  PutOmitEmpty(j, "patient_xref", i.PatientXref);
  PutOmitEmpty(j, "email", i.PatientEmail);
  PutOmitEmpty(j, "mobile", i.PatientMobile);
}

void to_json(Json& j, const MergePatientRequest& r) {
  j = Json::object();
  Put(j, "target_id", r.TargetPatientId);
  Put(j, "duplicate_ids", r.DuplicateIds);
  // Built as a separate object because the data and the cross-reference are nested one level below
  // the ids. The data must already be encrypted, as nothing is encrypted here.
  Json merged = Json::object();
  Put(merged, "data", r.MergedPatientData.Data);
  Put(merged, "xref", r.MergedPatientData.Xref);
  j["merged_patient_attributes"] = std::move(merged);
}

}  // namespace varnel::trelvo::api
