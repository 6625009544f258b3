/*
 * Checks how a varnel configuration file becomes resolved settings, and which files are refused or
 * loaded with warnings. Most tests write TOML text into a folder of their own, load it through
 * LoadFile and compare the resulting Config, its error text or its load_warnings. The fall-back
 * tests read a setting from its account, its connection, the shared section or the built-in value,
 * and print the outcome as one line so that a mismatch shows the whole state. Accounts hang below
 * the connection they use, so the helpers search the connections to find one. Errors and warnings
 * are compared word for word, so a changed message has to be changed here too.
 */
#include "cmd/varnel/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

#include "cmd/varnel/config/v1/v1.h"
#include "hl7/writer/writer.h"
#include "testing/certificates.h"
#include "testing/errors.h"
#include "testing/log_capture.h"
#include "testing/scratch.h"
#include "util/errors.h"
#include "util/logging/setup.h"
#include "util/logging/slog.h"
#include "util/quote.h"

namespace varnel::cmd::varnel::config {
namespace {

namespace fs = std::filesystem;

// Load always writes to the same name, so a second Load in a test replaces the text of the first,
// and a test that needs another file beside it must give Write a different name.
class ConfigTest : public ::testing::Test {
 protected:
  // Mode 0600 matters: LoadFile warns about a configuration file that group or others can read,
  // and that warning would upset the tests that compare load_warnings as a whole.
  std::string Write(const std::string& text, const std::string& name = "varnel.toml") {
    return scratch_.Write(name, text, 0600);
  }
  std::shared_ptr<const Config> Load(const std::string& text) { return LoadFile(Write(text)); }
  // The error text of loading the text, or "" when it loads.
  std::string ErrorOf(const std::string& text) {
    // CatchError gives null when nothing was thrown, which becomes "". Tables can therefore use ""
    // as the expected error of a file that must load.
    ErrorPtr err = testing::CatchError([&] { Load(text); });
    return err ? err->Text() : "";
  }

  // Has to stay declared before dir_: members are initialised in the order of declaration, and
  // dir_ is read from the folder object.
  testing::ScratchDir scratch_;
  const std::string dir_ = scratch_.Dir();
};

// Gives the first account of that name in the order of the connections. The pointer leads into
// cfg, so it is good only while cfg lives. The connection name is written only when an account was
// found; on null the caller's text is unchanged.
const TrelvoAccount* FindAccount(const Config& cfg, const std::string& name, std::string* connection = nullptr) {
  for (const auto& [conn_name, conn] : cfg.mllpConnections) {
    for (const auto& a : conn.accounts) {
      if (a.name == name) {
        if (connection != nullptr) *connection = conn_name;
        return &a;
      }
    }
  }
  return nullptr;
}

// Every resolved value of an account on one line.
std::string Summary(const Config& cfg, const std::string& name) {
  std::string connection;
  const TrelvoAccount* a = FindAccount(cfg, name, &connection);
  // An account that was not found becomes an ordinary text mismatch in the test, and no null
  // pointer is followed.
  if (a == nullptr) return "missing";
  // The switches print as 1 or 0. The time-out is shown twice, as configured and as effective:
  // "unset 10s" is the built-in value, while "set 0s" is a zero written in the file. Without the
  // first word a time-out of 10 in the file could not be told from the default.
  return fmt::format("conn={} user={} pw={} endpoint={} fac={} appt={:d} pat={:d} mr={:d} timeout={} {}s retries={}",
                     connection, a->username, a->password, a->endpoint, hl7::writer::WriteField(a->hl7_facility),
                     a->AppointmentsPollingEnabled, a->PatientsPollingEnabled, a->MedicalRecordsPollingEnabled,
                     a->requestTimeout ? "set" : "unset", a->RequestTimeout().count(), a->maxRetries);
}

// What the connection of an account gives it: the addresses and the MSH
// sending application and facility, receiving application and facility of
// its outgoing messages.
std::string ConnectionSummary(const Config& cfg, const std::string& name) {
  std::string connection;
  const TrelvoAccount* a = FindAccount(cfg, name, &connection);
  if (a == nullptr) return "missing";
  // Held as a copy, so it does not depend on how long the map from connectionsWithDefaults lives.
  const auto conn = cfg.connectionsWithDefaults().at(connection);
  // The first half of the pair, whether this side is configured, is passed over here: the header
  // values are wanted even for a connection without a peer address.
  const auto sender = conn.SenderConfiguration().second;
  // The sending facility depends on the account as well as the connection: a facility of the
  // account comes before sending_facility of the sender table, and an empty one lets that table or
  // the built-in value through.
  const hl7::msh::Configuration m = sender.MSHFactory(a->hl7_facility);
  return fmt::format("listen={} peer={} msh={}|{}|{}|{}", conn.ListenerConfiguration().second.ListenAddress(),
                     sender.PeerAddress(), hl7::writer::WriteField(m.SendingApplication),
                     hl7::writer::WriteField(m.SendingFacility), hl7::writer::WriteField(m.ReceivingApplication),
                     hl7::writer::WriteField(m.ReceivingFacility));
}

// Every fall-back chain, one small file each: the account's keys and, where
// a case names it, what its connection gives it.
TEST_F(ConfigTest, EveryFallBackChain) {
  // Made a std::string so that the rows can join it with literals by "+".
  const std::string api(defaultAPIEndpoint);
  // Appointment and patient polling are resolved from near to far: the account's switch for the
  // feed, the account's polling_enabled, the section's switch for the feed, the section's
  // polling_enabled, and at last on. With polling_enabled = false and patients_polling_enabled =
  // true in the section, an account without switches gets appt=0 pat=1; polling_enabled = false in
  // the account beats both section switches and gives appt=0 pat=0. Medical records start off and
  // need their own switch.
  struct Case {
    const char* name;
    const char* toml;
    // A file that lists no accounts gets one named "default". That implicit account takes the
    // section's login and leaves a missing user name or endpoint empty, whereas a listed account
    // uses its own name as user and the built-in endpoint. A listed account never takes the
    // section's password.
    const char* account;
    std::string want;
    // Left empty, the connection is not compared. A row for a connection without addresses must
    // therefore spell out "listen= peer= msh=..." to have that checked.
    std::string connection_want = "";
  } cases[] = {
      {"implicit account takes the section", R"(
[trelvo]
username = "u"
password = "p"
endpoint = "https://e/"
request_timeout_seconds = 20
)",
       "default", "conn=default user=u pw=p endpoint=https://e/ fac= appt=1 pat=1 mr=0 timeout=set 20s retries=0"},
      {"implicit account without endpoint keeps it empty", "[trelvo]\nusername = \"u\"\n", "default",
       "conn=default user=u pw= endpoint= fac= appt=1 pat=1 mr=0 timeout=unset 10s retries=0"},
      {"implicit account polling from the section", R"(
[trelvo]
polling_enabled = false
appointments_polling_enabled = true
medical_record_polling_enabled = true
)",
       "default", "conn=default user= pw= endpoint= fac= appt=1 pat=0 mr=1 timeout=unset 10s retries=0"},
      {"listed account: own values", R"(
[trelvo]
username = "section-user"
password = "section-pw"
endpoint = "https://section/"
request_timeout_seconds = 20
polling_enabled = false
medical_record_polling_enabled = false
[trelvo.accounts.ward1]
username = "amy"
password = "pw1"
endpoint = "https://own/"
hl7_facility = "FAC^1.2.3^ISO"
appointments_polling_enabled = true
patients_polling_enabled = true
medical_record_polling_enabled = true
request_timeout_seconds = 5
max_retries = 4
)",
       "ward1",
       "conn=default user=amy pw=pw1 endpoint=https://own/ fac=FAC^1.2.3^ISO appt=1 pat=1 mr=1 timeout=set 5s "
       "retries=4"},
      {"listed account: section second, built-in last; no password or facility fall-back", R"(
[trelvo]
password = "section-pw"
endpoint = "https://section/"
request_timeout_seconds = 20
[trelvo.accounts.ward1]
)",
       "ward1",
       "conn=default user=ward1 pw= endpoint=https://section/ fac= appt=1 pat=1 mr=0 timeout=set 20s retries=0"},
      {"listed account: built-in endpoint, default time-out", "[trelvo.accounts.ward1]\nusername = \"\"\n", "ward1",
       "conn=default user=ward1 pw= endpoint=" + api + " fac= appt=1 pat=1 mr=0 timeout=unset 10s retries=0"},
      {"account polling_enabled comes before the section's switches", R"(
[trelvo]
appointments_polling_enabled = true
patients_polling_enabled = true
[trelvo.accounts.ward1]
polling_enabled = false
)",
       "ward1", "conn=default user=ward1 pw= endpoint=" + api + " fac= appt=0 pat=0 mr=0 timeout=unset 10s retries=0"},
      {"section feed switch comes before the section's polling_enabled", R"(
[trelvo]
polling_enabled = false
patients_polling_enabled = true
[trelvo.accounts.ward1]
)",
       "ward1", "conn=default user=ward1 pw= endpoint=" + api + " fac= appt=0 pat=1 mr=0 timeout=unset 10s retries=0"},
      {"own feed switch comes before the account's polling_enabled", R"(
[trelvo.accounts.ward1]
polling_enabled = false
appointments_polling_enabled = true
)",
       "ward1", "conn=default user=ward1 pw= endpoint=" + api + " fac= appt=1 pat=0 mr=0 timeout=unset 10s retries=0"},
      {"polling_enabled never switches medical records on", R"(
[trelvo]
polling_enabled = true
[trelvo.accounts.ward1]
polling_enabled = true
)",
       "ward1", "conn=default user=ward1 pw= endpoint=" + api + " fac= appt=1 pat=1 mr=0 timeout=unset 10s retries=0"},
      {"medical records from the section", R"(
[trelvo]
medical_record_polling_enabled = true
[trelvo.accounts.ward1]
)",
       "ward1", "conn=default user=ward1 pw= endpoint=" + api + " fac= appt=1 pat=1 mr=1 timeout=unset 10s retries=0"},
      {"a time-out of 0 is passed on", R"(
[trelvo]
request_timeout_seconds = 20
[trelvo.accounts.ward1]
request_timeout_seconds = 0
max_retries = 0
)",
       "ward1", "conn=default user=ward1 pw= endpoint=" + api + " fac= appt=1 pat=1 mr=0 timeout=set 0s retries=0"},
      {"keys match without regard to case", R"(
[Trelvo.Accounts.ward1]
Username = "amy"
MAX_RETRIES = 2
)",
       "ward1", "conn=default user=amy pw= endpoint=" + api + " fac= appt=1 pat=1 mr=0 timeout=unset 10s retries=2"},
      {"named connection", R"(
[mllp.connections.lab]
[trelvo.accounts.ward1]
connection = "lab"
)",
       "ward1", "conn=lab user=ward1 pw= endpoint=" + api + " fac= appt=1 pat=1 mr=0 timeout=unset 10s retries=0"},
      {"nothing configured: built-in header values", "[trelvo]\n", "default",
       "conn=default user= pw= endpoint= fac= appt=1 pat=1 mr=0 timeout=unset 10s retries=0",
       "listen= peer= msh=trelvo-varnel|trelvo||"},
      {"the implicit connection takes the shared addresses", R"(
[mllp.listener]
address = ":2575"
[mllp.sender]
address = "kis:2576"
)",
       "default", "conn=default user= pw= endpoint= fac= appt=1 pat=1 mr=0 timeout=unset 10s retries=0",
       "listen=:2575 peer=kis:2576 msh=trelvo-varnel|trelvo||"},
      {"a named connection does not take the shared addresses", R"(
[mllp.listener]
address = ":2575"
[mllp.sender]
address = "kis:2576"
[mllp.connections.lab]
[trelvo.accounts.ward1]
connection = "lab"
)",
       "ward1", "conn=lab user=ward1 pw= endpoint=" + api + " fac= appt=1 pat=1 mr=0 timeout=unset 10s retries=0",
       "listen= peer= msh=trelvo-varnel|trelvo||"},
      {"a connection named default replaces the shared addresses", R"(
[mllp.listener]
address = ":2575"
[mllp.sender]
address = "kis:2576"
[mllp.connections.default]
peer_address = "lis:3001"
)",
       "default", "conn=default user= pw= endpoint= fac= appt=1 pat=1 mr=0 timeout=unset 10s retries=0",
       "listen= peer=lis:3001 msh=trelvo-varnel|trelvo||"},
      {"header values from the sender table", R"(
[mllp.sender]
sending_application = "APP"
sending_facility = "SFAC"
receiving_application = "RAPP"
receiving_facility = "RFAC"
[trelvo.accounts.ward1]
)",
       "ward1", "conn=default user=ward1 pw= endpoint=" + api + " fac= appt=1 pat=1 mr=0 timeout=unset 10s retries=0",
       "listen= peer= msh=APP|SFAC|RAPP|RFAC"},
      {"the account's facility and the connection's receiver come first", R"(
[mllp.sender]
sending_application = "APP"
sending_facility = "SFAC"
receiving_application = "RAPP"
receiving_facility = "RFAC"
[mllp.connections.lab]
listen_address = ":3000"
peer_address = "lis:3001"
receiving_application = "LIS"
receiving_facility = "LAB^x"
[trelvo.accounts.ward1]
hl7_facility = "WARD1"
connection = "lab"
)",
       "ward1", "conn=lab user=ward1 pw= endpoint=" + api + " fac=WARD1 appt=1 pat=1 mr=0 timeout=unset 10s retries=0",
       "listen=:3000 peer=lis:3001 msh=APP|WARD1|LIS|LAB^x"},
  };
  for (const auto& c : cases) {
    // Each row is loaded on its own, so no row sees keys of the one before.
    auto cfg = Load(c.toml);
    EXPECT_EQ(Summary(*cfg, c.account), c.want) << c.name;
    // The second line is looked up by the same account, so it also proves that the account sits
    // below the connection whose values are compared.
    if (!c.connection_want.empty()) {
      EXPECT_EQ(ConnectionSummary(*cfg, c.account), c.connection_want) << c.name;
    }
  }
}

// The connection-level chains: addresses, receiving and sending
// application and facility of outgoing headers.
TEST_F(ConfigTest, ConnectionFallBackChains) {
  // ward1 names no connection and lands in "default", which takes the shared addresses; ward2 uses
  // "lab", which has its own. lab sets only receiving_facility of the header values, so its
  // receiving application must still come from the sender table.
  auto cfg = Load(R"(
[trelvo.accounts.ward1]
hl7_facility = "WARD1"
[trelvo.accounts.ward2]
connection = "lab"
[mllp.listener]
address = ":2575"
[mllp.sender]
address = "peer:2576"
sending_application = "APP"
sending_facility = "SENDFAC"
receiving_application = "RAPP"
receiving_facility = "RFAC"
[mllp.connections.lab]
listen_address = ":3000"
peer_address = "lab:3001"
receiving_facility = "LAB^x"
)");
  auto conns = cfg->connectionsWithDefaults();
  // One connection is listed, the other exists because ward1 needs it. The check is an ASSERT
  // since the lookups below rely on both.
  ASSERT_EQ(conns.size(), 2u);
  // Both references lead into conns, which has to outlive them.
  const auto& def = conns.at("default");
  const auto& lab = conns.at("lab");
  EXPECT_EQ(def.ListenerConfiguration().second.ListenAddress(), ":2575");
  EXPECT_EQ(def.SenderConfiguration().second.PeerAddress(), "peer:2576");
  // The flag is true here because lab has a listen address; the bare file further down gives
  // false.
  EXPECT_TRUE(lab.ListenerConfiguration().first);
  EXPECT_EQ(lab.ListenerConfiguration().second.ListenAddress(), ":3000");
  EXPECT_EQ(lab.SenderConfiguration().second.PeerAddress(), "lab:3001");

  // Adds the version and the language, which ConnectionSummary leaves out. The facility is handed
  // in on each call because accounts that share a connection can have different ones.
  auto header = [](const mllpConnectionConfigWithDefaults& c, const hl7::Field& facility) {
    hl7::msh::Configuration m = c.SenderConfiguration().second.MSHFactory(facility);
    return fmt::format("{}|{}|{}|{}|{}|{}", m.Version, hl7::writer::WriteField(m.SendingApplication),
                       hl7::writer::WriteField(m.SendingFacility), hl7::writer::WriteField(m.ReceivingApplication),
                       hl7::writer::WriteField(m.ReceivingFacility), m.PrincipalLanguage);
  };
  const TrelvoAccount* ward1 = FindAccount(*cfg, "ward1");
  const TrelvoAccount* ward2 = FindAccount(*cfg, "ward2");
  // ward1's own facility takes the place of SENDFAC.
  EXPECT_EQ(header(def, ward1->hl7_facility), "2.5|APP|WARD1|RAPP|RFAC|de-DE");
  // ward2 has no facility, so SENDFAC shows through, and only the receiving facility comes from
  // lab: RAPP is the shared value and LAB^x the connection's own.
  EXPECT_EQ(header(lab, ward2->hl7_facility), "2.5|APP|SENDFAC|RAPP|LAB^x|de-DE");

  // Nothing configured: the built-in defaults.
  auto bare = Load("[trelvo.accounts.a]\n");
  auto bare_default = bare->connectionsWithDefaults().at("default");
  // False on both sides means that no address is configured. The second half of the pair is still
  // filled, so the header defaults can be read from it.
  EXPECT_FALSE(bare_default.ListenerConfiguration().first);
  EXPECT_FALSE(bare_default.SenderConfiguration().first);
  hl7::msh::Configuration m = bare_default.SenderConfiguration().second.MSHFactory(hl7::Field());
  EXPECT_EQ(m.Version, "2.5");
  EXPECT_EQ(hl7::writer::WriteField(m.SendingApplication), "trelvo-varnel");
  EXPECT_EQ(hl7::writer::WriteField(m.SendingFacility), "trelvo");
  // A field of one empty text, not an empty field.
  EXPECT_EQ(m.ReceivingApplication.size(), 1u);
  EXPECT_EQ(hl7::writer::WriteField(m.ReceivingFacility), "");
  EXPECT_EQ(m.PrincipalLanguage, "de-DE");
}

// A table for "default" replaces the shared addresses as a whole, not key by key: it sets only
// listen_address, and the peer address becomes empty although the sender table has one.
TEST_F(ConfigTest, ConnectionNamedDefaultReplacesTheSharedAddresses) {
  auto cfg = Load(R"(
[mllp.listener]
address = ":2575"
[mllp.sender]
address = "peer:2576"
[mllp.connections.default]
listen_address = ":4000"
)");
  const auto& c = cfg->mllpConnections.at("default");
  EXPECT_EQ(c.listenAddress, ":4000");
  EXPECT_EQ(c.peerAddress, "");
  // Listing the connection does not list an account, so the implicit one is still made and
  // attached to it.
  ASSERT_EQ(c.accounts.size(), 1u);
  EXPECT_EQ(c.accounts[0].name, "default");
}

// The user names sort as amy, same, same, zed. That puts a first and b last, and the tie between c
// and d is settled by the account name, giving "acdb" although the file lists b, a, d, c.
TEST_F(ConfigTest, AccountsSortedByUserNameThenAccountName) {
  auto cfg = Load(R"(
[trelvo.accounts.b]
username = "zed"
[trelvo.accounts.a]
username = "amy"
[trelvo.accounts.d]
username = "same"
[trelvo.accounts.c]
username = "same"
)");
  std::string order;
  for (const auto& a : cfg->mllpConnections.at("default").accounts) order += a.name;
  EXPECT_EQ(order, "acdb");
}

// Sets keys in every section to values that can be told from the defaults where those matter, then
// follows them through the Config into the listener and sender settings that the connections hand
// out.
TEST_F(ConfigTest, SectionSettings) {
  auto cfg = Load(R"(
[trelvo]
state_file = ""
log_file = "logs/varnel.log"
log_file_backups = 0
log_format = "json"
polling_interval_seconds = 45
appointments_namespace = "NS&1.2&ISO"
appointments_external_namespace = "EXT"
patient_identity_assigning_authority = "PID&urn:x&URI"
[mllp.listener]
dump_dir = "/tmp/in"
patient_merge_adt_a40_enabled = true
automatic_patient_claiming = true
automatic_document_sharing = true
[mllp.sender]
charset = "UNICODE UTF-8"
dump_dir = "/tmp/out"
hl7_version = "2.6"
msh_principal_language = "en-GB"
acknowledge_timeout_seconds = 12
peer_error_handling = "ignore"
mdm_out_requires_encounter = false
use_public_appointment_id = true
[mappings]
external_patient_authority_systems = [
  { authority = "KIS&1.2.3&ISO", system = "urn:kis" },
  { authority = "LAB", system = "urn:lab" },
]
resource_types = [
  { xref = "r1", type = "person" },
  { xref = "r2", type = "location" },
  { xref = "r1", type = "general" },
]
[encounter]
extract_patient_class = true
extract_discharge_date = true
[encounter.orgacard]
enabled = true
extract_visit_id = true
)");
  // An empty state_file is a setting of its own and is kept. The built-in file name applies only
  // when the key is left out.
  EXPECT_EQ(cfg->TrelvoStateFilePath(), "");
  EXPECT_EQ(cfg->LogFilePath, "logs/varnel.log");
  EXPECT_EQ(cfg->LogFileCount, 0);
  EXPECT_TRUE(cfg->LogJSON);
  EXPECT_EQ(cfg->PollingInterval(), std::chrono::seconds(45));
  // The text "ignore" becomes a flag of the whole configuration, and the sender below must report
  // the same.
  EXPECT_TRUE(cfg->ignorePeerErrors);
  EXPECT_EQ(cfg->defaultSenderConfiguration.MessageTimeoutSeconds, 12);

  // No connection is listed in the file, so the shared listener and sender tables are read through
  // the implicit "default" one.
  auto conn = cfg->connectionsWithDefaults().at("default");
  auto listener = conn.ListenerConfiguration().second;
  EXPECT_TRUE(listener.PatientMergingEnabled());
  EXPECT_TRUE(listener.AutomaticPatientClaiming());
  EXPECT_TRUE(listener.AutomaticDocumentSharingEnabled());
  const auto& enc = listener.EncounterConfiguration();
  EXPECT_TRUE(enc.ExtractPatientClass);
  // The file leaves this key out while its neighbours are on, which shows that the extract
  // switches do not turn each other on.
  EXPECT_FALSE(enc.ExtractPatientLocation);
  EXPECT_TRUE(enc.ExtractDischargeDate);
  EXPECT_TRUE(enc.Orgacard.Enabled);
  EXPECT_TRUE(enc.Orgacard.ExtractVisitID);

  auto sender = conn.SenderConfiguration().second;
  EXPECT_TRUE(sender.IgnorePeerErrors());
  EXPECT_FALSE(sender.MDMOutRequiresEncounter());
  EXPECT_TRUE(sender.UsePublicAppointmentId());
  EXPECT_EQ(sender.Encoder().encoding, hl7::charset::UTF8);
  // The argument is the caller's fall-back. The 12 seconds of the file win over the 5 given here;
  // with no setting the 5 would come back.
  EXPECT_EQ(sender.MessageTimeoutWithDefault(std::chrono::seconds(5)), std::chrono::seconds(12));
  // A later row with the same cross-reference replaces the earlier one.
  EXPECT_EQ(sender.ResourceTypesMapping(), (hl7::resource::ResourceTypeMapping{{"r1", "general"}, {"r2", "location"}}));
  // An empty facility is enough, as only the version and the language are looked at.
  auto m = sender.MSHFactory(hl7::Field());
  EXPECT_EQ(m.Version, "2.6");
  EXPECT_EQ(m.PrincipalLanguage, "en-GB");

  auto auth = sender.IdentifierAuthorities();
  EXPECT_EQ(auth.TrelvoPatientIdAuthority.String(), "PID&urn:x&URI");
  // The sender carries the patient authority twice, here and inside IdentifierAuthorities, and the
  // two must agree.
  EXPECT_EQ(sender.patientIdentityAssigningAuthority.String(), "PID&urn:x&URI");
  EXPECT_EQ(auth.TrelvoAppointmentAuthority.String(), "NS&1.2&ISO");
  EXPECT_EQ(auth.ExternalAppointmentAuthority.Authority.String(), "EXT");
  // There is no imedone section in this file, so the external appointment authority has no prefix.
  // The iMedOne test shows the other case.
  EXPECT_EQ(auth.ExternalAppointmentAuthority.Prefix.String(), "");
  ASSERT_EQ(auth.ExternalPatientAuthoritySystems.size(), 2u);
  // The rows keep the order of the file, so they can be checked by position.
  EXPECT_EQ(auth.ExternalPatientAuthoritySystems[0].Authority.String(), "KIS&1.2.3&ISO");
  EXPECT_EQ(auth.ExternalPatientAuthoritySystems[1].System, "urn:lab");
  // Listener and sender must hold the same table. If they differed, a patient number could be read
  // under one system and written under another.
  EXPECT_EQ(listener.IdentifierAuthorities().ExternalPatientAuthoritySystems, auth.ExternalPatientAuthoritySystems);
}

TEST_F(ConfigTest, DefaultsOfAFileThatSetsNothing) {
  // Starts from an empty v1::Config and goes round LoadFile, because a file without any setting is
  // refused before defaults come into play.
  auto cfg = FromV1(v1::Config{});
  EXPECT_EQ(cfg->TrelvoStateFilePath(), "varnel-state.json");
  EXPECT_EQ(cfg->LogFilePath, "");
  EXPECT_FALSE(cfg->LogFileCount);
  EXPECT_FALSE(cfg->LogJSON);
  EXPECT_FALSE(cfg->PollingInterval());
  EXPECT_FALSE(cfg->ignorePeerErrors);
  // Null stands for a file without an imedone section, so callers have to test the pointer before
  // using it.
  EXPECT_EQ(cfg->IMedOneConfiguration(), nullptr);
  EXPECT_EQ(cfg->trelvoPatientIdAuthority.String(), "&app.trelvo.com&DNS");
  EXPECT_EQ(cfg->EncounterConfiguration(), api_adapter::encounter::EncounterConfig{});
  const auto& s = cfg->defaultSenderConfiguration;
  EXPECT_EQ(s.Charset, hl7::charset::Iso8859_1);
  // The version stays empty at this level. The built-in "2.5" comes in when a header is built, as
  // the connection test shows.
  EXPECT_EQ(s.HL7Version, "");
  // The one sender switch checked here that is on by default; the file has to say false to turn it
  // off.
  EXPECT_TRUE(s.MDMOutRequiresEncounter);
  EXPECT_FALSE(s.UsePublicAppointmentId);
  EXPECT_FALSE(s.MessageTimeoutSeconds);
  auto sender = cfg->connectionsWithDefaults().at("default").SenderConfiguration().second;
  // With no time-out in the file the caller's own 5 seconds are returned.
  EXPECT_EQ(sender.MessageTimeoutWithDefault(std::chrono::seconds(5)), std::chrono::seconds(5));
  // Even an empty configuration gives one connection with one account, so code that walks the
  // connections has something to work on.
  ASSERT_EQ(cfg->mllpConnections.size(), 1u);
  EXPECT_EQ(cfg->mllpConnections.at("default").accounts.size(), 1u);
  // The polling interval of 0 counts as left out.
  EXPECT_FALSE(Load("[trelvo]\npolling_interval_seconds = 0\n")->PollingInterval());
}

// Loads one file with two iMedOne accounts that match two listed platform accounts, then a second
// that relies on the implicit account, and compares what each gets for keys that are set, left out
// or empty.
TEST_F(ConfigTest, IMedOne) {
  auto cfg = Load(R"(
[trelvo.accounts.ward1]
[trelvo.accounts.ward2]
[imedone]
username = "im"
password = "im-pw"
base_api_endpoint = "https://imedone/api/"
listen_address = ":8080"
poll_range_in_days = 7
poll_max_range_in_days = 90
patient_identifier_system = "urn:imedone:patient"
allowed_peers = ["10.0.0.0/8", "192.0.2.7", "2001:db8::/32"]
[imedone.account.ward1]
appointment_types = ["T2", "T1"]
hospital_unit = "HU1"
[imedone.account.ward2]
hospital_unit = "HU2"
)");
  const IMedOneConnectionConfig* im = cfg->IMedOneConfiguration();
  ASSERT_NE(im, nullptr);
  EXPECT_EQ(im->Username, "im");
  EXPECT_EQ(im->Password, "im-pw");
  EXPECT_EQ(im->BaseAPIEndpoint, "https://imedone/api/");
  EXPECT_EQ(im->ListenAddress, ":8080");
  // The key is left out, so the built-in identifier is used. It returns below as the prefix
  // "trelvo:", and "kis" in the second file gives "kis:".
  EXPECT_EQ(im->ExternalSystemIdentifier, "trelvo");
  EXPECT_EQ(im->PollRangeInDays, 7);
  EXPECT_EQ(im->PollMaxRangeInDays, 90);
  // Left out, the delay is 1000 milliseconds.
  EXPECT_EQ(im->PollDelayInMilliseconds, 1000);
  EXPECT_EQ(im->PatientIdentifierSystem, "urn:imedone:patient");
  ASSERT_EQ(im->TrelvoAccountByName.size(), 2u);
  const auto& ward1 = im->TrelvoAccountByName.at("ward1");
  // Each entry holds the resolved platform account and not just its name, which is why the
  // built-in endpoint can be read from it.
  EXPECT_EQ(ward1.account.name, "ward1");
  EXPECT_EQ(ward1.account.endpoint, defaultAPIEndpoint);
  // The order of the file is kept, T2 before T1; nothing sorts the types.
  EXPECT_EQ(ward1.AppointmentTypes, (std::vector<std::string>{"T2", "T1"}));
  EXPECT_EQ(ward1.HospitalUnit, "HU1");
  // ward2 lists no types. That is allowed and gives an empty list.
  EXPECT_TRUE(im->TrelvoAccountByName.at("ward2").AppointmentTypes.empty());
  ASSERT_TRUE(im->allowed_peers);
  ASSERT_EQ(im->allowed_peers->size(), 3u);
  EXPECT_EQ((*im->allowed_peers)[0].String(), "10.0.0.0/8");
  EXPECT_EQ((*im->allowed_peers)[1].String(), "192.0.2.7/32");
  // The /32 fixes the first 32 bits, 2001:db8, so every address that begins with them belongs to
  // the range.
  EXPECT_TRUE((*im->allowed_peers)[2].Contains("2001:db8::5"));
  // Any imedone section prefixes the external appointment authority.
  EXPECT_EQ(cfg->identifierAuthorities().ExternalAppointmentAuthority.Prefix.String(), "trelvo:");

  auto configured = Load(R"(
[imedone]
external_system_identifier = "kis"
poll_delay_in_milliseconds = 0
patient_identifier_system = "urn:p"
allowed_peers = []
[imedone.account.default]
appointment_types = ["T1"]
)");
  EXPECT_EQ(configured->identifierAuthorities().ExternalAppointmentAuthority.Prefix.String(), "kis:");
  // A delay of 0 counts as left out and gives the same 1000 as a missing key.
  EXPECT_EQ(configured->IMedOneConfiguration()->PollDelayInMilliseconds, 1000);
  // The implicit account serves an iMedOne account named "default".
  EXPECT_EQ(configured->IMedOneConfiguration()->TrelvoAccountByName.at("default").account.name, "default");
  // An empty list is kept apart from none: it admits nobody.
  ASSERT_TRUE(configured->IMedOneConfiguration()->allowed_peers);
  EXPECT_TRUE(configured->IMedOneConfiguration()->allowed_peers->empty());
  // With no allowed_peers key the list is unset, the third state beside a filled and an empty one.
  // Code that reads it must tell unset from empty.
  EXPECT_FALSE(Load("[imedone]\npatient_identifier_system = \"urn:p\"\n")->IMedOneConfiguration()->allowed_peers);
}

// Each row breaks one rule, and the whole message is compared, since it is what leads the user to
// the key. The wording at the front varies with the step that finds the fault, so a check that
// moves to another step changes its text.
TEST_F(ConfigTest, ValidationErrors) {
  // Key names match without regard to case, but these values do not: "Ignore" and "JSON" are
  // refused where "ignore" and "json" would do.
  struct Case {
    // An appointment type may occur once over all iMedOne accounts. T1 in both a and b is refused
    // just like T twice in one account, while T2 and T3 would pass. An iMedOne account must also
    // carry the name of a platform account, or "default" when none is listed.
    std::string toml;
    // Names that are not plain TOML keys are quoted in the path, as with connections."ward 1", so
    // the path can be copied back into the file. Of the two unknown options colour and shade, the
    // message names only shade.
    std::string error;
  } cases[] = {
      {"[trelvo.accounts.a]\nconnection = \"x\"\n", "config: account 'a' depends on unknown MLLP connection 'x'"},
      {"[mllp.sender]\npeer_error_handling = \"Ignore\"\n",
       "config: unsupported value mllp.sender.peer_error_handling = \"Ignore\" (supported value is \"ignore\")"},
      {"[trelvo]\nlog_format = \"JSON\"\n", "invalid log format: JSON (supported values are json, text)"},
      {"[imedone]\nusername = \"x\"\n", "imedone.patient_identifier_system must be set to a valid URI"},
      {"[imedone]\npatient_identifier_system = \"\"\n", "imedone.patient_identifier_system must be set to a valid URI"},
      {R"(
[trelvo.accounts.a]
[trelvo.accounts.b]
[imedone]
patient_identifier_system = "urn:p"
[imedone.account.a]
appointment_types = ["T1", "T2"]
[imedone.account.b]
appointment_types = ["T3", "T1"]
)",
       "imedone.account.appointment_types: duplicated name: T1"},
      {"[imedone]\npatient_identifier_system = \"urn:p\"\n[imedone.account.default]\nappointment_types = [\"T\", "
       "\"T\"]\n",
       "imedone.account.appointment_types: duplicated name: T"},
      {"[trelvo.accounts.a]\n[imedone]\npatient_identifier_system = \"urn:p\"\n[imedone.account.x]\n",
       "trelvo account with name \"x\" not found"},
      {"[imedone]\npatient_identifier_system = \"urn:p\"\n[imedone.account.x]\n",
       "trelvo account with name \"x\" not found"},
      {"[imedone]\npatient_identifier_system = \"urn:p\"\nallowed_peers = [\"10.0.0.1\", \"imedone.example.org\"]\n",
       "config: imedone.allowed_peers: \"imedone.example.org\" is not an IP address or CIDR range"},
      {"[imedone]\npatient_identifier_system = \"urn:p\"\nallowed_peers = [\"10.0.0.0/33\"]\n",
       "config: imedone.allowed_peers: \"10.0.0.0/33\" is not an IP address or CIDR range"},
      {"[mllp.connections.c.listener_tls_config]\nca_roots_file = \"ca.pem\"\n",
       "mllp.connections.c.listener_tls_config: mllp: a listener TLS table needs both cert_file and key_file"},
      {"[mllp.connections.\"ward 1\".sender_tls_config]\ninsecure_skip_verify = true\n",
       "mllp.connections.\"ward 1\".sender_tls_config: mllp: a sender TLS table with cert_file, key_file or "
       "insecure_skip_verify needs ca_roots_file: without it the connection would not use TLS"},
      {"[trelvo.accounts.ward1]\ncolour = \"red\"\nshade = 1\n",
       "reading file \"" + dir_ + "/varnel.toml\": unknown option \"trelvo.accounts.ward1.shade\""},
      {"[trelvo]\nlog_file_backups = \"3\"\n",
       "reading configuration: line 2: trelvo.log_file_backups must be an integer, not a text"},
      {"[mllp.sender]\ncharset = \"latin1\"\n",
       "hl7/encoding: unsupported message encoding \"latin1\", valid encodings are: 8859/1, 8859/15, 8859/2, "
       "UNICODE UTF-8"},
  };
  // The TOML text is printed on a mismatch, because the rows have no names.
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.toml), c.error) << c.toml;
}

// Negative intervals, time-outs, ranges and counts would make tickers and
// window loops misbehave; they are refused at load.
TEST_F(ConfigTest, NegativeAndOverflowingNumbersAreRefused) {
  // The upper limits are tried one step beyond: 2147483648 seconds and 36501 days are refused,
  // against limits of 2147483647 and 36500. The value 9223372036854775807 is the largest signed
  // 64-bit integer, so it still parses as a number and is stopped by the range check, not by the
  // parser.
  struct Case {
    const char* toml;
    const char* error;
  } cases[] = {
      {"[trelvo]\npolling_interval_seconds = -1\n", "config: trelvo.polling_interval_seconds must not be negative"},
      {"[trelvo]\nrequest_timeout_seconds = -10\n", "config: trelvo.request_timeout_seconds must not be negative"},
      {"[trelvo]\nlog_file_backups = -1\n", "config: trelvo.log_file_backups must not be negative"},
      {"[trelvo.accounts.ward1]\nrequest_timeout_seconds = -1\n",
       "config: trelvo.accounts.ward1.request_timeout_seconds must not be negative"},
      {"[trelvo.accounts.\"ward 1\"]\nmax_retries = -3\n",
       "config: trelvo.accounts.\"ward 1\".max_retries must not be negative"},
      {"[mllp.sender]\nacknowledge_timeout_seconds = -5\n",
       "config: mllp.sender.acknowledge_timeout_seconds must not be negative"},
      {"[imedone]\npatient_identifier_system = \"u\"\npoll_delay_in_milliseconds = -1\n",
       "config: imedone.poll_delay_in_milliseconds must not be negative"},
      {"[imedone]\npatient_identifier_system = \"u\"\npoll_range_in_days = -7\n",
       "config: imedone.poll_range_in_days must not be negative"},
      {"[imedone]\npatient_identifier_system = \"u\"\npoll_max_range_in_days = -90\n",
       "config: imedone.poll_max_range_in_days must not be negative"},
      {"[trelvo]\npolling_interval_seconds = 9223372036854775807\n",
       "config: trelvo.polling_interval_seconds is too large (at most 2147483647 seconds)"},
      {"[trelvo.accounts.a]\nrequest_timeout_seconds = 2147483648\n",
       "config: trelvo.accounts.a.request_timeout_seconds is too large (at most 2147483647 seconds)"},
      {"[imedone]\npatient_identifier_system = \"u\"\npoll_max_range_in_days = 36501\n",
       "config: imedone.poll_max_range_in_days is too large (at most 36500 days)"},
      {"[imedone]\npatient_identifier_system = \"u\"\npoll_delay_in_milliseconds = 3000000000\n",
       "config: imedone.poll_delay_in_milliseconds is too large (at most 2147483647 milliseconds)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.toml), c.error) << c.toml;
  // The limits themselves must load, which pins the comparison: a check for "not below the limit"
  // would pass the table above and fail here.
  EXPECT_EQ(ErrorOf("[trelvo]\npolling_interval_seconds = 2147483647\n[imedone]\npatient_identifier_system = "
                    "\"u\"\npoll_range_in_days = 36500\n"),
            "");
}

TEST_F(ConfigTest, ErrorsNeverCarryPasswords) {
  // The rows fail at different stages. Some parse and are refused for another key, some repeat a
  // table or a key, and others break the syntax in the password line itself: an open quote, text
  // after the closing quote, a bad escape, a number with letters. The last kind is the most
  // delicate, since a parser likes to quote what it stumbled over.
  const char* cases[] = {
      "[trelvo]\npassword = \"s3cret-pw\"\nlog_format = \"xml\"\n",
      "[trelvo.accounts.a]\npassword = \"s3cret-pw\"\nconnection = \"none\"\n",
      "[trelvo]\npassword = \"s3cret-pw\nusername = \"u\"\n",
      "[trelvo]\npassword = \"s3cret-pw\" junk\n",
      "[trelvo]\npassword = \"s3cret-pw\"s3cret-pw\n",
      "[trelvo]\npassword = \"s3cret\\q-pw\"\n",
      "[trelvo]\npassword = 12s3cret-pw\n",
      "[imedone]\npassword = \"s3cret-pw\"\n",
      "[trelvo]\npassword = \"s3cret-pw\"\n[trelvo]\nusername = \"u\"\n",
      "[trelvo]\npassword = \"s3cret-pw\"\npassword = \"other-s3cret\"\n",
  };
  for (const char* toml : cases) {
    std::string err = ErrorOf(toml);
    // Needed for the searches below to mean anything: a file that loaded would give an empty text,
    // in which no password could be found.
    EXPECT_NE(err, "") << toml;
    // All the passwords share this piece, so a message that quotes only part of one is caught as
    // well, "other-s3cret" included.
    EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
    // Not even one character of the line is quoted back.
    EXPECT_EQ(err.find("saw"), std::string::npos) << err;
    // Looks for the bad escape of the s3cret\q-pw row, which could be quoted alone and slip past
    // the search for the password.
    EXPECT_EQ(err.find("\\q"), std::string::npos) << err;
  }
}

// Follows certificate files named in the TOML into loaded settings, on to the connection that
// hands them out, and ends with a file that is missing.
TEST_F(ConfigTest, TLSTablesBecomeSettings) {
  const auto& certs = testing::Certs();
  const std::string& key = certs.server_key;
  // The same CA file serves both directions: the listener checks client certificates against it
  // and the sender checks the peer's certificate.
  auto cfg = Load(fmt::format(R"(
[mllp.connections.secure]
listen_address = ":6000"
peer_address = "peer:6001"
[mllp.connections.secure.listener_tls_config]
cert_file = "{0}"
key_file = "{1}"
require_client_certificate = true
ca_roots_file = "{2}"
[mllp.connections.secure.sender_tls_config]
ca_roots_file = "{2}"
)",
                              certs.server_cert, key, certs.ca));
  const auto& c = cfg->mllpConnections.at("secure");
  // The pointer is null for a connection without a TLS table, so it is tested before it is
  // followed.
  ASSERT_NE(c.listenerTLSConfig, nullptr);
  EXPECT_TRUE(c.listenerTLSConfig->HasCertificate());
  EXPECT_TRUE(c.listenerTLSConfig->RequireClientCertificate());
  ASSERT_NE(c.senderTLSConfig, nullptr);
  EXPECT_TRUE(c.senderTLSConfig->HasCARoots());
  auto conn = cfg->connectionsWithDefaults().at("secure");
  // Compares pointers and not contents: the connection must hand on the very settings made at
  // load, without reading the certificate files again.
  EXPECT_EQ(conn.ListenerConfiguration().second.TLSConfig(), c.listenerTLSConfig);
  EXPECT_EQ(conn.SenderConfiguration().second.TLSConfig(), c.senderTLSConfig);
  // The implicit connection has no TLS table and must not pick up that of "secure".
  EXPECT_EQ(cfg->mllpConnections.at("default").listenerTLSConfig, nullptr);

  // A file that cannot be read ends loading with the loading error.
  std::string err = ErrorOf(fmt::format(
      "[mllp.connections.c.listener_tls_config]\ncert_file = \"{0}/none.pem\"\nkey_file = \"{1}\"\n", dir_, key));
  EXPECT_EQ(err, fmt::format("mllp.connections.c.listener_tls_config: mllp: loading TLS key pair {0}/none.pem and "
                             "{1}: open {0}/none.pem: No such file or directory",
                             dir_, key));
}

// The places a file names (addresses, platform and iMedOne addresses,
// paths) are checked at load, each error naming the key and the value
// (cut when long) and what the value must look like.
TEST_F(ConfigTest, AddressesEndpointsAndPathsAreCheckedAtLoad) {
  // These three tails are shared by many messages below and written once, so that each row shows
  // only what is special to it.
  const std::string portRule = "it must be a number from 0 to 65535 or a service name";
  const std::string addressForm = " (an address must look like \"127.0.0.1:2575\", \"[::1]:2575\" or \":2575\")";
  const std::string urlRule =
      "; it must be an absolute http or https URL ending in \"/\", such as \"https://app.trelvo.com/api/\"";
  // Rows come in pairs around a limit: port 65535 loads and 65536 does not, a path of 4095 bytes
  // loads and one of 4096 does not. Port 0 is accepted, an empty address counts as none, and the
  // scheme may be in capitals. A refused value longer than 256 bytes is shown by its first 256 and
  // its full length, so 5000 letters appear as 256 followed by "... (5000 bytes)".
  struct Case {
    std::string toml;
    std::string error;  // "" when it loads
  } cases[] = {
      {"[mllp.connections.lab]\nlisten_address = \"127.0.0.1:65536\"\n",
       "config: mllp.connections.lab.listen_address = \"127.0.0.1:65536\": invalid port \"65536\": " + portRule +
           addressForm},
      {"[mllp.connections.\"ward 1\"]\npeer_address = \"[::1]:70000\"\n",
       "config: mllp.connections.\"ward 1\".peer_address = \"[::1]:70000\": invalid port \"70000\": " + portRule +
           addressForm},
      {"[mllp.listener]\naddress = \"2575\"\n",
       "config: mllp.listener.address = \"2575\": missing port in address" + addressForm},
      {"[mllp.sender]\naddress = \"lis:-1\"\n",
       "config: mllp.sender.address = \"lis:-1\": invalid port \"-1\": " + portRule + addressForm},
      {"[imedone]\npatient_identifier_system = \"urn:p\"\nlisten_address = \":99999\"\n",
       "config: imedone.listen_address = \":99999\": invalid port \"99999\": " + portRule + addressForm},
      {"[mllp.connections.lab]\nlisten_address = \":65535\"\npeer_address = \"[::1]:0\"\n", ""},
      {"[mllp.connections.lab]\nlisten_address = \"\"\n", ""},
      {"[trelvo]\nendpoint = \"localhost:8080/api/\"\n",
       "config: trelvo.endpoint = \"localhost:8080/api/\" is not a usable address: it has no http or https scheme" +
           urlRule},
      {"[trelvo.accounts.a]\nendpoint = \"https:///api/\"\n",
       "config: trelvo.accounts.a.endpoint = \"https:///api/\" is not a usable address: it names no host" + urlRule},
      {"[trelvo]\nendpoint = \"http://platform:123456/api/\"\n",
       "config: trelvo.endpoint = \"http://platform:123456/api/\" is not a usable address: its port is not a "
       "number from 0 to 65535" +
           urlRule},
      {"[trelvo]\nendpoint = \"HTTPS://platform/api/\"\n", ""},
      {"[imedone]\npatient_identifier_system = \"urn:p\"\nbase_api_endpoint = \"imedone/api/\"\n",
       "config: imedone.base_api_endpoint = \"imedone/api/\" is not a usable address: it has no http or https "
       "scheme; it must be an absolute http or https URL ending in \"/\", such as "
       "\"https://imedone.example.org/api/\""},
      {"[trelvo]\nlog_file = \"" + std::string(5000, 'l') + "\"\n",
       "config: trelvo.log_file = \"" + std::string(256, 'l') +
           "\"... (5000 bytes) is longer than a path can be (at most 4095 bytes)"},
      {"[mllp.connections.c.sender_tls_config]\nca_roots_file = \"" + std::string(4096, 'c') + "\"\n",
       "config: mllp.connections.c.sender_tls_config.ca_roots_file = \"" + std::string(256, 'c') +
           "\"... (4096 bytes) is longer than a path can be (at most 4095 bytes)"},
      {"[trelvo]\nstate_file = \"" + std::string(4095, 's') + "\"\n", ""},
      // Values echoed in other errors are cut as well.
      {"[mllp.sender]\npeer_error_handling = \"" + std::string(1000, 'x') + "\"\n",
       "config: unsupported value mllp.sender.peer_error_handling = \"" + std::string(256, 'x') +
           "\"... (1000 bytes) (supported value is \"ignore\")"},
  };
  // Some rows hold thousands of letters, so the text printed on a mismatch is cut. A shorter text
  // is printed whole.
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.toml), c.error) << c.toml.substr(0, 200);
}

TEST_F(ConfigTest, AFileWithoutSettingsSaysWhatItNeeds) {
  // A file with nothing but a comment has to be treated like an empty one, though it is not empty
  // in bytes.
  for (const char* text : {"", "# nothing yet\n"}) {
    EXPECT_EQ(ErrorOf(text), "reading configuration: \"" + dir_ +
                                 "/varnel.toml\" holds no settings: it needs at least the platform's address and "
                                 "login ([trelvo] with endpoint, username and password) and a connection with a "
                                 "listen or peer address ([mllp.connections.default] with listen_address or "
                                 "peer_address); the README shows a minimal configuration")
        << text;
  }
  // The bare table header is enough to count as a setting. The file then loads with the defaults,
  // even without a login or an address.
  EXPECT_EQ(ErrorOf("[trelvo]\n"), "");
}

// What loads but would quietly do less than meant is named in a warning.
TEST_F(ConfigTest, SettingsThatWouldDoNothingGiveLoadWarnings) {
  const std::string slash = "does not end in \"/\": request paths replace its last segment, so \"login.json\" goes to ";
  // A connection without accounts is reported only when it has an address. The text depends on
  // which one: a listening connection would answer "AR" and stop the service, while one with just
  // a peer address merely polls nothing.
  struct Case {
    const char* name;
    std::string toml;
    // The whole list is compared, so a warning too many fails the row as much as a missing one.
    // The rows with an empty list guard against false alarms.
    std::vector<std::string> warnings;
  } cases[] = {
      {"a section endpoint without its final slash",
       "[trelvo]\nendpoint = \"https://p.example/api\"\n",
       {"config: trelvo.endpoint = \"https://p.example/api\" " + slash +
        "\"https://p.example/login.json\"; write \"https://p.example/api/\""}},
      {"an account's endpoint without its final slash",
       "[trelvo.accounts.a]\nendpoint = \"https://p.example/v2/api\"\n",
       {"config: trelvo.accounts.a.endpoint = \"https://p.example/v2/api\" " + slash +
        "\"https://p.example/v2/login.json\"; write \"https://p.example/v2/api/\""}},
      {"a host alone is fine", "[trelvo]\nendpoint = \"https://p.example\"\n", {}},
      {"an iMedOne address without its final slash",
       "[imedone]\npatient_identifier_system = \"urn:p\"\nbase_api_endpoint = \"https://i.example/api\"\n",
       {"config: imedone.base_api_endpoint = \"https://i.example/api\" does not end in \"/\": request paths replace "
        "its last segment, so \"PlanningService.svc/GetFreeSlots\" goes to "
        "\"https://i.example/PlanningService.svc/GetFreeSlots\"; write \"https://i.example/api/\""}},
      {"a listening connection without accounts",
       "[trelvo.accounts.a]\nconnection = \"lab\"\n[mllp.connections.lab]\n[mllp.connections.ward]\nlisten_address = "
       "\":2575\"\n",
       {"config: MLLP connection 'ward' has no platform account: it polls nothing, and it answers the first message "
        "it receives \"AR\" and then the service stops; name it in the connection key of an account of "
        "trelvo.accounts"}},
      {"a shared peer address that serves no account",
       "[trelvo.accounts.a]\nconnection = \"lab\"\n[mllp.connections.lab]\n[mllp.sender]\naddress = \"lis:2576\"\n",
       {"config: MLLP connection 'default' has no platform account: it polls nothing; name it in the connection key "
        "of an account of trelvo.accounts"}},
      {"a connection without addresses and accounts does nothing and says nothing",
       "[trelvo.accounts.a]\nconnection = \"lab\"\n[mllp.connections.lab]\n[mllp.connections.spare]\n",
       {}},
      {"a login beside listed accounts",
       "[trelvo]\nusername = \"u\"\npassword = \"p\"\n[trelvo.accounts.a]\n",
       {"config: trelvo.username and trelvo.password are not used: the accounts of trelvo.accounts sign in with "
        "their own username and password (an account without them signs in with its name and an empty "
        "password)"}},
      {"a password alone beside listed accounts",
       "[trelvo]\npassword = \"p\"\n[trelvo.accounts.a]\n",
       {"config: trelvo.password is not used: the accounts of trelvo.accounts sign in with their own username and "
        "password (an account without them signs in with its name and an empty password)"}},
      {"the login of the implicit account", "[trelvo]\nusername = \"u\"\npassword = \"p\"\n", {}},
  };
  for (const auto& c : cases) {
    // Adds the row's name to the failure message, which would otherwise show only two lists.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Load(c.toml)->load_warnings, c.warnings);
  }
}

TEST_F(ConfigTest, ACAFileWithoutCertificatesIsRefusedWhenClientsMustPresentOne) {
  const auto& certs = testing::Certs();
  // Stored under its own name, because ErrorOf writes to varnel.toml and would overwrite it.
  const std::string empty = Write("no certificate here\n", "empty.pem");
  // The text ends inside the listener_tls_config table, so a line added at the end becomes a key
  // of that table. The first check below relies on this.
  const std::string table = fmt::format(
      "[mllp.connections.c]\nlisten_address = \":0\"\n[mllp.connections.c.listener_tls_config]\ncert_file = "
      "\"{}\"\nkey_file = \"{}\"\nca_roots_file = \"{}\"\n",
      certs.server_cert, certs.server_key, empty);
  EXPECT_EQ(ErrorOf(table + "require_client_certificate = true\n"),
            "mllp.connections.c.listener_tls_config: mllp: CA roots file " + empty +
                " holds no certificate, so no client certificate could be accepted (client certificates are "
                "required)");
  // Without the requirement the roots go unused: it loads.
  EXPECT_EQ(ErrorOf(table), "");
}

TEST_F(ConfigTest, FileReadableByOthersIsWarnedAbout) {
  std::string path = Write("[trelvo]\npassword = \"pw\"\n");
  // Establishes that the file gives no warning while only its owner can read it, so the one that
  // follows can come only from the change of mode.
  EXPECT_TRUE(LoadFile(path)->load_warnings.empty());
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  // Calls LoadFile with the path, since Load would write the file anew instead of reading the one
  // whose mode was just changed.
  auto cfg = LoadFile(path);
  ASSERT_EQ(cfg->load_warnings.size(), 1u);
  EXPECT_EQ(cfg->load_warnings[0], "config: configuration file " + util::Quote(path) +
                                       " can be read by group or others (mode 0640) and holds passwords; restrict "
                                       "it to its owner (chmod 600)");

  // Logged once logging is set up.
  testing::StandardErrorCapture captured;
  // With an empty file name the log goes to standard error, where the capture can read it.
  util::logging::MakeLogger("", std::nullopt, false);
  // The settings of the log are themselves in the file, so loading cannot log yet. It collects its
  // warnings in load_warnings, and this call writes them out afterwards.
  cfg->LogLoadWarnings();
  // The default logger is shared by the whole process, so it is reset before later tests write to
  // it.
  util::logging::ResetDefault();
  std::string out = captured.Text();
  EXPECT_NE(out.find(" WRN config: configuration file "), std::string::npos) << out;
}

TEST_F(ConfigTest, LogFileReadableByOthersIsWarnedAbout) {
  const std::string log = scratch_.Path("varnel.log");
  const std::string path = Write(fmt::format("[trelvo]\npassword = \"pw\"\nlog_file = \"{}\"\n", log));
  // None yet: it will be made its owner's alone.
  EXPECT_TRUE(LoadFile(path)->load_warnings.empty());
  // The log now exists but belongs to its owner alone, which must give no warning: the mode
  // counts, not the presence of the file.
  scratch_.Write("varnel.log", "old\n", 0600);
  EXPECT_TRUE(LoadFile(path)->load_warnings.empty());
  // 0644 adds the read bit for group and others. The configuration file stays at 0600, so the
  // single warning expected below can concern only the log.
  ASSERT_EQ(::chmod(log.c_str(), 0644), 0);
  auto cfg = LoadFile(path);
  ASSERT_EQ(cfg->load_warnings.size(), 1u);
  EXPECT_EQ(cfg->load_warnings[0], "config: log file " + util::Quote(log) +
                                       " can be read by group or others (mode 0644) and receives whole patient "
                                       "messages; restrict it to its owner (chmod 600)");
}

// Keeps the example in step with the loader: a renamed key, a new rule or a new warning that the
// example does not follow fails here.
TEST_F(ConfigTest, ExampleFileLoads) {
  std::string example = std::string(VARNEL_SOURCE_DIR) + "/varnel.example.toml";
  // The example names TLS files relative to its folder; make them here.
  auto text = testing::ReadFile(example);
  ASSERT_TRUE(text);
  // The copy is needed for its place beside the tls folder and for its mode of 0600, since the
  // test ends by expecting no warnings.
  Write(*text);
  fs::create_directories(dir_ + "/tls");
  const auto& certs = testing::Certs();
  fs::copy_file(certs.server_cert, dir_ + "/tls/varnel.crt");
  fs::copy_file(certs.server_key, dir_ + "/tls/varnel.key");
  fs::copy_file(certs.ca, dir_ + "/tls/hospital-ca.crt");
  // Relative paths are resolved against the working directory, which belongs to the whole process,
  // so the old one is kept to be put back.
  auto cwd = fs::current_path();
  fs::current_path(dir_);
  std::shared_ptr<const Config> cfg;
  // Catches what LoadFile throws, so that the line restoring the directory runs in either case.
  ErrorPtr err = testing::CatchError([&] { cfg = LoadFile("varnel.toml"); });
  // Must come before the first ASSERT, which leaves the test at once on failure. Later tests would
  // otherwise run inside this test's scratch folder.
  fs::current_path(cwd);
  // The error text is read only when the check fails, and then err is not null.
  ASSERT_EQ(err, nullptr) << err->Text();
  ASSERT_NE(cfg->IMedOneConfiguration(), nullptr);
  // Checks only that the example sets the key, whatever its ranges, so that a user who copies the
  // file starts from an explicit list.
  EXPECT_TRUE(cfg->IMedOneConfiguration()->allowed_peers);
  EXPECT_GE(cfg->mllpConnections.size(), 2u);
  EXPECT_TRUE(cfg->load_warnings.empty());
  // Accounts are stored by connection, so the total has to be summed over them. The limits are
  // lower bounds, which lets the example grow without a change here.
  size_t accounts = 0;
  for (const auto& [_, c] : cfg->mllpConnections) accounts += c.accounts.size();
  EXPECT_GE(accounts, 2u);
}

}  // namespace
}  // namespace varnel::cmd::varnel::config
