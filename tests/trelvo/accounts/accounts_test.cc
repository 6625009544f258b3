#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hl7/parser/parser.h"
#include "trelvo/accounts/accounts.h"
#include "util/errors.h"
#include "util/rest/client.h"
#include "testing/errors.h"
#include "testing/log_capture.h"

namespace varnel::trelvo::accounts {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::ErrorText;
using Encounter = api_adapter::encounter::model::Encounter;

const Error ErrUnreachable{errors::sentinel, "platform unreachable"};

// One account's platform: patients found by identifier value, everything
// posted kept; look-ups of values in `failing` fail with ErrUnreachable.
class FakePlatform final : public AccountPlatform, public EncounterAssociator {
 public:
  api::Patient GetPatientByIdentifier(const Context&, const api::PatientIdentifier& id) override {
    lookups.push_back(id.Value);
    if (failing.count(id.Value)) throw ErrUnreachable;
    auto it = patients.find(id.Value);
    if (it == patients.end()) throw errors::Wrap(util::rest::ErrNotFound, "api");
    api::Patient p;
    p.ID = it->second;
    return p;
  }
  api::Patient EncryptPatient(const Context&, const api::DecryptedPatient& patient) override {
    api::Patient p = patient;
    p.EncryptedData = "enc:" + patient.LastName;
    return p;
  }
  void PostBulkAppointment(const Context&, const api::BulkAppointment& appointment) override {
    posted.push_back(appointment);
  }
  void PingWithError(const Context&, const Error& err) override {
    pings.push_back(err.Text());
    if (pingFails) throw ErrUnreachable;
  }
  void AssociateEncounterWithAppointment(const Context&, const Encounter&, const api::IDXref& ref) override {
    associated.push_back("appointment " + ref.Value());
    if (associateError) throw *associateError;
  }
  void AssociateEncounterWithPatient(const Context&, const Encounter&, const api::IDXref& ref) override {
    associated.push_back("patient " + ref.Value());
    if (associateError) throw *associateError;
  }

  std::map<std::string, std::string> patients;  // identifier value → patient id
  std::set<std::string> failing;
  std::vector<std::string> lookups;
  std::vector<api::BulkAppointment> posted;
  std::vector<std::string> pings;
  bool pingFails = false;
  std::vector<std::string> associated;
  std::optional<Error> associateError;
};

std::vector<std::string> XrefsOf(const api::BulkAppointment& a) {
  std::vector<std::string> out;
  for (const auto& r : a.Resources) out.push_back(r.Xref);
  return out;
}

class AccountsTest : public ::testing::Test {
 protected:
  // Account "a" (practice "pa", facility "A") owns R1 and R3; account "b"
  // (practice "pb", no facility) owns R2 and R3.
  AccountsTest() {
    Add("a", "pa", "A", platformA_, {"R1", "R3"});
    Add("b", "pb", "", platformB_, {"R2", "R3"});
  }

  void Add(const std::string& name, const std::string& practice, const std::string& facility,
           FakePlatform& platform, const std::vector<std::string>& xrefs) {
    auto account = std::make_shared<AuthenticatedAccountAPI>();
    account->Name = name;
    account->practiceID = practice;
    account->Facility = hl7::parser::ParseFieldFromString(facility);
    account->platform = &platform;
    account->EncounterAssociator = std::shared_ptr<EncounterAssociator>(&platform, [](EncounterAssociator*) {});
    set_.AddWithResourceXrefs({account, nullptr}, xrefs);
  }

  static api::BulkAppointment Appointment(const std::vector<std::string>& xrefs) {
    api::BulkAppointment a;
    a.Xref = "apt-1";
    for (const auto& x : xrefs) a.Resources.push_back(api::BulkResource{"", x, std::nullopt, std::nullopt});
    return a;
  }

  FakePlatform platformA_, platformB_;
  Accounts set_;
  Context ctx_;
};

TEST_F(AccountsTest, AMessageReachesTheAccountsOfItsFacilityAndThoseWithout) {
  struct Case {
    const char* msh6;
    std::vector<std::string> names;
  };
  const Case cases[] = {{"A", {"a", "b"}}, {"B", {"b"}}, {"", {"b"}}, {"A^1.2.3^ISO", {"b"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msh6);
    Accounts narrowed = set_.ForHl7Facility(hl7::parser::ParseFieldFromString(c.msh6));
    std::vector<std::string> names;
    for (const auto& a : narrowed.accounts()) names.push_back(a.AccountName());
    EXPECT_EQ(names, c.names);
    // The narrowed set keeps what each account owns.
    auto groups = narrowed.forResourceXrefs({"R2", "R1"});
    ASSERT_FALSE(groups.owned.empty());
    EXPECT_EQ(narrowed.accounts()[groups.owned.rbegin()->first].AccountName(), "b");
    EXPECT_THAT(groups.owned.rbegin()->second, ElementsAre("R2"));
  }
}

TEST_F(AccountsTest, EachOwningAccountReceivesTheAppointmentWithItsOwnResourcesOnly) {
  testing::LogCapture logs;
  const api::BulkAppointment appointment = Appointment({"R1", "R2", "R3", "RX"});
  const api::BulkAppointment before = appointment;
  set_.PostBulkAppointmentWithPatient(ctx_, {"R1", "R2", "R3", "RX"}, appointment, std::nullopt);

  ASSERT_EQ(platformA_.posted.size(), 1u);
  ASSERT_EQ(platformB_.posted.size(), 1u);
  EXPECT_THAT(XrefsOf(platformA_.posted[0]), ElementsAre("R1", "R3"));
  EXPECT_THAT(XrefsOf(platformB_.posted[0]), ElementsAre("R2", "R3"));
  EXPECT_FALSE(platformA_.posted[0].Attendant);
  EXPECT_EQ(appointment, before);
  auto record = logs.Find("Not all resource xrefs could be mapped to an account");
  ASSERT_TRUE(record);
  EXPECT_EQ(testing::AttrText(*record, "unknownXrefs"), "[RX]");
}

TEST_F(AccountsTest, AnAppointmentWithOnlyUnownedResourcesIsLoggedAndNotPosted) {
  testing::LogCapture logs;
  set_.PostBulkAppointmentWithPatient(ctx_, {"RX", "RY"}, Appointment({"RX", "RY"}), std::nullopt);
  EXPECT_THAT(platformA_.posted, IsEmpty());
  EXPECT_THAT(platformB_.posted, IsEmpty());
  EXPECT_TRUE(logs.Find("No resource xrefs could be mapped to an account"));
}

TEST_F(AccountsTest, APatientFoundInOneAccountKeepsTheCallersIdInTheOther) {
  testing::LogCapture logs;
  api::DecryptedPatient patient;
  patient.ID = "caller-id";
  patient.LastName = "Berg";
  patient.PatientIdentifiers = {{"sys", "i1"}, {"sys", "i2"}};
  platformA_.patients = {{"i2", "found-in-a"}};

  set_.PostBulkAppointmentWithPatient(ctx_, {"R1", "R2"}, Appointment({"R1", "R2"}), patient);
  ASSERT_EQ(platformA_.posted.size(), 1u);
  ASSERT_EQ(platformB_.posted.size(), 1u);
  ASSERT_TRUE(platformA_.posted[0].Attendant);
  EXPECT_EQ(platformA_.posted[0].Attendant->ID.String(), "found-in-a");
  EXPECT_EQ(platformA_.posted[0].Attendant->EncryptedData, "enc:Berg");
  ASSERT_TRUE(platformB_.posted[0].Attendant);
  EXPECT_EQ(platformB_.posted[0].Attendant->ID.String(), "caller-id");
  EXPECT_THAT(platformA_.lookups, ElementsAre("i1", "i2"));
  EXPECT_THAT(platformB_.lookups, ElementsAre("i1", "i2"));
}

// A look-up that fails for another reason than "not found" says nothing
// about the patient: posting would risk an appointment without its patient.
TEST_F(AccountsTest, ALookupFailureOtherThanNotFoundEndsTheUploadWithIt) {
  testing::LogCapture logs;
  api::DecryptedPatient patient;
  patient.PatientIdentifiers = {{"sys", "i1"}, {"sys", "i2"}};
  platformA_.failing = {"i1"};
  platformB_.failing = {"i1"};
  const ErrorPtr err = testing::CatchError(
      [&] { set_.PostBulkAppointmentWithPatient(ctx_, {"R1", "R2"}, Appointment({"R1", "R2"}), patient); });
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(*err, ErrUnreachable));
  EXPECT_THAT(platformA_.posted, IsEmpty());
  EXPECT_THAT(platformB_.posted, IsEmpty());
}

TEST_F(AccountsTest, EncounterAssociationSkipsNotFoundAndFailsOnAnythingElse) {
  Encounter encounter;
  encounter.EncounterID = "enc-1";
  // Without an encounter id nothing is asked.
  set_.AssociateEncounter(ctx_, Encounter{}, {{"a1", ""}}, std::nullopt);
  EXPECT_THAT(platformA_.associated, IsEmpty());

  platformA_.associateError = errors::Wrap(util::rest::ErrNotFound, "api");
  platformB_.associateError = errors::Wrap(util::rest::ErrNotFound, "api");
  EXPECT_EQ(ErrorText([&] { set_.AssociateEncounter(ctx_, encounter, {{"a1", ""}, {"", "x2"}}, std::nullopt); }),
            "no appointment found in any configured account");
  EXPECT_THAT(platformA_.associated, ElementsAre("appointment a1", "appointment x2"));

  // A patient no account knows is only logged.
  testing::LogCapture logs;
  set_.AssociateEncounter(ctx_, encounter, {}, api::IDXref{"p1", ""});
  EXPECT_TRUE(logs.Find("Patient not found in any configured account, skipping encounter association"));

  // Found in b only: success.
  platformB_.associateError.reset();
  set_.AssociateEncounter(ctx_, encounter, {{"a1", ""}}, std::nullopt);

  platformA_.associateError = ErrUnreachable;
  EXPECT_EQ(ErrorText([&] { set_.AssociateEncounter(ctx_, encounter, {}, api::IDXref{"p1", ""}); }),
            "platform unreachable");
}

TEST_F(AccountsTest, LookupsAndErrorReports) {
  EXPECT_EQ(set_.ByPracticeID("pb").AccountName(), "b");
  EXPECT_EQ(ErrorText([&] { set_.ByPracticeID("pz"); }), "no account for practice with id pz");
  EXPECT_EQ(set_.ByName("a")->AccountName(), "a");
  EXPECT_FALSE(set_.ByName("A"));
  EXPECT_EQ(set_.FirstAccount()->AccountName(), "a");
  EXPECT_FALSE(Accounts().FirstAccount());

  platformA_.pingFails = true;
  set_.SendErrorMessage(ctx_, Error("mllp: broken"));
  EXPECT_THAT(platformA_.pings, ElementsAre("mllp: broken"));
  EXPECT_THAT(platformB_.pings, ElementsAre("mllp: broken"));

  testing::RecordingLogger logger;
  set_.LogXrefMap(logger);
  EXPECT_THAT(logger.Lines(), ElementsAre("INFO Account: pa has following resource xrefs: R1, R3",
                                          "INFO Account: pb has following resource xrefs: R2, R3"));
}

}  // namespace
}  // namespace varnel::trelvo::accounts
