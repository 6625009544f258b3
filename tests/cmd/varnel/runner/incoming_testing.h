// What the incoming-handler tests share: the connection's settings and the
// messages, written one segment a line.
#pragma once

#include <string>

#include "api-adapter/listener_settings.h"
#include "api-adapter/patient/default_authority.h"
#include "hl7/message.h"
#include "hl7/parser/parser.h"

namespace varnel::cmd::varnel::runner::incoming_testing {

inline const std::string kHospSystem = "https://hosp.example/mrn";

class Settings : public api_adapter::ListenerSettings {
 public:
  bool merging = false;
  bool claiming = false;
  bool sharing = false;

  bool AutomaticDocumentSharingEnabled() const override { return sharing; }
  bool AutomaticPatientClaiming() const override { return claiming; }
  api_adapter::encounter::EncounterConfig EncounterConfiguration() const override { return {}; }
  hl7::authority::IdentifierAuthorities IdentifierAuthorities() const override {
    return hl7::authority::IdentifierAuthorities{
        .ExternalPatientAuthoritySystems = {hl7::authority::AuthoritySystem{{"HOSP", "", ""}, kHospSystem}},
        .TrelvoPatientIdAuthority = api_adapter::patient::DefaultTrelvoAuthority,
        .TrelvoAppointmentAuthority = {"TRELVO-APPT", "", ""},
        .ExternalAppointmentAuthority = {},
    };
  }
  util::Zone Location() const override { return util::Zone::Fixed(3600); }
  bool PatientMergingEnabled() const override { return merging; }
};

// The header of a message to facility PRAXIS: MSH-9 and MSH-10 given.
inline std::string MSH(const std::string& type, const std::string& id, const std::string& facility = "PRAXIS") {
  return "MSH|^~\\&|KIS|KLINIKUM|VARNEL|" + facility + "|20240305091500||" + type + "|" + id + "|P|2.5\n";
}

// Lines to carriage returns, no final one.
inline std::string Segments(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  for (char& c : text) {
    if (c == '\n') c = '\r';
  }
  return text;
}

inline hl7::Message Parse(const std::string& text) { return hl7::parser::ParseMessage(Segments(text)); }

}  // namespace varnel::cmd::varnel::runner::incoming_testing
