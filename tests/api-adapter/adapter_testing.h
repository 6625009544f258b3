// What the tests of the outgoing builders share: the settings of one
// account with a fixed clock and message id, so that whole messages can be
// compared, and the reading of test files.
#pragma once

#include <string>

#include "api-adapter/patient/default_authority.h"
#include "api-adapter/sender_settings.h"
#include "hl7/message.h"
#include "hl7/writer/writer.h"
#include "trelvo/api/patient.h"
#include "util/json/json.h"
#include "util/time.h"

namespace varnel::api_adapter::adapter_testing {

inline const std::string kTestdata = VARNEL_SOURCE_DIR "/tests/api-adapter/testdata/";
inline const std::string kHospSystem = "https://hosp.example/mrn";
inline const hl7::authority::AssigningAuthority kAppointmentAuthority{"TRELVO", "1.3.6.1.4.1.99999.1", "ISO"};

// What the header factory writes at 2024-03-05 10:15:00 +01:00 with id
// MSG-1, before the message type.
inline const std::string kMSHStart = "MSH|^~\\&|VARNEL|trelvo|HIS|KLINIK|20240305101500+0100||";

class TestSettings : public SenderSettings {
 public:
  TestSettings() {
    header_.Clock = [] { return util::Time::FromCivil(2024, 3, 5, 10, 15, 0, 0, util::Zone::Fixed(3600)); };
    header_.MessageIDGenerator = [] { return std::string("MSG-1"); };
    header_.Version = "2.5";
    header_.SendingApplication.SetString("VARNEL");
    header_.SendingFacility.SetString("trelvo");
    header_.ReceivingApplication.SetString("HIS");
    header_.ReceivingFacility.SetString("KLINIK");
    authorities_.ExternalPatientAuthoritySystems = {{{"HOSP", "", ""}, kHospSystem}};
    authorities_.TrelvoPatientIdAuthority = patient::DefaultTrelvoAuthority;
    authorities_.TrelvoAppointmentAuthority = kAppointmentAuthority;
    authorities_.ExternalAppointmentAuthority = {{"IMED", "", ""}, hl7::xrefPrefix::XrefPrefix::New("P")};
    mapping_ = {{"dev-1", "general"}, {"dev-2", ""},      {"room-1", "location"},
                {"dr-a", "person"},   {"dr-b", "Person"}, {"car-1", "vehicle"}};
  }

  const hl7::authority::IdentifierAuthorities& IdentifierAuthorities() const override { return authorities_; }
  util::Zone Location() const override { return util::Zone::Local(); }
  bool MDMOutRequiresEncounter() const override { return false; }
  const hl7::msh::Factory& MSHFactory() const override { return header_; }
  const hl7::resource::ResourceTypeMapping& ResourceTypesMapping() const override { return mapping_; }
  bool UsePublicAppointmentId() const override { return false; }

 private:
  hl7::msh::Configuration header_;
  hl7::authority::IdentifierAuthorities authorities_;
  hl7::resource::ResourceTypeMapping mapping_;
};

// The message written with the default encoder, one segment a line; the
// empty message gives "".
inline std::string Lines(const hl7::Message& message) {
  std::string text = hl7::writer::DefaultEncoder.Encode(message);
  for (char& c : text) {
    if (c == '\r') c = '\n';
  }
  return message.empty() ? "" : text + "\n";
}

// A decrypted patient from its platform record and its attributes, as
// {"record": {...}, "data": {...}}.
inline trelvo::api::DecryptedPatient PatientFromJSON(const util::json::Json& j) {
  trelvo::api::DecryptedPatient p;
  util::json::Read(j.at("record"), static_cast<trelvo::api::Patient&>(p));
  trelvo::api::UnmarshalDecryptedDataToPatientData(util::json::Dump(j.at("data")), p, p.OtherFields);
  return p;
}

}  // namespace varnel::api_adapter::adapter_testing
