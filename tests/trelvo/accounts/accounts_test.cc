/*
 * Checks how a set of accounts spreads appointments, encounters, patient updates, invitations and
 * merges over its members, without a real platform. Each ScriptedAccount fills a shared fake with
 * lambdas that read scripted state and record what they were asked. The fixture registers two such
 * accounts in one Accounts set, and a test scripts state, calls the set and then reads the records
 * of both sides. Scripted state is read when a call arrives, so a test may change it between
 * calls. Within a test the records add up, unless the test clears them.
 */
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hl7/parser/parser.h"
#include "testing/errors.h"
#include "testing/fake_platform.h"
#include "testing/log_capture.h"
#include "trelvo/accounts/accounts.h"
#include "util/errors.h"
#include "util/rest/client.h"

namespace varnel::trelvo::accounts {
namespace accounts_test {

using ::testing::ElementsAre;
using testing::ErrorText;
using ::testing::IsEmpty;
using Encounter = trelvo::api::Encounter;

// Tests look for this error with errors::Is or by its text, to see that a failure reaches the
// caller even when context was wrapped around it.
const Error ErrUnreachable{errors::kSentinel, "platform unreachable"};

// One account's platform: the shared fake scripted over the state below.
// Patients found by identifier value, everything posted kept; look-ups of
// values in `failing` fail with ErrUnreachable.
struct ScriptedAccount {
  ScriptedAccount() {
    fake.get_patient_by_identifier = [this](const Context&, const api::PatientIdentifier& id) {
      // Recorded before any failure, so a test can see look-ups that were tried and failed as well
      // as those that succeeded.
      lookups.push_back(id.Value);
      if (failing.count(id.Value)) throw ErrUnreachable;
      auto it = patients.find(id.Value);
      // Thrown wrapped, so the code under test has to recognise "not found" through the context
      // around it.
      if (it == patients.end()) throw errors::Wrap(util::rest::ErrNotFound, "api");
      api::Patient p;
      p.ID = it->second;
      return p;
    };
    fake.encrypt_patient = [this](const api::DecryptedPatient& patient) {
      encrypted.push_back(patient);
      api::Patient p = patient;
      // Stands in for encryption with a readable mark: last name Berg gives "enc:Berg", which
      // shows whose data was sent. The full record is kept in `encrypted`, where the tests can
      // look at the plain fields.
      p.EncryptedData = "enc:" + patient.LastName;
      return p;
    };
    fake.post_bulk_appointment = [this](const Context&, const api::BulkAppointmentParams& params) {
      // Appointments from separate requests end up in one flat list, so its size counts
      // appointments and not requests.
      for (const auto& appointment : params.events.event) posted.push_back(appointment);
      return api::BulkAppointmentResult{true};
    };
    fake.ping_with_error = [this](const Context&, const Error& err) {
      // Kept before the scripted failure, so that a report that fails still counts as sent.
      pings.push_back(err.Text());
      if (pingFails) throw ErrUnreachable;
    };
    fake.associate_encounter_with_appointment = [this](const Context&, const Encounter&, const api::IDXref& ref) {
      // The prefix tells the two kinds of association apart in the one list that both callbacks
      // fill.
      associated.push_back("appointment " + ref.Value());
      if (associateError) throw *associateError;
    };
    fake.associate_encounter_with_patient = [this](const Context&, const Encounter&, const api::IDXref& ref) {
      associated.push_back("patient " + ref.Value());
      if (associateError) throw *associateError;
    };

    // The patient operations, over `stored` (platform id → patient).
    fake.update_patient = [this](const Context&, api::DecryptedPatient* patient) {
      // Journalled before the scripted error, so a failed attempt shows up in the journal while
      // `updated` holds the successful ones.
      if (journal) journal->push_back(name + " update");
      if (updateError) throw *updateError;
      // Changes the caller's record through the pointer. This is how something one account adds
      // can reach the account asked after it.
      patient->Merge(fill);
      updated.push_back(*patient);
    };
    fake.get_patient_by_any_identifier = [this](const Context&, const api::Identifier& id,
                                                const std::optional<std::string>& xref,
                                                const std::vector<api::PatientIdentifier>& identifiers) {
      if (id.String().empty() && xref.value_or("").empty() && identifiers.empty()) throw api::ErrPatientNotIdentified;
      // The look-up is logged and failed under one key: the id if there is one, else the xref,
      // else the value of the first identifier. An entry in `failing` must therefore name the
      // strongest key of the request; with id "10" and xref "PX1", only "10" makes it fail.
      const std::string key = !id.String().empty()         ? id.String()
                              : !xref.value_or("").empty() ? *xref
                                                           : identifiers[0].Value;
      lookups.push_back(key);
      if (failing.count(key)) throw ErrUnreachable;
      for (const auto& [storedID, p] : stored) {
        // Any one of id, xref or identifier is enough for a match. The xref is compared only when
        // it isn't empty, as otherwise a request with an empty xref could match a stored patient
        // whose xref is empty too.
        bool match = storedID == id.String() || (!xref.value_or("").empty() && p.Xref == xref);
        for (const auto& i : identifiers) {
          match = match ||
                  std::find(p.PatientIdentifiers.begin(), p.PatientIdentifiers.end(), i) != p.PatientIdentifiers.end();
        }
        // Returns just the api::Patient part of the record. The caller gets the remaining fields
        // through decrypt_patient, which finds the record again by its id.
        if (match) return static_cast<const api::Patient&>(p);
      }
      throw api::ErrPatientNotFound;
    };
    fake.decrypt_patient = [this](const Context&, const api::Patient& patient) {
      if (decryptError) throw *decryptError;
      // Looks up by the id inside the patient, so the map key in `stored` and the ID of the record
      // must agree; at() throws for an unknown id.
      return stored.at(patient.ID.String());
    };
    fake.create_patient = [this](const Context&, const api::DecryptedPatient& patient) {
      api::DecryptedPatient p = patient;
      // The id is derived from the account name, so account "a" creates "new-a". A second creation
      // in the same account would replace the first in `stored`, though `created` would keep both.
      p.ID = api::Identifier("new-" + name);
      stored[p.ID.String()] = p;
      created.push_back(p);
      return static_cast<const api::Patient&>(p);
    };
    fake.create_patient_invitation = [this](const Context&, const api::PatientInvitation& invitation) {
      invitations.push_back(invitation.PatientID.String());
      if (invitationError) throw *invitationError;
    };
    fake.post_merge_patient = [this](const Context&, const api::Identifier& practiceID,
                                     const api::MergePatientRequest& request) {
      EXPECT_EQ(practiceID.String(), practice);
      merges.push_back(request);
      // Checks the order of calls: the merged patient has to be encrypted before the merge that
      // carries it is posted.
      if (encrypted.empty()) ADD_FAILURE() << "merge posted without encrypting the merged patient";
    };
  }
  // The lambdas hold `this`, so a copy would carry callbacks that still write to the original
  // object.
  ScriptedAccount(const ScriptedAccount&) = delete;
  ScriptedAccount& operator=(const ScriptedAccount&) = delete;

  testing::FakePlatform fake;
  std::string name, practice;
  std::vector<std::string>* journal = nullptr;  // shared by the accounts of a test
  std::map<std::string, std::string> patients;  // identifier value → patient id
  std::map<std::string, api::DecryptedPatient> stored;
  std::set<std::string> failing;  // look-up keys (value, id or xref) that fail with ErrUnreachable
  std::optional<Error> updateError, decryptError, invitationError;
  api::DecryptedPatient fill;  // what this account's stored patient adds in an update
  std::vector<api::DecryptedPatient> updated, created, encrypted;
  std::vector<std::string> invitations;
  std::vector<api::MergePatientRequest> merges;
  std::vector<std::string> lookups;
  std::vector<api::BulkAppointment> posted;
  std::vector<std::string> pings;
  bool pingFails = false;
  std::vector<std::string> associated;
  std::optional<Error> associateError;
};

// Keeps the order of the resources, which the ElementsAre checks depend on.
std::vector<std::string> XrefsOf(const api::BulkAppointment& a) {
  std::vector<std::string> out;
  for (const auto& r : a.Resources) out.push_back(r.Xref);
  return out;
}

// The accounts share R3 but differ in their other resource and in their facility, so a test can
// tell routing to one owner from routing to both.
class AccountsTest : public ::testing::Test {
 protected:
  // Account "a" (practice "pa", facility "A") owns R1 and R3; account "b"
  // (practice "pb", no facility) owns R2 and R3.
  AccountsTest() {
    Add("a", "pa", "A", platform_a_, {"R1", "R3"});
    Add("b", "pb", "", platform_b_, {"R2", "R3"});
    // Setting the names after Add is fine, as the lambdas read them when they are called.
    platform_a_.name = "a";
    platform_a_.practice = "pa";
    platform_b_.name = "b";
    platform_b_.practice = "pb";
    // One journal for both accounts records the order across them, which separate lists could not
    // show.
    platform_a_.journal = platform_b_.journal = &journal_;
  }

  void Add(const std::string& name, const std::string& practice, const std::string& facility, ScriptedAccount& platform,
           const std::vector<std::string>& xrefs) {
    auto account = std::make_shared<AuthenticatedAccountAPI>();
    account->Name = name;
    account->practiceID = practice;
    account->Facility = hl7::parser::ParseFieldFromString(facility);
    // The fakes are members declared before set_, so they are destroyed after the accounts that
    // refer to them. Platform calls and encounter associations go to the same fake, and their
    // records lie side by side.
    account->platform = testing::Borrowed(platform.fake);
    account->EncounterAssociator = testing::Borrowed(platform.fake);
    set_.AddWithResourceXrefs({account, nullptr}, xrefs);
  }

  static api::BulkAppointment Appointment(const std::vector<std::string>& xrefs) {
    api::BulkAppointment a;
    a.Xref = "apt-1";
    // The resources carry nothing but their xref, the key by which the set finds the owning
    // accounts.
    for (const auto& x : xrefs) a.Resources.push_back(api::BulkResource{"", x, std::nullopt, std::nullopt});
    return a;
  }

  ScriptedAccount platform_a_, platform_b_;
  std::vector<std::string> journal_;
  Accounts set_;
  Context ctx_;
};

TEST_F(AccountsTest, AMessageReachesTheAccountsOfItsFacilityAndThoseWithout) {
  struct Case {
    const char* msh6;
    std::vector<std::string> names;
  };
  // An account without a facility takes messages from any facility, so b is in each row. The last
  // row shows that sharing the first component is not enough: "A^1.2.3^ISO" doesn't match the
  // facility "A".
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
    // `owned` maps an index in the narrowed set to the xrefs of that account, and its last entry
    // is b in each case. For "A" that index is 1, behind a with R1; for the other rows b stands
    // alone at index 0, and R1 has no owner left.
    EXPECT_EQ(narrowed.accounts()[groups.owned.rbegin()->first].AccountName(), "b");
    EXPECT_THAT(groups.owned.rbegin()->second, ElementsAre("R2"));
  }
}

TEST_F(AccountsTest, EachOwningAccountReceivesTheAppointmentWithItsOwnResourcesOnly) {
  testing::LogCapture logs;
  const api::BulkAppointment appointment = Appointment({"R1", "R2", "R3", "RX"});
  const api::BulkAppointment before = appointment;
  // R3 belongs to both accounts and goes to both, R1 and R2 go to one each, and RX has no owner.
  // The unknown xref is logged and doesn't hold back the rest.
  set_.PostBulkAppointmentWithPatient(ctx_, {"R1", "R2", "R3", "RX"}, appointment, std::nullopt);

  ASSERT_EQ(platform_a_.posted.size(), 1u);
  ASSERT_EQ(platform_b_.posted.size(), 1u);
  EXPECT_THAT(XrefsOf(platform_a_.posted[0]), ElementsAre("R1", "R3"));
  EXPECT_THAT(XrefsOf(platform_b_.posted[0]), ElementsAre("R2", "R3"));
  EXPECT_FALSE(platform_a_.posted[0].Attendant);
  // The resources are narrowed per account, and the caller's appointment must not change in the
  // process: if a's narrowing to R1 and R3 stuck, R2 would be lost for b.
  EXPECT_EQ(appointment, before);
  auto record = logs.Find("Not all resource xrefs could be mapped to an account");
  ASSERT_TRUE(record);
  EXPECT_EQ(testing::AttrText(*record, "unknownXrefs"), "[RX]");
}

TEST_F(AccountsTest, AnAppointmentWithOnlyUnownedResourcesIsLoggedAndNotPosted) {
  testing::LogCapture logs;
  // With no owner for any resource the call returns normally, so a caller learns of it from the
  // log alone.
  set_.PostBulkAppointmentWithPatient(ctx_, {"RX", "RY"}, Appointment({"RX", "RY"}), std::nullopt);
  EXPECT_THAT(platform_a_.posted, IsEmpty());
  EXPECT_THAT(platform_b_.posted, IsEmpty());
  EXPECT_TRUE(logs.Find("No resource xrefs could be mapped to an account"));
}

TEST_F(AccountsTest, APatientFoundInOneAccountKeepsTheCallersIdInTheOther) {
  testing::LogCapture logs;
  api::DecryptedPatient patient;
  patient.ID = "caller-id";
  patient.LastName = "Berg";
  patient.PatientIdentifiers = {{"sys", "i1"}, {"sys", "i2"}};
  // In a the first identifier is unknown and the second is found, so "found-in-a" replaces the
  // caller's id. In b both are unknown and "caller-id" stays, which also shows that the id found
  // in a doesn't leak into b's copy.
  platform_a_.patients = {{"i2", "found-in-a"}};

  set_.PostBulkAppointmentWithPatient(ctx_, {"R1", "R2"}, Appointment({"R1", "R2"}), patient);
  ASSERT_EQ(platform_a_.posted.size(), 1u);
  ASSERT_EQ(platform_b_.posted.size(), 1u);
  ASSERT_TRUE(platform_a_.posted[0].Attendant);
  EXPECT_EQ(platform_a_.posted[0].Attendant->ID.String(), "found-in-a");
  EXPECT_EQ(platform_a_.posted[0].Attendant->EncryptedData, "enc:Berg");
  ASSERT_TRUE(platform_b_.posted[0].Attendant);
  EXPECT_EQ(platform_b_.posted[0].Attendant->ID.String(), "caller-id");
  EXPECT_THAT(platform_a_.lookups, ElementsAre("i1", "i2"));
  EXPECT_THAT(platform_b_.lookups, ElementsAre("i1", "i2"));
}

// A look-up that fails for another reason than "not found" says nothing
// about the patient: posting would risk an appointment without its patient.
TEST_F(AccountsTest, ALookupFailureOtherThanNotFoundEndsTheUploadWithIt) {
  testing::LogCapture logs;
  api::DecryptedPatient patient;
  patient.PatientIdentifiers = {{"sys", "i1"}, {"sys", "i2"}};
  // The first identifier fails in both accounts, so the expected result holds whichever account is
  // asked first.
  platform_a_.failing = {"i1"};
  platform_b_.failing = {"i1"};
  const ErrorPtr err = testing::CatchError([&] {
    set_.PostBulkAppointmentWithPatient(ctx_, {"R1", "R2"}, Appointment({"R1", "R2"}), patient);
  });
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(*err, ErrUnreachable));
  EXPECT_THAT(platform_a_.posted, IsEmpty());
  EXPECT_THAT(platform_b_.posted, IsEmpty());
}

TEST_F(AccountsTest, EncounterAssociationSkipsNotFoundAndFailsOnAnythingElse) {
  Encounter encounter;
  encounter.EncounterID = "enc-1";
  // Without an encounter id nothing is asked.
  set_.AssociateEncounter(ctx_, Encounter{}, {{"a1", ""}}, std::nullopt);
  EXPECT_THAT(platform_a_.associated, IsEmpty());

  // "Not found" lets the search go on to the next reference and the next account. When nothing is
  // left, unknown appointments are an error, unlike an unknown patient further down.
  platform_a_.associateError = errors::Wrap(util::rest::ErrNotFound, "api");
  platform_b_.associateError = errors::Wrap(util::rest::ErrNotFound, "api");
  EXPECT_EQ(ErrorText([&] {
              set_.AssociateEncounter(ctx_, encounter, {{"a1", ""}, {"", "x2"}}, std::nullopt);
            }),
            "no appointment found in any configured account");
  // One IDXref carries an id and the other an xref, and both are tried in the given order.
  EXPECT_THAT(platform_a_.associated, ElementsAre("appointment a1", "appointment x2"));

  // A patient no account knows is only logged.
  testing::LogCapture logs;
  set_.AssociateEncounter(ctx_, encounter, {}, api::IDXref{"p1", ""});
  EXPECT_TRUE(logs.Find("Patient not found in any configured account, skipping encounter association"));

  // Found in b only: success.
  platform_b_.associateError.reset();
  set_.AssociateEncounter(ctx_, encounter, {{"a1", ""}}, std::nullopt);

  // b accepts associations again by now, yet the failure in a ends the call. An error other than
  // "not found" must not be hidden by another account's success.
  platform_a_.associateError = ErrUnreachable;
  EXPECT_EQ(ErrorText([&] {
              set_.AssociateEncounter(ctx_, encounter, {}, api::IDXref{"p1", ""});
            }),
            "platform unreachable");
}

TEST_F(AccountsTest, LookupsAndErrorReports) {
  EXPECT_EQ(set_.ByPracticeID("pb").AccountName(), "b");
  // An unknown practice id is an error, while an unknown name gives an empty result. Names are
  // compared with case, so "A" doesn't find "a".
  EXPECT_EQ(ErrorText([&] { set_.ByPracticeID("pz"); }), "no account for practice with id pz");
  EXPECT_EQ(set_.ByName("a")->AccountName(), "a");
  EXPECT_FALSE(set_.ByName("A"));
  EXPECT_EQ(set_.FirstAccount()->AccountName(), "a");
  EXPECT_FALSE(Accounts().FirstAccount());

  // A report that can't be delivered to a neither throws nor keeps b from getting it.
  platform_a_.pingFails = true;
  set_.SendErrorMessage(ctx_, Error("mllp: broken"));
  EXPECT_THAT(platform_a_.pings, ElementsAre("mllp: broken"));
  EXPECT_THAT(platform_b_.pings, ElementsAre("mllp: broken"));

  testing::RecordingLogger logger;
  set_.LogXrefMap(logger);
  // The lines name the practice id, not the account name, and R3 is listed under both of its
  // owners.
  EXPECT_THAT(logger.Lines(), ElementsAre("INFO Account: pa has following resource xrefs: R1, R3",
                                          "INFO Account: pb has following resource xrefs: R2, R3"));
}

// ---- Patient updates and invitations ----

TEST_F(AccountsTest, APatientUpdateGoesToEveryAccountInOrderAndStopsAtTheFirstFailure) {
  // Each account adds a field of its own, so the path of the record can be followed: a adds the
  // phone, b receives it and adds the city, and the caller's patient ends up with both.
  platform_a_.fill.Phone = filteredstring::NewSimpleAscii("+49 1");
  platform_b_.fill.City = "Bonn";
  api::DecryptedPatient patient;
  patient.LastName = "Berg";

  set_.PostBulkPatients(ctx_, patient);

  EXPECT_THAT(journal_, ElementsAre("a update", "b update"));
  ASSERT_EQ(platform_b_.updated.size(), 1u);
  // The later account receives the record as the earlier one left it.
  EXPECT_EQ(platform_b_.updated[0].Phone.String(), "+49 1");
  EXPECT_EQ(patient.City, "Bonn");

  // Cleared so that the journal shows the second call alone. The attempt in a is journalled before
  // it fails, so the missing "b update" proves that b was not asked.
  journal_.clear();
  platform_a_.updateError = ErrUnreachable;
  const ErrorPtr err = testing::CatchError([&] { set_.PostBulkPatients(ctx_, patient); });
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(*err, ErrUnreachable));
  EXPECT_THAT(journal_, ElementsAre("a update"));
}

TEST_F(AccountsTest, AnInvitationNeedsEmailAndMobileAndSkipsAccountsWithoutThePatient) {
  testing::LogCapture logs;
  // Each of these calls lacks one of the two contact values. Both return without an error and
  // leave one log record each, hence the two expected below.
  set_.CreatePatientInvitation(ctx_, api::PatientInvitation{api::Identifier("p1"), "", "jane@example.org", ""});
  set_.CreatePatientInvitation(ctx_, api::PatientInvitation{api::Identifier("p1"), "", "", "+49 1"});
  EXPECT_THAT(platform_a_.invitations, IsEmpty());
  EXPECT_THAT(platform_b_.invitations, IsEmpty());
  EXPECT_EQ(logs.Named("patient invitation email or mobile is empty").size(), 2u);

  const api::PatientInvitation invitation{api::Identifier("p1"), "", "jane@example.org", "+49 1"};
  // a answers "not found", so the search moves on and b receives the invitation too.
  platform_a_.invitationError = errors::Wrap(util::rest::ErrNotFound, "api");
  set_.CreatePatientInvitation(ctx_, invitation);
  EXPECT_THAT(platform_a_.invitations, ElementsAre("p1"));
  EXPECT_THAT(platform_b_.invitations, ElementsAre("p1"));

  // Any other failure stops the search and is thrown with context in front. b's list still holds
  // the single entry from the call before.
  platform_a_.invitationError = ErrUnreachable;
  EXPECT_EQ(ErrorText([&] { set_.CreatePatientInvitation(ctx_, invitation); }),
            "failed platform request to create a patient invitation: platform unreachable");
  EXPECT_THAT(platform_b_.invitations, ElementsAre("p1"));  // not asked again
}

// ---- Patient merges ----

// The target Jane and the duplicates as an A40 gives them: by platform id,
// by cross-reference, by identifier.
class MergeTest : public AccountsTest {
 protected:
  // The id given here must also be the key under which the record is put in `stored`, because
  // decryption finds the record by it.
  static api::DecryptedPatient Stored(const std::string& id, std::optional<std::string> xref,
                                      const std::string& lastName) {
    api::DecryptedPatient p;
    p.ID = api::Identifier(id);
    p.Xref = std::move(xref);
    p.LastName = lastName;
    return p;
  }
  static api::DecryptedPatient ByID(const std::string& id) {
    api::DecryptedPatient p;
    p.ID = api::Identifier(id);
    return p;
  }
  static api::DecryptedPatient ByXref(const std::string& xref) {
    api::DecryptedPatient p;
    p.Xref = xref;
    return p;
  }
  // Has a cross-reference but no platform id, which selects the merge in each account instead of
  // the search for the one that has the id.
  static api::DecryptedPatient Target() {
    api::DecryptedPatient p = ByXref("PX1");
    p.FirstName = "Jane";
    return p;
  }
};

TEST_F(MergeTest, ATargetWithPlatformIdIsMergedInTheFirstAccountThatHasIt) {
  testing::LogCapture logs;
  // Only b has the target. Account a knows a patient with the xref OLD as well, but without the
  // target it must be left alone.
  platform_b_.stored = {{"10", Stored("10", "PX1", "Doe")}, {"11", Stored("11", "OLD", "Doe-Old")}};
  // The phone exists only on the duplicate, so finding it in the encrypted record shows that the
  // duplicates' data fills gaps in the target.
  platform_b_.stored["11"].Phone = filteredstring::NewSimpleAscii("+49 2");
  platform_a_.stored = {{"11", Stored("11", "OLD", "Other")}};

  set_.PostMergePatient(ctx_, ByID("10"), {ByXref("OLD"), ByXref("GONE")});

  EXPECT_THAT(platform_a_.merges, IsEmpty());
  ASSERT_EQ(platform_b_.merges.size(), 1u);
  const api::MergePatientRequest& merge = platform_b_.merges[0];
  EXPECT_EQ(merge.TargetPatientId.String(), "10");
  // OLD resolves to id 11, while GONE is found nowhere and drops out without failing the merge.
  EXPECT_THAT(merge.DuplicateIds, ElementsAre("11"));
  // Both records have a last name, and the target's "Doe" wins over the duplicate's "Doe-Old".
  EXPECT_EQ(merge.MergedPatientData.Data, "enc:Doe");
  EXPECT_EQ(merge.MergedPatientData.Xref, "PX1");
  // The received target's values win over the found target's, and those
  // over the duplicates'.
  ASSERT_EQ(platform_b_.encrypted.size(), 1u);
  EXPECT_EQ(platform_b_.encrypted[0].Phone.String(), "+49 2");
  EXPECT_EQ(platform_b_.encrypted[0].ID.String(), "10");
  auto started = logs.Find("PostMergePatient: Starting merge of target patient with duplicates");
  ASSERT_TRUE(started);
  EXPECT_EQ(testing::AttrText(*started, "practiceId"), "pb");
  EXPECT_EQ(testing::AttrText(*started, "targetPatientId"), "10");
  EXPECT_EQ(testing::AttrText(*started, "duplicates"), "11");
}

// The search by platform id treats a failed look-up like a miss and goes on. This differs from a
// target without a platform id, where a failure such as an unreachable platform ends the merge.
TEST_F(MergeTest, ATargetIdNoAccountKnowsFailsTheMerge) {
  platform_a_.failing = {"10"};  // any look-up failure counts as not there
  platform_b_.stored = {{"11", Stored("11", "OLD", "Doe-Old")}};
  EXPECT_EQ(ErrorText([&] { set_.PostMergePatient(ctx_, ByID("10"), {ByXref("OLD")}); }),
            "target trelvo patient for merging not found in any configured account");
  EXPECT_THAT(platform_a_.merges, IsEmpty());
  EXPECT_THAT(platform_b_.merges, IsEmpty());
}

TEST_F(MergeTest, WithoutDuplicatesTheMergeIsStillPostedAndAnAbsentXrefIsEmpty) {
  testing::LogCapture logs;
  // The stored target has no xref at all, and the request has to carry an empty string in its
  // place.
  platform_a_.stored = {{"10", Stored("10", std::nullopt, "Doe")}};

  set_.PostMergePatient(ctx_, ByID("10"), {ByXref("GONE")});

  ASSERT_EQ(platform_a_.merges.size(), 1u);
  EXPECT_THAT(platform_a_.merges[0].DuplicateIds, IsEmpty());
  EXPECT_EQ(platform_a_.merges[0].MergedPatientData.Xref, "");
  auto none = logs.Find("PostMergePatient: No duplicate patients found when trying to merge to target");
  ASSERT_TRUE(none);
  EXPECT_EQ(testing::AttrText(*none, "practiceId"), "pa");
  EXPECT_EQ(testing::AttrText(*none, "targetPatientId"), "10");
}

TEST_F(MergeTest, ATargetWithoutPlatformIdIsMergedInEveryAccountAndCreatedWhereMissing) {
  // Account a starts empty, so the target is created there as "new-a" and OLD has nothing to
  // resolve to. In b the target is found as 20 and OLD as 21, so nothing is created and 21 is
  // merged into 20.
  platform_b_.stored = {{"20", Stored("20", "PX1", "Doe")}, {"21", Stored("21", "OLD", "Doe-Old")}};

  set_.PostMergePatient(ctx_, Target(), {ByXref("OLD")});

  ASSERT_EQ(platform_a_.created.size(), 1u);
  EXPECT_EQ(platform_a_.created[0].Xref, "PX1");
  EXPECT_THAT(platform_b_.created, IsEmpty());
  ASSERT_EQ(platform_a_.merges.size(), 1u);
  EXPECT_EQ(platform_a_.merges[0].TargetPatientId.String(), "new-a");
  EXPECT_THAT(platform_a_.merges[0].DuplicateIds, IsEmpty());
  ASSERT_EQ(platform_b_.merges.size(), 1u);
  EXPECT_EQ(platform_b_.merges[0].TargetPatientId.String(), "20");
  EXPECT_THAT(platform_b_.merges[0].DuplicateIds, ElementsAre("21"));
}

TEST_F(MergeTest, FailuresEndTheMerge) {
  struct Case {
    const char* name;
    api::DecryptedPatient target;
    // Scripts the account of one case. It runs on a fresh ScriptedAccount, so neither state nor
    // records carry over from the case before.
    std::function<void(ScriptedAccount& a)> setUp;
    std::string want;
  };
  const Case cases[] = {
      {"a target look-up failing otherwise than not found", Target(), [](ScriptedAccount& a) { a.failing = {"PX1"}; },
       "platform unreachable"},
      {"a duplicate look-up failing otherwise than not found", Target(),
       [](ScriptedAccount& a) {
         // The target has to be found first, or the merge would not fail at the duplicate as
         // intended.
         a.stored = {{"10", Stored("10", "PX1", "Doe")}};
         a.failing = {"OLD"};
       },
       "platform unreachable"},
      {"a target that does not decrypt", Target(),
       [](ScriptedAccount& a) {
         a.stored = {{"10", Stored("10", "PX1", "Doe")}};
         a.decryptError = ErrUnreachable;
       },
       "failed to decrypt patient 10 (practice pa): platform unreachable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedAccount a;
    a.name = "a";
    a.practice = "pa";
    c.setUp(a);
    auto account = std::make_shared<AuthenticatedAccountAPI>();
    account->practiceID = "pa";
    account->platform = testing::Borrowed(a.fake);
    Accounts set;
    // No resources are needed: merges go by patient, not by the owner of a resource.
    set.AddWithResourceXrefs({account, nullptr}, {});
    testing::LogCapture logs;

    const ErrorPtr err = testing::CatchError([&] { set.PostMergePatient(ctx_, c.target, {ByXref("OLD")}); });

    ASSERT_TRUE(err);
    EXPECT_EQ(err->Text(), c.want);
    // The text may have context in front, as in the decryption case, but the original error must
    // still be recognisable.
    EXPECT_TRUE(errors::Is(*err, ErrUnreachable));
    EXPECT_THAT(a.merges, IsEmpty());
    // A look-up that failed doesn't prove the patient is missing, so it must not lead to a new
    // record.
    EXPECT_THAT(a.created, IsEmpty());
  }
}

// An empty MRG-1 identifier names no patient; a duplicate that is the
// target would delete the target. Neither may stop the merge.
TEST_F(MergeTest, DuplicatesWithoutIdentificationOrEqualToTheTargetAreLeftOut) {
  testing::LogCapture logs;
  platform_a_.stored = {{"10", Stored("10", "PX1", "Doe")}, {"11", Stored("11", "OLD", "Doe-Old")}};

  // Of the four duplicates, the empty id identifies nobody and is skipped. PX1 resolves to patient
  // 10, which is the target, and so does the plain id 10. Just OLD, patient 11, remains, which
  // gives one skipped and two dropped records in the log.
  set_.PostMergePatient(ctx_, ByID("10"), {ByID(""), ByXref("PX1"), ByXref("OLD"), ByID("10")});

  ASSERT_EQ(platform_a_.merges.size(), 1u);
  EXPECT_THAT(platform_a_.merges[0].DuplicateIds, ElementsAre("11"));
  auto skipped = logs.Named("PostMergePatient: Duplicate patient without identification skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].level, util::logging::Level::Warn);
  EXPECT_EQ(testing::AttrText(skipped[0], "practiceId"), "pa");
  auto dropped = logs.Named("PostMergePatient: Duplicate patient is the target patient, not merged");
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[0].level, util::logging::Level::Warn);
}

}  // namespace accounts_test
}  // namespace varnel::trelvo::accounts
