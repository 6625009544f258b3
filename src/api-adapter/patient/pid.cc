/*
 * Translates between a PID segment and the platform's patient record. FromPID gathers the CX
 * repetitions of PID-3 and PID-2, lets ParseIdentifiers sort them by assigning authority, and
 * copies the result into the patient beside the demographic fields. ParseMergeIdentifiers sorts in
 * a similar way but keeps lists of ids. ToPID goes the other way and builds the segment field by
 * field. The functions keep no state between calls, and the Text helpers turn missing input into
 * empty text.
 */
#include "api-adapter/patient/pid.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "hl7/patient/identifier.h"
#include "hl7/types/dtm/dtm.h"
#include "trelvo/filteredstring/simple_ascii.h"
#include "util/errors.h"
#include "util/logging/slog.h"

namespace varnel::api_adapter::patient {

namespace {

using hl7::Repetition;
using hl7::Segment;
using hl7::authority::AssigningAuthority;
using hl7::authority::IdentifierAuthorities;
using trelvo::api::DecryptedPatient;
using trelvo::api::IDXref;
using trelvo::api::PatientIdentifier;

// Cross-references the platform made up for patients it created itself; the
// hospital knows the patient by the rest.
constexpr std::string_view kTrelvoXrefPrefix = "trelvo:";

// The four texts of PID-13.
struct contact {
  std::string mobile;
  std::string phone;
  std::string fax;
  std::string email;
};

std::string Text(const Repetition& r, int component, int subcomponent = 1) {
  return r.GetString(component, subcomponent).value_or("");
}

// Reads repetition 1 only; repeating fields such as PID-3 and PID-13 are walked through
// Repetitions or Get instead.
std::string Text(const Segment& s, int field, int component, int subcomponent = 1) {
  return s.GetString(field, 1, component, subcomponent).value_or("");
}

// Gives copies, so a caller such as FromPID may move entries out without touching the message. An
// absent field gives an empty list.
std::vector<Repetition> Repetitions(const Segment& s, int field) {
  std::vector<Repetition> out;
  if (auto f = s.Get(field)) out.assign(f->begin(), f->end());
  return out;
}

// CX-4 carries the authority in subcomponents of one component: namespace, universal id and
// universal id type, in that order.
AssigningAuthority AuthorityOf(const Repetition& cx) { return {Text(cx, 4, 1), Text(cx, 4, 2), Text(cx, 4, 3)}; }

// Nullopt means the repetition maps to no platform identifier system; both callers then simply add
// nothing to PatientIdentifiers.
std::optional<PatientIdentifier> MappedIdentifier(const Repetition& cx, const IdentifierAuthorities& authorities) {
  auto id = hl7::patient::IdentifierFromPidRepetition(cx, std::vector<std::string>{"PI"},
                                                      authorities.ExternalPatientAuthoritySystems);
  if (!id) return std::nullopt;
  return PatientIdentifier{std::move(id->System), std::move(id->Value)};
}

// The match is exact and in upper case; other text, an empty PID-8 included, gives a
// default-constructed gender.
trelvo::api::Gender GenderFromCode(const std::string& code) {
  if (code == "D") return trelvo::api::kGenderDiverse;
  if (code == "F") return trelvo::api::kGenderFemale;
  if (code == "M") return trelvo::api::kGenderMale;
  return {};
}

// Nullopt makes ToPID leave PID-8 unset.
std::optional<std::string> GenderCode(const trelvo::api::Gender& gender) {
  if (gender == trelvo::api::kGenderMale) return "M";
  if (gender == trelvo::api::kGenderFemale) return "F";
  if (gender == trelvo::api::kGenderDiverse) return "D";
  return std::nullopt;
}

// The date of the birth time in its own zone, or empty when PID-7 holds no
// day (a year alone, a month, text that is no timestamp).
std::string BirthDate(const std::string& text) {
  try {
    const hl7::types::dtm::DTM t = hl7::types::dtm::ParseFromString(text);
    if (!t.Present) return "";
    // The calendar day is taken without converting the zone: 198005172330-0500 gives 1980-05-17,
    // although it is already the 18th in UTC.
    const util::CivilTime c = t.Time.Civil();
    return fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
  } catch (const Error&) {
    return "";
  }
}

// Repetitions are taken in order, so a later one of the same type replaces an earlier one.
// Equipment types not listed below are ignored.
contact ContactOf(const Segment& pid) {
  contact out;
  auto field = pid.Get(13);
  if (!field) return out;
  for (const Repetition& xtn : *field) {
    // XTN-4 is tried first whatever the type, because an e-mail address is carried there.
    std::string number = Text(xtn, 4);
    if (number.empty()) {
      // The parts are joined only when the local number in XTN-7 is there, as a country or area
      // code alone is no number. Parts 49, 30, 1234 and 5 give 493012345. Otherwise the
      // unformatted number in XTN-12 is used, then the plain one in XTN-1.
      if (!Text(xtn, 7).empty()) {
        number = Text(xtn, 5) + Text(xtn, 6) + Text(xtn, 7) + Text(xtn, 8);
      } else {
        number = Text(xtn, 12);
        if (number.empty()) number = Text(xtn, 1);
      }
    }
    const std::string type = Text(xtn, 3);
    if (type == "CP") {
      out.mobile = std::move(number);
    } else if (type == "PH") {
      out.phone = std::move(number);
    } else if (type == "FX") {
      out.fax = std::move(number);
    } else if (type == "X.400" || type == "Internet") {
      out.email = std::move(number);
    }
  }
  return out;
}

// A telephone number: number^^type^^^^^^^^^number, so that readers that
// take either the plain or the unformatted number find it.
Repetition Telephone(const std::string& number, const char* type) {
  Repetition r;
  r.At(1).SetString(number);
  r.At(3).SetString(type);
  r.At(12).SetString(number);
  return r;
}

// The address goes into components 1 and 4; ContactOf reads it back from component 4 and
// recognises it by the type X.400.
Repetition Email(const std::string& address) {
  Repetition r;
  r.At(1).SetString(address);
  r.At(2).SetString("NET");
  r.At(3).SetString("X.400");
  r.At(4).SetString(address);
  return r;
}

}  // namespace

// The branches are tried in a fixed order and the first matching authority takes the repetition,
// so a platform patient id or an appointment reference never also becomes a cross-reference or
// mapped identifier.
FoundIdentifiers ParseIdentifiers(const std::vector<Repetition>& repetitions,
                                  const IdentifierAuthorities& authorities) {
  FoundIdentifiers found;
  const auto& external = authorities.ExternalAppointmentAuthority;
  for (const Repetition& cx : repetitions) {
    std::string value = Text(cx, 1);
    if (value.empty()) continue;
    const AssigningAuthority authority = AuthorityOf(cx);
    if (authorities.TrelvoPatientIdAuthority.Matches(authority)) {
      found.PatientId = std::move(value);
    } else if (external.Authority.Matches(authority)) {
      found.Appointments.push_back(IDXref{"", external.Prefix.AddPrefixTo(value)});
    } else if (authorities.TrelvoAppointmentAuthority.Matches(authority)) {
      // Platform appointment ids may carry a suffix after "-" (the block).
      found.Appointments.push_back(IDXref{value.substr(0, value.find('-')), ""});
    } else {
      // These two steps are independent: one repetition can supply both the cross-reference and a
      // mapped identifier. The value is copied here only while no cross-reference has been found
      // yet.
      if (authority.UniversalId.empty() && !found.PatientXref) found.PatientXref = value;
      if (auto id = MappedIdentifier(cx, authorities)) found.PatientIdentifiers.push_back(std::move(*id));
    }
  }
  return found;
}

// Unlike ParseIdentifiers, this keeps each platform id and cross-reference it meets instead of
// settling on one.
MergeIdentifiers ParseMergeIdentifiers(const std::vector<Repetition>& repetitions,
                                       const IdentifierAuthorities& authorities) {
  MergeIdentifiers found;
  for (const Repetition& cx : repetitions) {
    std::string value = Text(cx, 1);
    const AssigningAuthority authority = AuthorityOf(cx);
    if (authorities.TrelvoPatientIdAuthority.Matches(authority)) {
      found.PatientIds.push_back(std::move(value));
      // The value has been moved away, and a platform id must not be listed again as a
      // cross-reference or mapped identifier.
      continue;
    }
    if (authority.UniversalId.empty() && !value.empty()) found.PatientXrefs.push_back(value);
    if (auto id = MappedIdentifier(cx, authorities)) found.PatientIdentifiers.push_back(std::move(*id));
  }
  return found;
}

FromPIDResult FromPID(const hl7::Message& message, const IdentifierAuthorities& authorities) {
  auto pid = message.SegmentByType("PID");
  if (!pid) return {};
  const Segment& s = *pid;

  // The order decides conflicts: the first cross-reference wins, so PID-3 comes before PID-2
  // there, while the last platform id wins, so one in PID-2 replaces one from PID-3.
  std::vector<Repetition> ids = Repetitions(s, 3);
  for (Repetition& r : Repetitions(s, 2)) ids.push_back(std::move(r));
  FromPIDResult out;
  out.identifiers = ParseIdentifiers(ids, authorities);
  out.identifiers.EncounterXref = message.GetString("PV1", 19, 1, 1, 1);

  // The presence of the segment alone makes a patient, even when its fields are all empty.
  DecryptedPatient& p = out.patient.emplace();
  // These are copies, not moves, since the identifiers are returned beside the patient as well.
  p.ID = out.identifiers.PatientId;
  p.Xref = out.identifiers.PatientXref;
  p.PatientIdentifiers = out.identifiers.PatientIdentifiers;

  p.LastName = Text(s, 5, 1);
  p.FirstName = Text(s, 5, 2);
  p.Title = Text(s, 5, 5);
  p.BornOn = BirthDate(Text(s, 7, 1));
  p.Gender = GenderFromCode(Text(s, 8, 1));
  p.Street = Text(s, 11, 1);
  p.City = Text(s, 11, 3);
  p.Zip = Text(s, 11, 5);
  p.Country = Text(s, 11, 6);

  contact c = ContactOf(s);
  // Phone and mobile pass through the platform's filtered text type; fax and e-mail are kept as
  // read.
  p.Phone = trelvo::filteredstring::NewSimpleAscii(c.phone);
  p.Mobile = trelvo::filteredstring::NewSimpleAscii(c.mobile);
  p.Fax = std::move(c.fax);
  p.Email = std::move(c.email);
  return out;
}

Segment ToPID(const DecryptedPatient& patient, const std::optional<Repetition>& additional,
              const AssigningAuthority& patientIdAuthority,
              const std::vector<hl7::authority::AuthoritySystem>& mapped) {
  Segment pid;
  pid.At(0).SetString("PID");
  pid.At(1).SetString("1");

  const bool has_xref = patient.Xref && !patient.Xref->empty();
  if (additional) {
    pid.At(2).Append(*additional);
  } else if (has_xref) {
    pid.At(2).SetString(*patient.Xref);
  }

  hl7::Field& ids = pid.At(3);
  if (additional) ids.Append(*additional);
  // Without a platform id no repetition is written, so PID-3 never carries an authority with an
  // empty id from here.
  if (!patient.ID.Empty()) {
    Repetition r;
    r.At(1).SetString(patient.ID.String());
    r.At(4) = patientIdAuthority.Component();
    r.At(5).SetString("PI");
    ids.Append(std::move(r));
  }
  for (const PatientIdentifier& id : patient.PatientIdentifiers) {
    // The try sits inside the loop so that one identifier without an HL7 form does not cost the
    // patient the remaining ones.
    try {
      ids.Append(hl7::patient::Identifier{id.System, id.Value}.ToPidComponent(mapped));
    } catch (const Error& e) {
      util::logging::LogError("skipped identifier when converting identifier to PID component", {{"error", e}});
    }
  }
  if (has_xref) {
    std::string_view xref = *patient.Xref;
    // Only PID-3 loses the prefix: trelvo:42 stays whole in PID-2 and becomes 42 with type PT
    // here. The view points into the patient's own string, so nothing is changed there.
    if (xref.starts_with(kTrelvoXrefPrefix)) xref.remove_prefix(kTrelvoXrefPrefix.size());
    Repetition r;
    r.At(1).SetString(std::string(xref));
    r.At(5).SetString("PT");
    ids.Append(std::move(r));
  }

  hl7::Repetition& name = pid.At(5).At(1);
  name.At(1).SetString(patient.LastName);
  name.At(2).SetString(patient.FirstName);
  name.At(5).SetString(patient.Title);

  try {
    if (auto born = patient.BornOnAsTime()) {
      // Day precision and no zone offset keep this a plain date, which a receiver cannot shift to
      // a neighbouring day by converting zones.
      pid.At(7).SetString(hl7::types::dtm::New(*born, hl7::types::dtm::PrecisionDay).StringWithoutTZ());
    }
  } catch (const Error&) {
    // A birth date the platform cannot read is left out, as one it lacks.
  }

  if (auto code = GenderCode(patient.Gender)) pid.At(8).SetString(*code);

  hl7::Repetition& address = pid.At(11).At(1);
  address.At(1).SetString(patient.Street);
  address.At(3).SetString(patient.City);
  address.At(5).SetString(patient.Zip);
  address.At(6).SetString(patient.Country);

  // Empty contacts append nothing, so PID-13 gets no blank repetitions. The types CP, PH, X.400
  // and FX are the ones ContactOf sorts by when reading.
  if (!patient.Mobile.Empty()) pid.At(13).Append(Telephone(patient.Mobile.String(), "CP"));
  if (!patient.Phone.Empty()) pid.At(13).Append(Telephone(patient.Phone.String(), "PH"));
  if (!patient.Email.empty()) pid.At(13).Append(Email(patient.Email));
  if (!patient.Fax.empty()) pid.At(13).Append(Telephone(patient.Fax, "FX"));
  return pid;
}

}  // namespace varnel::api_adapter::patient
