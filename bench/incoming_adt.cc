// ADT A08 patient updates through the service's incoming road: one
// connection sending one message after the other to a listener whose
// handler updates the patient on an account signed in to the platform test
// double (lookup, decryption, merge, encryption, upload). Two messages
// alternate the first name, so every one changes the stored patient.
//
// The CPU column is the CPU time of this process per message (the test
// double is a process of its own and not counted; the sender's share is).
// Needs /usr/bin/python3 with python3-cryptography.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "api-adapter/patient/default_authority.h"
#include "cmd/varnel/runner/incoming.h"
#include "hl7/mllp/listener/listener.h"
#include "hl7/mllp/sender/sender.h"
#include "hl7/parser/parser.h"
#include "hl7/writer/writer.h"
#include "testing/platform_double.h"
#include "trelvo/accounts/accounts.h"
#include "trelvo/api/api.h"
#include "util/logging/slog.h"
#include "util/taskgroup.h"

namespace {

using namespace varnel;

// Log records are built but not written anywhere.
class Discard final : public util::logging::Handler {
 public:
  bool Enabled(util::logging::Level) const override { return false; }
  void Handle(const util::logging::Record&) override {}
  std::shared_ptr<Handler> WithAttrs(std::vector<util::logging::Attr>) const override { return nullptr; }
  std::shared_ptr<Handler> WithGroup(std::string) const override { return nullptr; }
};

class Settings final : public api_adapter::ListenerSettings {
 public:
  bool AutomaticDocumentSharingEnabled() const override { return false; }
  bool AutomaticPatientClaiming() const override { return false; }
  api_adapter::encounter::EncounterConfig EncounterConfiguration() const override { return {}; }
  hl7::authority::IdentifierAuthorities IdentifierAuthorities() const override {
    return hl7::authority::IdentifierAuthorities{
        .ExternalPatientAuthoritySystems = {hl7::authority::AuthoritySystem{{"HOSP", "", ""},
                                                                            "https://hosp.example/mrn"}},
        .TrelvoPatientIdAuthority = api_adapter::patient::DefaultTrelvoAuthority,
        .TrelvoAppointmentAuthority = {"TRELVO-APPT", "", ""},
        .ExternalAppointmentAuthority = {},
    };
  }
  util::Zone Location() const override { return util::Zone::Local(); }
  bool PatientMergingEnabled() const override { return false; }
};

struct Service {
  Service() {
    util::logging::SetDefault(std::make_shared<Discard>());
    platform.Reset(varnel::testing::Json::parse(R"({
      "practices": [{"id": "11", "uri": "practices/p11", "patients": [
        {"id": "3001", "xref": "12345", "identifiers": [{"system": "https://hosp.example/mrn", "value": "12345"}],
         "attributes": {"last_name": "Doe", "first_name": "Jane", "email": "jane@example.org", "city": "Berlin"}}]}],
      "accounts": [{"user": "alice", "password": "secret", "practice": "11"}]
    })"));
    trelvo::api::SignedIn in =
        trelvo::api::NewWithRetries(platform.BaseURL(), {"Varnel", "bench"}, std::chrono::seconds(10), 1,
                                    trelvo::api::AccountInfo{"alice"})
            .Authenticate(util::Context(), "alice", "secret", "");
    trelvo::accounts::Accounts accounts;
    accounts.AddWithResourceXrefs(
        {trelvo::accounts::NewAccount("alice", in.practice_id.String(), hl7::Field(),
                                      std::shared_ptr<trelvo::api::AuthenticatedTrelvoAPI>(std::move(in.api))),
         nullptr},
        {});
    listener = hl7::mllp::listener::New(
        "127.0.0.1:0", nullptr,
        cmd::varnel::runner::NewIncomingHl7Connection(nullptr, std::move(accounts), std::make_shared<Settings>()));
    address = listener->Listen(group.Ctx(), group);
  }

  varnel::testing::PlatformDouble platform;
  util::TaskGroup group;
  std::unique_ptr<hl7::mllp::listener::Listener> listener;
  std::string address;
};

hl7::Message ADTA08(const std::string& id, const std::string& firstName) {
  return hl7::parser::ParseMessage("MSH|^~\\&|KIS|KLINIKUM|VARNEL|PRAXIS|20240305091500||ADT^A08^ADT_A01|" + id +
                                   "|P|2.5\r"
                                   "EVN|A08|20240305091500\r"
                                   "PID|1||12345^^^HOSP^PI||Doe^" +
                                   firstName +
                                   "||19800101|F|||Hauptstr. 1^^Berlin^^10115^DE\r"
                                   "PV1|1|O|||||||||||||||||V-1");
}

void IncomingADTA08(benchmark::State& state) {
  static Service service;
  auto sender = hl7::mllp::sender::MakeOutgoingHL7Connection(service.address, hl7::writer::DefaultEncoder, nullptr);
  const hl7::Message messages[2] = {ADTA08("B1", "Janet"), ADTA08("B2", "Jana")};
  size_t n = 0;
  for (auto _ : state) {
    const hl7::Message reply = sender->SendMessage({}, messages[n++ % 2]);
    if (reply.GetString("MSA", 1, 1, 1, 1) != "AA") {
      state.SkipWithError("no AA");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(IncomingADTA08)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
