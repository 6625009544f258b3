// Two accounts made by NewAccount over clients signed in to the platform
// double, one practice each: the multi-account operations reach each
// practice through its own client and keys, as the double decrypts them
// with its own code.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hl7/parser/parser.h"
#include "testing/errors.h"
#include "testing/platform_double.h"
#include "trelvo/accounts/accounts.h"
#include "trelvo/api/api.h"
#include "trelvo/api/calendar.h"
#include "trelvo/api/patient.h"
#include "util/clock.h"
#include "util/time.h"

namespace varnel::trelvo::accounts {
namespace accounts_platform_test {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Json;

const api::PatientIdentifier kJaneIdentifier{"urn:oid:1.2.3", "777"};

// Practice 4711 (account alice, resource R1) and 4712 (account bob,
// resource R2) of one hospital both know Jane by its cross-reference PX1 and
// her identifier, each with an attribute of its own; 4711 also holds her
// old record OLD.
Json TwoPracticesSeed() {
  const Json identifiers = Json::parse(R"([{"system": "urn:oid:1.2.3", "value": "777"}])");
  return {{"practices",
           {{{"id", "4711"},
             {"uri", "practices/one-4711"},
             {"resources", {{{"id", "301"}, {"xref", "R1"}, {"name", "Dr. One"}, {"is_owner", true}}}},
             {"patients",
              {{{"ref", "jane"},
                {"xref", "PX1"},
                {"identifiers", identifiers},
                {"attributes", {{"last_name", "Doe"}, {"phone", "+49 30 1"}}}},
               {{"ref", "old"}, {"xref", "OLD"}, {"attributes", {{"last_name", "Doe"}, {"zip", "10115"}}}}}}},
            {{"id", "4712"},
             {"uri", "practices/two-4712"},
             {"resources", {{{"id", "302"}, {"xref", "R2"}, {"name", "Room Two"}, {"is_owner", true}}}},
             {"patients",
              {{{"ref", "jane"},
                {"xref", "PX1"},
                {"identifiers", identifiers},
                {"attributes", {{"last_name", "Doe"}, {"city", "Bonn"}}}}}}}}},
          {"accounts",
           {{{"user", "alice"}, {"password", "secret"}, {"practice", "4711"}},
            {{"user", "bob"}, {"password", "secret"}, {"practice", "4712"}}}}};
}

class AccountsPlatformTest : public testing::PlatformDoubleTest {
 protected:
  void SetUp() override {
    PlatformDoubleTest::SetUp();
    refs_ = Platform().Seed(TwoPracticesSeed())["practices"];
    clock_.SetAutoAdvance(true);
    Add("one", "alice", "A", {"R1"});
    Add("two", "bob", "", {"R2"});
    Platform().ClearUploads();
  }

  void Add(const std::string& name, const std::string& user, const std::string& facility,
           const std::vector<std::string>& xrefs) {
    api::SignedIn in =
        api::NewWithRetries(Platform().BaseURL(), api::ApplicationInfo{"Varnel", "1.19.0"}, std::chrono::seconds(10), 0,
                            api::AccountInfo{name}, api::RetryTiming{&clock_, {}})
            .Authenticate(ctx_, user, "secret", "");
    auto account = NewAccount(name, in.practice_id.String(), hl7::parser::ParseFieldFromString(facility),
                              std::shared_ptr<api::AuthenticatedTrelvoAPI>(std::move(in.api)));
    set_.AddWithResourceXrefs({account, nullptr}, xrefs);
  }

  std::string Ref(const std::string& practice, const std::string& ref) {
    return refs_[practice]["refs"]["patients"][ref].get<std::string>();
  }
  Json Uploads(const std::string& kind, const std::string& practice) {
    return Json(Platform().Uploads({.kind = kind, .practice = practice}));
  }
  Json StoredJane(const std::string& practice) {
    for (const auto& p : Platform().Records("patients", practice)) {
      if (p["id"] == Ref(practice, "jane")) return p["attributes"];
    }
    ADD_FAILURE() << "no Jane in " << practice;
    return nullptr;
  }

  util::ManualClock clock_;
  util::Context ctx_;
  Json refs_;
  Accounts set_;
};

TEST_F(AccountsPlatformTest, EachAccountActsThroughItsOwnClient) {
  // A patient update reaches both practices; each keeps its own
  // attributes and gains the new one (the second also what the first
  // added, as the accounts of one hospital share their patients).
  api::DecryptedPatient update;
  update.Xref = "PX1";
  update.Email = "jane@example.org";
  set_.PostBulkPatients(ctx_, update);

  EXPECT_EQ(StoredJane("4711"),
            Json::parse(R"({"last_name": "Doe", "phone": "+49 30 1", "email": "jane@example.org"})"));
  EXPECT_EQ(StoredJane("4712"), Json::parse(R"({"last_name": "Doe", "city": "Bonn", "phone": "+49 30 1",
                                                "email": "jane@example.org"})"));
  EXPECT_EQ(Platform().Records("patients", "4712").size(), 1u);

  // The invitation reaches the practice that has the patient id; the other
  // answers not found and is passed over.
  set_.CreatePatientInvitation(
      ctx_, api::PatientInvitation{api::Identifier(Ref("4711", "jane")), "", "jane@example.org", "+49 170 1"});
  EXPECT_EQ(Uploads("patient_invitation", "4711").size(), 1u);
  EXPECT_THAT(Uploads("patient_invitation", "4712"), IsEmpty());

  // A merge into Jane's platform id happens where that id lives.
  api::DecryptedPatient target;
  target.ID = api::Identifier(Ref("4711", "jane"));
  api::DecryptedPatient old;
  old.Xref = "OLD";
  set_.PostMergePatient(ctx_, target, {old});

  Json merges = Uploads("patient_merge", "4711");
  ASSERT_EQ(merges.size(), 1u);
  EXPECT_EQ(merges[0]["target"], Ref("4711", "jane"));
  EXPECT_EQ(merges[0]["duplicates"], Json::array({Ref("4711", "old")}));
  EXPECT_EQ(merges[0]["merged"]["attributes"]["zip"], "10115");
  EXPECT_EQ(merges[0]["merged"]["attributes"]["email"], "jane@example.org");
  EXPECT_THAT(Uploads("patient_merge", "4712"), IsEmpty());

  // The encounter associator works over the same client.
  trelvo::api::Encounter encounter;
  encounter.EncounterID = "V1";
  set_.AssociateEncounter(ctx_, encounter, {}, api::IDXref{Ref("4711", "jane"), ""});
  EXPECT_EQ(Uploads("encounter_association", "4711").size(), 1u);
  EXPECT_THAT(Uploads("encounter_association", "4712"), IsEmpty());

  // An appointment with a resource of each practice: each practice gets its
  // own resource and Jane as it knows her, encrypted under its own key.
  api::BulkAppointment appointment;
  appointment.Xref = "HIS-1";
  appointment.Name = "Sono";
  appointment.StartsAt = util::Time::ParseRFC3339("2024-07-12T08:00:00+02:00");
  appointment.EndsAt = util::Time::ParseRFC3339("2024-07-12T08:20:00+02:00");
  appointment.Resources = {api::BulkResource{{}, "R1", {}, {}}, api::BulkResource{{}, "R2", {}, {}}};
  api::DecryptedPatient jane;
  jane.LastName = "Doe";
  jane.FirstName = "Jane";
  jane.PatientIdentifiers = {kJaneIdentifier};

  set_.PostBulkAppointmentWithPatient(ctx_, {"R1", "R2"}, appointment, jane);

  for (const auto& [practice, xref] : {std::pair{"4711", "R1"}, std::pair{"4712", "R2"}}) {
    SCOPED_TRACE(practice);
    Json bulk = Uploads("bulk_appointments", practice);
    ASSERT_EQ(bulk.size(), 1u);
    ASSERT_EQ(bulk[0]["events"].size(), 1u);
    EXPECT_EQ(bulk[0]["events"][0]["action"], "created");
    EXPECT_EQ(bulk[0]["body"]["events"]["event"][0]["resources"], Json::array({{{"xref", xref}}}));
    EXPECT_EQ(bulk[0]["events"][0]["attendant"]["id"], Ref(practice, "jane"));
    EXPECT_EQ(bulk[0]["events"][0]["attendant"]["attributes"]["first_name"], "Jane");
  }
}

}  // namespace accounts_platform_test
}  // namespace varnel::trelvo::accounts
