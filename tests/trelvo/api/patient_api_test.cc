// The patient operations of a signed-in client against the platform double:
// the lookup chain counted in the double's request log, updates checked
// against the uploads as the double decrypted them with its own code, and
// patients whose attributes cannot be read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testing/errors.h"
#include "testing/log_capture.h"
#include "trelvo/api/api.h"
#include "trelvo/api/api_testing.h"
#include "trelvo/api/fixture.h"
#include "trelvo/api/patient.h"
#include "util/rest/client.h"

namespace varnel::trelvo::api {
namespace patient_api_test {

using testing::CatchError;
using ::testing::ElementsAre;
using testing::Failure;
using ::testing::IsEmpty;
using testing::TextOf;

// In a raw query the & would end the value after "77 7" and the = would start another parameter,
// so Jane is found by this identifier only when the client escapes it.
const PatientIdentifier kJaneIdentifier{"urn:oid:1.2.3", "77 7&x=1"};  // reserved characters in a query
const PatientIdentifier kJohnIdentifier{"urn:oid:9.9", "2"};

// The stored Jane holds, besides her modelled attributes, a key of another
// client whose number texts no reader may re-format.
const char* const kJaneExtra = R"({"b":1e2,"a":123456789012345678901234})";

// Jane (xref PX1) and John (no xref) under the writable key 101; Kate
// under the read-only key 102.
Json PatientsSeed() {
  // Given as text, not as a Json object, because parsing would lose the spelling of the numbers in
  // kJaneExtra: 1e2 would become a floating-point 100, and the 24-digit integer does not fit in 64
  // bits.
  Json jane = {{"ref", "jane"},
               {"xref", "PX1"},
               {"identifiers", {{{"system", kJaneIdentifier.System}, {"value", kJaneIdentifier.Value}}}},
               {"attributes_text",
                std::string(R"({"last_name": "Doe", "first_name": "Jane", "phone": "+49 30 123", "Extra": )") +
                    kJaneExtra + "}"},
               {"lsn", 5}};
  // Without a cross-reference John can be reached only by id or identifier. His lsn is one above
  // Jane's, which lets PatientUpdates ask for what came between them.
  Json john = {{"ref", "john"},
               {"identifiers", {{{"system", kJohnIdentifier.System}, {"value", kJohnIdentifier.Value}}}},
               {"attributes", {{"last_name", "Roe"}}},
               {"lsn", 6}};
  // With lsn 0 Kate stays out of the update feed even when it is asked from "0", so PatientUpdates
  // counts two patients and not three.
  Json kate = {
      {"ref", "kate"}, {"xref", "PK1"}, {"attributes", {{"last_name", "Poe"}}}, {"encryption", "AES2:102"}, {"lsn", 0}};
  return {{"practices", {{{"id", "4711"}, {"patients", {jane, john, kate}}}}}};
}

class PatientAPITest : public PlatformTest {
 protected:
  void SetUp() override {
    // The base fixture goes first because the seeding below already works through its platform.
    // SeedAndSignIn is kept apart from SetUp so that a test which resets the platform can repeat
    // it.
    PlatformTest::SetUp();
    SeedAndSignIn();
  }

  // The seeded patients and a client signed in afresh, with empty logs.
  void SeedAndSignIn() {
    // The seed's summary maps each ref to the id the platform gave that patient. Every call
    // replaces the map, so an id read before a re-seed must be read again through Id().
    refs_ = Platform().Seed(PatientsSeed())["practices"]["4711"]["refs"]["patients"];
    in_ = SignIn();
    // Cleared after the sign-in, whose own requests would otherwise be counted. UpdateOfNoPatient
    // relies on this when it expects the whole request log to be empty.
    Platform().ClearRequests();
    Platform().ClearUploads();
  }

  // The reference goes through in_, which SeedAndSignIn replaces, so call this afresh after each
  // sign-in and do not keep the result.
  AuthenticatedTrelvoAPI& API() { return *in_.api; }
  // Throws for a ref the seed did not name. LookupChain therefore asks refs_.contains() first for
  // ids that may be literal.
  std::string Id(const std::string& ref) { return refs_.at(ref).get<std::string>(); }

  // The patient requests the double saw, each named by its lookup ("id",
  // "xref", "identifier") or "upload".
  std::vector<std::string> PatientRequests() {
    std::vector<std::string> out;
    // Requests come back in the order they were logged, which makes the result comparable to an
    // expected chain element by element.
    for (const auto& r : Platform().Requests({.path = "/patients/"})) {
      if (r.path.find("/by_xref/") != std::string::npos) {
        out.push_back("xref");
      } else if (r.path.find("/by_identifier.json") != std::string::npos) {
        out.push_back("identifier");
      } else if (r.path.ends_with("/bulk.json")) {
        out.push_back("upload");
      } else {
        // Whatever matched none of the forms above counts as a lookup by id. The feed's
        // updated_after.json would land here too, so this helper suits only tests that make
        // lookups and bulk uploads.
        out.push_back("id");
      }
    }
    return out;
  }

  // The one patient of the one bulk upload, as the double decrypted it.
  Json OnlyUploadedPatient() {
    auto uploads = Platform().Uploads("patients");
    // EXPECT and not ASSERT, since a fatal assertion returns without a value and does not compile
    // in a function that returns Json.
    EXPECT_EQ(uploads.size(), 1u);
    // Keeps uploads[0] from being read when there is none. The caller then gets a null Json, and
    // the test has already been marked as failed.
    if (uploads.size() != 1) return nullptr;
    // Holds for UpdatePatient and CreatePatient, which ask for the stored patient in return. A
    // bulk upload posted with false has to read the uploads itself, as
    // PostBulkPatientGivesTheWholeAnswer does.
    EXPECT_EQ(uploads[0]["return_data"], true);
    EXPECT_EQ(uploads[0]["patients"].size(), 1u);
    return uploads[0]["patients"][0];
  }

  Json refs_;
  SignedIn in_;
};

// ---- Lookups ----

TEST_F(PatientAPITest, LookupChain) {
  // Each row sets exactly one of want_ref and want_error. The expected requests are listed in
  // order, so a row fixes which lookups ran and also where the chain ended.
  struct Case {
    const char* name;
    std::string id;  // a ref of the seed, or an id as it is
    std::optional<std::string> xref;
    std::vector<PatientIdentifier> identifiers;
    std::vector<Failure> failures;
    const char* want_ref;     // the patient found, or nullptr for an error
    const Error* want_error;  // its identity
    std::vector<std::string> want_requests;
  };
  // An unknown patient and a failed request are different things here. With id 999999 and PX1, the
  // double's own answer lets the chain go on to {"id", "xref"} and find Jane, while an injected
  // 404 for the same id ends it after {"id"} with ErrNotFound. An empty id or an empty
  // cross-reference costs no request at all.
  const std::vector<Case> cases = {
      {"only identifiers, the second found",
       "",
       std::nullopt,
       {{"urn:oid:1.2.3", "none"}, kJohnIdentifier},
       {},
       "john",
       nullptr,
       {"identifier", "identifier"}},
      {"identifier with reserved characters", "", std::nullopt, {kJaneIdentifier}, {}, "jane", nullptr, {"identifier"}},
      {"unknown id passes on to the cross-reference",
       "999999",
       "PX1",
       {kJohnIdentifier},
       {},
       "jane",
       nullptr,
       {"id", "xref"}},
      {"id first, even when the cross-reference names another", "john", "PX1", {}, {}, "john", nullptr, {"id"}},
      {"empty cross-reference is not looked up", "", "", {kJohnIdentifier}, {}, "john", nullptr, {"identifier"}},
      {"404 for the id stops the chain",
       "999999",
       "PX1",
       {kJaneIdentifier},
       {Failure::Status("GET", "/patients/999999\\.json$", 404)},
       nullptr,
       &util::rest::ErrNotFound,
       {"id"}},
      {"403 for the cross-reference stops the chain",
       "",
       "PX1",
       {kJohnIdentifier},
       {Failure::Status("GET", "/by_xref/", 403)},
       nullptr,
       &util::rest::ErrForbidden,
       {"xref"}},
      {"none found",
       "999999",
       "PX9",
       {{"urn:oid:1.2.3", "none"}},
       {},
       nullptr,
       &ErrPatientNotFound,
       {"id", "xref", "identifier"}},
      {"nothing to identify by", "", "", {}, {}, nullptr, &ErrPatientNotIdentified, {}},
      {"nothing at all", "", std::nullopt, {}, {}, nullptr, &ErrPatientNotIdentified, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both logs and failures are reset for each row; a 404 meant for one row must not stop the
    // chain of the next, and the requests are counted per row.
    Platform().ClearRequests();
    Platform().ClearFailures();
    for (const auto& f : c.failures) Platform().AddFailure(f);
    // "john" becomes the id the platform gave him, while "999999" and "" are no refs and are
    // passed on as they are.
    const Identifier id(refs_.contains(c.id) ? Id(c.id) : c.id);

    // Held outside the lambda so that the patient outlives the call. It stays empty when the
    // lookup throws, and is read only after the error has been ruled out.
    std::optional<Patient> found;
    ErrorPtr err = CatchError([&] { found = API().GetPatientByAnyIdentifier(ctx_, id, c.xref, c.identifiers); });

    if (c.want_ref != nullptr) {
      // The streamed text is evaluated only when the assertion fails, so err is not dereferenced
      // while it is null. A failure here leaves the whole test, and later rows do not run.
      ASSERT_EQ(err, nullptr) << err->Text();
      EXPECT_EQ(found->ID.String(), Id(c.want_ref));
    } else {
      // Must be fatal, because the next line dereferences err.
      ASSERT_NE(err, nullptr);
      EXPECT_TRUE(errors::Is(*err, *c.want_error)) << err->Text();
    }
    EXPECT_EQ(PatientRequests(), c.want_requests);
  }
}

TEST_F(PatientAPITest, PatientErrorsAreThemselvesNotWrapped) {
  ErrorPtr notFound = CatchError([&] { API().GetPatientByXref(ctx_, "PX9"); });
  ErrorPtr notIdentified = CatchError([&] { API().GetPatientByAnyIdentifier(ctx_, Identifier(), std::nullopt, {}); });
  ASSERT_NE(notFound, nullptr);
  ASSERT_NE(notIdentified, nullptr);
  // Callers may compare these errors directly, so the check is stricter than the errors::Is of
  // LookupChain, and the text must carry no added prefix.
  EXPECT_TRUE(errors::IsExactly(*notFound, ErrPatientNotFound));
  EXPECT_EQ(notFound->Text(), "patient not found");
  EXPECT_TRUE(errors::IsExactly(*notIdentified, ErrPatientNotIdentified));
}

TEST_F(PatientAPITest, SingleLookupsReadThePatient) {
  const Patient byId = API().GetPatient(ctx_, Identifier(Id("jane")));
  const Patient byXref = API().GetPatientByXref(ctx_, "PX1");
  const Patient byIdentifier = API().GetPatientByIdentifier(ctx_, kJaneIdentifier);

  // Whole patients are compared, so the field checks on byId below hold for the other two lookups
  // as well.
  EXPECT_EQ(byId, byXref);
  EXPECT_EQ(byId, byIdentifier);
  EXPECT_EQ(byId.Xref, "PX1");
  EXPECT_THAT(byId.PatientIdentifiers, ElementsAre(kJaneIdentifier));
  const DecryptedPatient d = byId.Decrypt(ctx_, API());
  EXPECT_EQ(d.LastName, "Doe");
  // Compared as text: 1e2 must not come back as 100, nor the 24-digit number rounded. Only the key
  // without a modelled field appears here; the phone has its own.
  EXPECT_EQ(d.OtherFields, (OtherDecryptedFields{{"Extra", kJaneExtra}}));
}

// ---- Updates ----

DecryptedPatient Jane() {
  // Deliberately lacks the stored phone and Extra, so any upload that contains them shows that the
  // stored attributes were merged in. No ID is set, which makes the update find her by PX1.
  DecryptedPatient p;
  p.Xref = "PX1";
  p.LastName = "Doe";
  p.FirstName = "Jane";
  p.PatientIdentifiers = {kJaneIdentifier};
  return p;
}

TEST_F(PatientAPITest, UpdatePatient) {
  struct Case {
    const char* name;
    std::function<DecryptedPatient(const std::string& janeID)> incoming;
    // What the double decrypted from the one upload ("" for no upload),
    // and the id it was sent with.
    std::string want_text;
    std::string want_sent_id;
  };
  // The text is compared byte for byte, so the key order matters. Merged texts are expected sorted
  // by byte value, with the capital E of Extra before the lower-case keys, unlike the text of the
  // unknown patient in the last row.
  const std::string janeAll =
      std::string(R"({"Extra":)") + kJaneExtra +
      R"(,"email":"jane@example.org","first_name":"Jane","last_name":"Doe","phone":"+49 30 123"})";
  // An upload is expected only when a modelled attribute or the cross-reference changes, or when
  // the platform lacks the patient. Identifiers, the SMS flag and other fields do not cause one by
  // themselves, and a phone missing from the incoming patient is not taken as its removal.
  const std::vector<Case> cases = {
      {"same attributes without the phone: nothing sent", [](const std::string&) { return Jane(); }, "", ""},
      {"only the identifiers differ: nothing sent",
       [](const std::string&) {
         DecryptedPatient p = Jane();
         p.PatientIdentifiers.push_back({"urn:oid:5.5", "5"});
         return p;
       },
       "", ""},
      {"flags and other fields alone: nothing sent",
       [](const std::string&) {
         DecryptedPatient p = Jane();
         p.AcceptsSMS = true;
         p.OtherFields = {{"Other", "1"}};
         return p;
       },
       "", ""},
      {"a new e-mail address: the incoming attributes and the stored ones it lacks",
       [](const std::string&) {
         DecryptedPatient p = Jane();
         p.Email = "jane@example.org";
         return p;
       },
       janeAll, ""},
      {"found by id with a new cross-reference: sent with the given id",
       [](const std::string& janeID) {
         DecryptedPatient p;
         p.ID = Identifier(janeID);
         // PX2 belongs to nobody; the lookup by id comes first and finds Jane, so the changed
         // cross-reference alone triggers the upload.
         p.Xref = "PX2";
         return p;
       },
       std::string(R"({"Extra":)") + kJaneExtra + R"(,"first_name":"Jane","last_name":"Doe","phone":"+49 30 123"})",
       "jane"},
      {"a patient the platform does not have: sent unchanged",
       [](const std::string&) {
         DecryptedPatient p;
         p.Xref = "PX9";
         p.FirstName = "Rita";
         p.LastName = "Roe";
         p.Phone = filteredstring::NewSimpleAscii("+1 555");
         return p;
       },
       R"({"last_name":"Roe","first_name":"Rita","phone":"+1 555"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row needs the original Jane. If the e-mail address uploaded by one row were still
    // stored, it would turn up in the text of the next, which expects none.
    Platform().Reset(BasicSeed());
    SeedAndSignIn();
    // Built only now because Jane's id is known after the seeding above.
    DecryptedPatient p = c.incoming(Id("jane"));

    ErrorPtr err = CatchError([&] { API().UpdatePatient(ctx_, &p); });

    ASSERT_EQ(err, nullptr) << err->Text();
    const std::vector<std::string> requests = PatientRequests();
    if (c.want_text.empty()) {
      EXPECT_THAT(Platform().Uploads("patients"), IsEmpty());
      EXPECT_EQ(std::count(requests.begin(), requests.end(), "upload"), 0);
      continue;
    }
    // The lookup precedes the upload, and nothing may follow it.
    EXPECT_EQ(requests.back(), "upload");
    Json up = OnlyUploadedPatient();
    EXPECT_EQ(up["attributes_text"], c.want_text);
    // Key 101 is the writable one; encrypting with 102 would produce a patient this client may
    // read but not write.
    EXPECT_EQ(up["encryption"]["key_id"], "101");
    EXPECT_EQ(up["encryption"]["write_allowed"], true);
    if (c.want_sent_id.empty()) {
      // Without an id given by the caller none is sent, even though the lookup found a stored
      // patient that has one.
      EXPECT_FALSE(up["sent"].contains("id"));
    } else {
      EXPECT_EQ(up["sent"]["id"], Id(c.want_sent_id));
    }
  }
}

TEST_F(PatientAPITest, UpdateLeavesTheCallerWithTheMergedPatient) {
  DecryptedPatient p = Jane();
  p.PatientIdentifiers.clear();
  // An empty attribute counts as missing and is filled from the stored patient. After the merge
  // nothing differs from what is stored, which is why no upload follows.
  p.FirstName = "";

  API().UpdatePatient(ctx_, &p);

  EXPECT_EQ(p.FirstName, "Jane");
  EXPECT_EQ(p.Phone.String(), "+49 30 123");
  EXPECT_EQ(p.OtherFields, (OtherDecryptedFields{{"Extra", kJaneExtra}}));
  EXPECT_TRUE(p.PatientIdentifiers.empty());  // identifiers are not merged
  EXPECT_THAT(Platform().Uploads("patients"), IsEmpty());
}

// An upload the platform answers with "success": false is no request
// failure, but it must not pass unnoticed; an answer that leaves the
// success out says nothing either way.
TEST_F(PatientAPITest, UploadAnsweredWithoutSuccessIsAWarning) {
  struct Case {
    const char* answer;
    bool warned;
  };
  const Case cases[] = {{R"({"success": false})", true}, {R"({"success": true})", false}, {"{}", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // Replaces the double's answer to the upload, so the client sees exactly this body.
    Platform().AddFailure(Failure::Answer("POST", "/patients/bulk\\.json$", Json::parse(c.answer)));
    DecryptedPatient p = Jane();
    // A real change is needed, since an unchanged Jane would send no upload and there would be no
    // answer to warn about.
    p.Email = "jane@example.org";
    // Lives for one row only, so a warning from an earlier row is not counted again.
    testing::LogCapture logs;

    // Called without CatchError on purpose: an exception here would fail the test, which is how
    // "no request failure" is checked.
    API().UpdatePatient(ctx_, &p);

    auto warnings = logs.Named("patient upload answered without success");
    ASSERT_EQ(warnings.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_EQ(warnings[0].level, util::logging::Level::Warn);
      EXPECT_EQ(testing::AttrText(warnings[0], "practiceId"), "4711");
    }
  }
}

TEST_F(PatientAPITest, UpdateOfNoPatient) {
  DecryptedPatient nobody;
  ErrorPtr absent = CatchError([&] { API().UpdatePatient(ctx_, nullptr); });
  ErrorPtr empty = CatchError([&] { API().UpdatePatient(ctx_, &nobody); });

  ASSERT_NE(absent, nullptr);
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(errors::IsExactly(*absent, ErrPatientNotIdentified));
  EXPECT_TRUE(errors::IsExactly(*empty, ErrPatientNotIdentified));
  // Both cases are refused before anything is sent, the lookup included.
  EXPECT_THAT(Platform().Requests(), IsEmpty());
  // The pointer form of EncryptPatient reports a missing patient with an empty optional instead of
  // throwing.
  EXPECT_EQ(API().EncryptPatient(nullptr), std::nullopt);
}

TEST_F(PatientAPITest, FailedLookupEndsTheUpdate) {
  // A 404 must not be read as "the platform does not have her". That reading would upload Jane as
  // a new patient, as happens for the unknown PX9 in UpdatePatient.
  Platform().AddFailure(Failure::Status("GET", "/by_xref/", 404));
  DecryptedPatient p = Jane();
  p.Email = "jane@example.org";

  ErrorPtr err = CatchError([&] { API().UpdatePatient(ctx_, &p); });

  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(errors::Is(*err, util::rest::ErrNotFound)) << err->Text();
  EXPECT_EQ(PatientRequests(), std::vector<std::string>{"xref"});
}

TEST_F(PatientAPITest, AccountWithOnlyReadOnlyKeysCannotUpload) {
  // Bob holds only key 102, under which Kate is encrypted, so he can read her but has no key to
  // write with.
  Platform().Seed(Json::parse(R"({"accounts": [{"user": "Bob", "password": "pw", "practice": "4711",
                                                "user_key": "rsa02", "keys": ["102"]}]})"));
  SignedIn bob = SignIn("Bob", "pw");
  // Bob's sign-in is dropped from the log so that the check for POST requests below sees only what
  // the updates sent.
  Platform().ClearRequests();
  DecryptedPatient changed;
  changed.Xref = "PK1";
  changed.Email = "kate@example.org";
  DecryptedPatient unknown;
  unknown.Xref = "PK9";
  unknown.LastName = "New";

  // One patient is stored and changed, the other unknown and to be created. Both paths must fail
  // for lack of a writable key.
  for (DecryptedPatient* p : {&changed, &unknown}) {
    ErrorPtr err = CatchError([&] { bob.api->UpdatePatient(ctx_, p); });
    EXPECT_EQ(TextOf(err), "can't get symmetric encryption key to encrypt the patient");
  }
  // The merge into the caller's patient happens before the encryption, so the caller keeps the
  // merged values although the update threw.
  EXPECT_EQ(changed.LastName, "Poe");  // the stored patient was read and merged
  EXPECT_THAT(Platform().Requests({.method = "POST"}), IsEmpty());
}

// ---- Patients whose attributes cannot be read ----

constexpr const char* kMarker = "MRK-5c1d9e";

TEST_F(PatientAPITest, UnreadablePatientEndsTheUpdateUnlessDeleted) {
  // The last name is readable and only the zip has a wrong type, which leaves something to recover
  // in the deleted patient below.
  const std::string text = std::string(R"({"last_name": ")") + kMarker + R"(", "zip": true})";
  Json summary = Platform().Seed(
      {{"practices",
        {{{"id", "4711"},
          {"patients",
           {{{"ref", "broken"}, {"xref", "PB1"}, {"attributes_text", text}},
            {{"ref", "gone"}, {"xref", "PG1"}, {"attributes_text", text}, {"deleted_at", "now-1h"}}}}}}}});
  const std::string goneID = summary["practices"]["4711"]["refs"]["patients"]["gone"].get<std::string>();
  Platform().ClearRequests();

  DecryptedPatient broken;
  broken.Xref = "PB1";
  broken.LastName = "Doe";
  ErrorPtr err = CatchError([&] { API().UpdatePatient(ctx_, &broken); });
  EXPECT_EQ(TextOf(err), "api/patient: error parsing JSON");
  EXPECT_THAT(Platform().Uploads("patients"), IsEmpty());

  // A deleted patient is read with what could be read and updated by id.
  DecryptedPatient gone;
  gone.ID = Identifier(goneID);
  // Differs from the recovered last name, so the update has something to send. The unreadable zip
  // is dropped, and the uploaded text holds the last name alone.
  gone.LastName = "Doe";
  err = CatchError([&] { API().UpdatePatient(ctx_, &gone); });
  ASSERT_EQ(err, nullptr) << err->Text();
  Json up = OnlyUploadedPatient();
  EXPECT_EQ(up["sent"]["id"], goneID);
  EXPECT_EQ(up["attributes_text"], R"({"last_name":"Doe"})");
}

TEST_F(PatientAPITest, DecryptedDataOfAnUnreadablePatientNeverInErrorsOrLogs) {
  const std::string m = kMarker;
  const std::vector<std::string> texts = {
      R"({"last_name": ")" + m + R"(", "zip": true, ")" + m + R"(": 1})",  // a wrong type
      R"({"last_name": ")" + m + R"(", "zip": 1.5})",                      // a fraction
      R"({"last_name": ")" + m + R"(\q"})",                                // a bad escape
      R"({"last_name": ")" + m,                                            // cut off
      R"([")" + m + R"("])",                                               // not an object
      R"({")" + m + R"(" ")" + m + R"("})",                                // no colon
  };
  Json patients = Json::array();
  // Each text gets its own patient, PM0 to PM5, so the loop below can reach it by index.
  for (size_t i = 0; i < texts.size(); ++i) {
    patients.push_back({{"xref", "PM" + std::to_string(i)}, {"attributes_text", texts[i]}});
  }
  Platform().Seed({{"practices", {{{"id", "4711"}, {"patients", patients}}}}});
  // Opened before the first update, so that the one check after the loop covers the log output of
  // every text.
  testing::LogCapture logs;

  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    DecryptedPatient p;
    p.Xref = "PM" + std::to_string(i);
    p.LastName = "Doe";
    ErrorPtr err = CatchError([&] { API().UpdatePatient(ctx_, &p); });
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Text(), "api/patient: error parsing JSON");
    // The outer text is fixed, but a wrapped cause could still quote its input, so each error in
    // the chain is searched.
    for (const std::string& t : apitest::ChainTexts(*err)) EXPECT_EQ(t.find(m), std::string::npos) << t;
    // The same patient read on its own.
    Patient stored = API().GetPatientByXref(ctx_, p.Xref.value());
    err = CatchError([&] { stored.Decrypt(ctx_, API()); });
    ASSERT_NE(err, nullptr);
    for (const std::string& t : apitest::ChainTexts(*err)) EXPECT_EQ(t.find(m), std::string::npos) << t;
  }
  EXPECT_EQ(logs.AllText().find(m), std::string::npos) << logs.AllText();
  EXPECT_THAT(Platform().Uploads("patients"), IsEmpty());
}

// ---- Creation, bulk upload, invitations, merges, the feed ----

TEST_F(PatientAPITest, CreatePatient) {
  DecryptedPatient p;
  p.Xref = "PN1";
  p.LastName = "New";
  p.InsuranceCompany = "0042";
  p.PatientIdentifiers = {{"urn:oid:7", "70"}};

  const Patient created = API().CreatePatient(ctx_, p);

  EXPECT_FALSE(created.ID.String().empty());
  EXPECT_EQ(created.Xref, "PN1");
  EXPECT_THAT(created.PatientIdentifiers, ElementsAre(PatientIdentifier{"urn:oid:7", "70"}));
  Json up = OnlyUploadedPatient();
  EXPECT_EQ(up["action"], "created");
  // The insurance company is text in the patient but a number in the upload, so "0042" loses its
  // leading zeros and becomes 42.
  EXPECT_EQ(up["attributes_text"], R"({"last_name":"New","insurance_company":42})");
  // The returned patient is still encrypted, and decrypting it shows that it came back readable to
  // the client that created it.
  EXPECT_EQ(created.Decrypt(ctx_, API()).LastName, "New");
}

TEST_F(PatientAPITest, CreatePatientAnsweredWithNoPatients) {
  // The request counts as a success, yet CreatePatient has no patient to return and must throw
  // instead of giving back an empty one.
  Platform().AddFailure(
      Failure::Answer("POST", "/patients/bulk\\.json$", Json::parse(R"({"success": true, "data": []})")));
  DecryptedPatient p;
  p.LastName = "New";

  EXPECT_EQ(testing::ErrorText([&] { API().CreatePatient(ctx_, p); }), "no patients created");
}

TEST_F(PatientAPITest, PostBulkPatientGivesTheWholeAnswer) {
  DecryptedPatient a;
  a.Xref = "PX1";
  a.LastName = "Doe";
  DecryptedPatient b;
  b.LastName = "Other";
  // The false asks for no patients in return. The first entry carries Jane's PX1 and is matched to
  // her by the double, while the second has no cross-reference and is created.
  BulkPatient bulk{{API().EncryptPatient(a), API().EncryptPatient(b)}, false};

  const BulkPatientsResult result = API().PostBulkPatient(ctx_, bulk);

  EXPECT_TRUE(result.Success);
  EXPECT_THAT(result.Data, IsEmpty());  // return_data false
  auto uploads = Platform().Uploads("patients");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["return_data"], false);
  ASSERT_EQ(uploads[0]["patients"].size(), 2u);
  EXPECT_EQ(uploads[0]["patients"][0]["id"], Id("jane"));
  EXPECT_EQ(uploads[0]["patients"][1]["action"], "created");
}

TEST_F(PatientAPITest, PatientInvitation) {
  API().CreatePatientInvitation(ctx_, PatientInvitation{Identifier(Id("jane")), "", "jane@example.org", ""});
  ErrorPtr err = CatchError([&] {
    // An invitation for an unknown patient ends in the REST client's ErrNotFound, not in the
    // ErrPatientNotFound of the lookups, and leaves no second upload.
    API().CreatePatientInvitation(ctx_, PatientInvitation{Identifier(), "PX9", "x@example.org", ""});
  });

  auto uploads = Platform().Uploads("patient_invitation");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["patient"], Id("jane"));
  // The body is compared as a whole, so the fields left empty above must be absent and not sent as
  // "".
  EXPECT_EQ(uploads[0]["body"], Json::parse(R"({"patient_invitation": {"patient_id": ")" + Id("jane") +
                                            R"(", "email": "jane@example.org"}})"));
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(errors::Is(*err, util::rest::ErrNotFound)) << err->Text();
}

TEST_F(PatientAPITest, PostMergePatient) {
  DecryptedPatient merged = API().GetPatient(ctx_, Identifier(Id("jane"))).Decrypt(ctx_, API());
  const DecryptedPatient john = API().GetPatient(ctx_, Identifier(Id("john"))).Decrypt(ctx_, API());
  // Jane is the target, so her last name "Doe" wins over John's "Roe" in the merged attributes
  // checked below.
  merged.MergeDuplicatePatientsToTarget(DecryptedPatient{}, {john});
  MergePatientRequest request{
      Identifier(Id("jane")), {Id("john")}, {API().EncryptPatient(merged).EncryptedData, "PX1"}};

  API().PostMergePatient(ctx_, in_.practice_id, request);

  auto uploads = Platform().Uploads("patient_merge");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["target"], Id("jane"));
  EXPECT_EQ(uploads[0]["duplicates"], Json::array({Id("john")}));
  EXPECT_EQ(uploads[0]["merged"]["attributes"]["last_name"], "Doe");
  // The two reads above are GET requests, so the merge itself must be the only POST.
  EXPECT_EQ(Lines({.method = "POST"}), std::vector<std::string>{"POST /api/hl7/v1/4711/patient_merge"});
}

TEST_F(PatientAPITest, PatientUpdates) {
  // The bound is exclusive: "0" gives Jane (5) and John (6), "5" gives John alone, and "6" gives
  // nothing.
  const std::vector<Patient> all = API().PatientUpdates(ctx_, "0");
  const std::vector<Patient> after = API().PatientUpdates(ctx_, "5");
  const std::vector<Patient> none = API().PatientUpdates(ctx_, "6");

  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].ID.String(), Id("jane"));
  EXPECT_EQ(all[0].Lsn, 5);
  EXPECT_EQ(all[1].ID.String(), Id("john"));
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].ID.String(), Id("john"));
  EXPECT_THAT(none, IsEmpty());
  auto requests = Platform().Requests({.path = "/updated_after\\.json$"});
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].path, "/api/hl7/v1/4711/patients/updated_after.json");
  EXPECT_EQ(requests[1].raw_query, "lsn=5");
}

}  // namespace patient_api_test
}  // namespace varnel::trelvo::api
