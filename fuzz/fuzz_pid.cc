// PID conversion: any message that parses gives a patient (or none) without
// an error, its PID is written without an error, and the written PID reads
// back to the same platform id and the same attributes that PID carries
// (a birth date before 1900 aside, which the platform does not take, and
// line feeds, which HL7 text carries as the formatting sequence \.br\).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api-adapter/patient/default_authority.h"
#include "api-adapter/patient/pid.h"
#include "hl7/parser/parser.h"
#include "hl7/writer/writer.h"
#include "util/errors.h"

namespace {

using namespace varnel;
using api_adapter::patient::DefaultTrelvoAuthority;
using api_adapter::patient::FromPID;
using api_adapter::patient::ToPID;

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz_pid: %s\n", what);
  std::abort();
}

// A text as it reads back from HL7: a line feed is written as \.br\, which
// readers keep as it is.
std::string Written(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\.br\\";
    } else {
      out += c;
    }
  }
  return out;
}

bool Same(const std::string& back, const std::string& text) { return back == Written(text); }

const hl7::authority::IdentifierAuthorities& Authorities() {
  static const hl7::authority::IdentifierAuthorities a{
      {{{"HOSP", "", ""}, "https://hosp.example/mrn"}, {{"", "1.2.3", "ISO"}, "https://kv.example/kvid"}},
      DefaultTrelvoAuthority,
      {"APPT", "", ""},
      {{"IMED", "", ""}, hl7::xrefPrefix::XrefPrefix::New("P")},
  };
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  hl7::Message message;
  try {
    message = hl7::parser::ParseMessage(text);
  } catch (const Error&) {
    return 0;
  }
  const auto first = FromPID(message, Authorities());
  if (!first.patient) return 0;
  const trelvo::api::DecryptedPatient& p = *first.patient;

  hl7::Message out;
  out.At("MSH").At(3).SetString("A");
  out.push_back(ToPID(p, std::nullopt, DefaultTrelvoAuthority, Authorities().ExternalPatientAuthoritySystems));
  hl7::Message back;
  try {
    back = hl7::parser::ParseMessage(hl7::writer::DefaultEncoder.Encode(out));
  } catch (const Error&) {
    Check(false, "written PID does not parse");
  }
  const auto second = FromPID(back, Authorities());
  Check(second.patient.has_value(), "written PID gives no patient");
  const trelvo::api::DecryptedPatient& q = *second.patient;

  Check(Same(q.ID.String(), p.ID.String()), "platform id changed");
  Check(Same(q.LastName, p.LastName) && Same(q.FirstName, p.FirstName) && Same(q.Title, p.Title), "name changed");
  Check(Same(q.Street, p.Street) && Same(q.City, p.City) && Same(q.Zip, p.Zip) && Same(q.Country, p.Country),
        "address changed");
  Check(q.Gender == p.Gender, "gender changed");
  Check(q.Phone == p.Phone && q.Mobile == p.Mobile && Same(q.Fax, p.Fax) && Same(q.Email, p.Email),
        "contact data changed");
  const bool platform_date = !p.BornOn.empty() && p.BornOn.substr(0, 4) >= "1900";
  Check(q.BornOn == (platform_date ? p.BornOn : ""), "birth date changed");
  return 0;
}
