/*
 * Tests the appointment webhooks against in-memory accounts that write each call into one shared
 * log, so a test can compare the exact sequence of platform calls, post bodies included. A create
 * is routed by appointment type. An update or cancel instead asks the accounts in order until one
 * of them holds the appointment. The patient look-up, when there is a patient to look up, and its
 * decryption come before the post, so a failure there leaves the log without a post. The tests
 * change the accounts' maps and error fields and then read both the log and the error caught.
 */
#include "imedone/callbacks/callbacks.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testing/errors.h"
#include "testing/fake_platform.h"
#include "trelvo/api/api.h"
#include "util/errors.h"
#include "util/json/json.h"
#include "util/rest/client.h"

namespace varnel::imedone::callbacks {
namespace callbacks_test {

namespace tapi = trelvo::api;
using api::webhooks::CancelAppointmentWebhookRequest;
using api::webhooks::CreateAppointmentWebhookRequest;
using api::webhooks::UpdateAppointmentWebhookRequest;
using util::json::Json;
using varnel::testing::CatchError;
using varnel::testing::TextOf;

// A sentinel, so the tests can check with errors::Is that this very error arrives, not just one
// with the same text.
const Error ErrUnreachable{errors::kSentinel, "platform unreachable"};

// One account's platform: patients by cross-reference, appointments by
// cross-reference (with their attendant's cross-reference), every call
// written to a log shared by all accounts, so the order across accounts
// shows.
class RecordingAPI final : public varnel::testing::FakePlatform {
 public:
  // The handlers capture this and log_ is held by reference, so the object must stay where it was
  // built and the log must outlive it. Each handler logs before it can throw, which is why failed
  // calls appear in the expected logs too.
  RecordingAPI(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {
    get_patient_by_xref = [this](const util::Context&, std::string_view view) {
      const std::string xref(view);
      log_.push_back(name_ + " patient " + xref);
      // Throws the bare sentinel; the text "GetPatient failed for patient ..." that the tests
      // expect is added by the callbacks.
      if (!patients.count(xref)) throw tapi::ErrPatientNotFound;
      tapi::Patient p;
      p.Xref = xref;
      // A placeholder: the decrypt handler below goes by the cross-reference alone and never reads
      // it.
      p.EncryptedData = "sealed";
      return p;
    };
    decrypt_patient = [this](const util::Context&, const tapi::Patient& patient) {
      log_.push_back(name_ + " decrypt " + *patient.Xref);
      if (undecryptable.count(*patient.Xref)) throw Error("no key for the patient");
      // at() throws for a patient missing from the map, so a test that marks a patient
      // undecryptable must also add it to patients, or the look-up before this call already fails.
      return patients.at(*patient.Xref);
    };
    get_appointment_by_xref = [this](const util::Context&, const std::string& xref) {
      log_.push_back(name_ + " appointment " + xref);
      // Takes precedence over the map, so an account can fail even for an appointment it holds.
      if (lookupError) throw *lookupError;
      auto it = appointments.find(xref);
      // Wraps ErrNotFound, the one failure after which the search moves on to the next account;
      // any lookupError set by the tests ends it.
      if (it == appointments.end()) throw errors::Wrap(util::rest::ErrNotFound, "GET by_xref.json");
      return it->second;
    };
    post_bulk_appointment = [this](const util::Context&, const tapi::BulkAppointmentParams& params) {
      // The body is logged as text, so the expected strings depend on the order of the JSON keys
      // as well as on their values.
      log_.push_back(name_ + " post " + Json(params).dump());
      if (postError) throw *postError;
      return tapi::BulkAppointmentResult{true};
    };
  }

  std::map<std::string, tapi::DecryptedPatient> patients;  // cross-reference → patient
  // Cross-references that are found by the look-up but fail in decryption, so the two steps can be
  // made to fail separately.
  std::set<std::string> undecryptable;
  std::map<std::string, std::string> appointments;  // cross-reference → attendant's cross-reference
  // When set, each appointment look-up on this account throws it until it is reset.
  std::optional<Error> lookupError;
  // When set, a post is still logged and then throws, so the log proves that it was attempted.
  std::optional<Error> postError;

 private:
  std::string name_;
  std::vector<std::string>& log_;
};

tapi::DecryptedPatient Jane() {
  tapi::DecryptedPatient p;
  p.FirstName = "Jane";
  p.LastName = "Doe";
  p.Email = "jane@example.org";
  p.City = "Bern";  // not part of the notification
  return p;
}

// What remains of Jane() in a post: email and names, without the city.
const char* const kJaneNotify = R"({"email":"jane@example.org","first_name":"Jane","last_name":"Doe"})";

// Accounts in the connection's order: "a" handles T1 and T3, "b" T2 and T3
// (T3 belongs to "a", the first), "c" nothing.
class CallbacksTest : public ::testing::Test {
 protected:
  // Both accounts know the same patient, so the account prefix in the log is what tells whose
  // record was used.
  CallbacksTest() {
    a_->patients["trelvo:P1"] = Jane();
    b_->patients["trelvo:P1"] = Jane();
  }

  // The accounts are shared, not copied, so a test may still change their patients, appointments
  // or errors after this call. The identifier is the part before the colon in the
  // cross-references, as in "trelvo:P1".
  api::webhooks::Callbacks Make(std::string_view identifier = "trelvo") {
    return New({{a_, {"T1", "T3"}}, {b_, {"T2", "T3"}}, {c_, {}}}, identifier);
  }

  // Runs f and gives the error's text ("<no error>" when none).
  template <class F>
  std::string Run(F&& f) {
    // Kept in err_ so that a test can check the cause with errors::Is after comparing the text.
    // The next Run overwrites it.
    err_ = CatchError(std::forward<F>(f));
    return TextOf(err_);
  }

  // Declared before the accounts, which hold a reference to it: it is built before them and
  // destroyed after them.
  std::vector<std::string> log_;
  std::shared_ptr<RecordingAPI> a_ = std::make_shared<RecordingAPI>("a", log_);
  std::shared_ptr<RecordingAPI> b_ = std::make_shared<RecordingAPI>("b", log_);
  std::shared_ptr<RecordingAPI> c_ = std::make_shared<RecordingAPI>("c", log_);
  util::Context ctx_;
  ErrorPtr err_;
};

// The times are 1800 seconds apart: 1700000000 is 2023-11-14 22:13:20 UTC, so the end is 22:43:20.
// The portal number "1001" turns up as the attendant's "id", while the other number becomes the
// attendant's cross-reference and decides whether a patient is looked up.
CreateAppointmentWebhookRequest Create(std::string type, std::string patientNumber) {
  CreateAppointmentWebhookRequest r;
  r.ExternalAppointmentID = "A7";
  r.AppointmentType = std::move(type);
  r.StartDateTime.time = util::Time::FromUnix(1700000000);
  r.EndDateTime.time = util::Time::FromUnix(1700001800);
  r.IMedOneExternalPatientNumber = std::move(patientNumber);
  r.PatientPortalExternalPatientNumber = "1001";
  return r;
}

TEST_F(CallbacksTest, ACreateBecomesOneAppointmentOfTheAccountOfItsType) {
  const std::string times = R"("starts_at":"2023-11-14T22:13:20Z","ends_at":"2023-11-14T22:43:20Z")";
  struct Case {
    const char* name;
    CreateAppointmentWebhookRequest request;
    std::string error;  // "<no error>" for success
    // The full list of calls expected, in order; an additional call fails the case just as a
    // missing one does.
    std::vector<std::string> log;
  } cases[] = {
      {"a type no account handles: nothing is asked or posted", Create("T9", "P1"), "<no error>", {}},
      {"the patient's contact data goes with the appointment",
       Create("T1", "P1"),
       "<no error>",
       {"a patient trelvo:P1", "a decrypt trelvo:P1",
        R"(a post {"events":{"event":[{"attendant":{"id":"1001","xref":"trelvo:P1"},"xref":"trelvo:A7",)"
        R"("event_type_xref":"T1",)" +
            times + R"(,"notify_with":)" + kJaneNotify + R"(,"do_notification":true}]}})"}},
      {"a type of two accounts belongs to the first",
       Create("T3", ""),
       "<no error>",
       {R"(a post {"events":{"event":[{"attendant":{"id":"1001","xref":""},"xref":"trelvo:A7",)"
        R"("event_type_xref":"T3",)" +
        times + R"(,"do_notification":true}]}})"}},
      {"an empty patient number: an empty attendant cross-reference and no contact data",
       [] {
         // With all three numbers empty, the attendant's "id" and the appointment's own "xref"
         // disappear from the body, but the attendant's "xref" stays as an empty string. The type
         // T2 sends the post to "b".
         auto r = Create("T2", "");
         r.PatientPortalExternalPatientNumber = "";
         r.ExternalAppointmentID = "";
         return r;
       }(),
       "<no error>",
       {R"(b post {"events":{"event":[{"attendant":{"xref":""},"event_type_xref":"T2",)" + times +
        R"(,"do_notification":true}]}})"}},
      {"an unknown patient: nothing is posted",
       Create("T1", "P9"),
       R"(GetPatient failed for patient "trelvo:P9": patient not found)",
       {"a patient trelvo:P9"}},
  };
  // One callbacks object serves all the cases, so only the log has to be cleared between them.
  auto callbacks = Make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    EXPECT_EQ(Run([&] { callbacks.OnAppointmentCreate(ctx_, c.request); }), c.error);
    EXPECT_EQ(log_, c.log);
  }
  // The cause stays reachable through the wrapping.
  Run([&] { callbacks.OnAppointmentCreate(ctx_, Create("T1", "P9")); });
  // Stops the test here if nothing was thrown, since the next line dereferences err_.
  ASSERT_TRUE(err_);
  EXPECT_TRUE(errors::Is(*err_, tapi::ErrPatientNotFound));
}

TEST_F(CallbacksTest, ACreateReturnsTheFailureOfDecryptionAndOfThePost) {
  auto callbacks = Make();
  // The patient must exist as well as be undecryptable, so that the look-up succeeds and the
  // failure comes from decryption.
  a_->patients["trelvo:P2"] = Jane();
  a_->undecryptable.insert("trelvo:P2");
  EXPECT_EQ(Run([&] { callbacks.OnAppointmentCreate(ctx_, Create("T1", "P2")); }),
            R"(unable to decrypt patient "trelvo:P2": no key for the patient)");
  EXPECT_EQ(log_, (std::vector<std::string>{"a patient trelvo:P2", "a decrypt trelvo:P2"}));

  // The type T2 below belongs to "b", so the error is set on that account.
  b_->postError = ErrUnreachable;
  Run([&] { callbacks.OnAppointmentCreate(ctx_, Create("T2", "P1")); });
  ASSERT_TRUE(err_);
  EXPECT_TRUE(errors::Is(*err_, ErrUnreachable));
}

TEST_F(CallbacksTest, UpdateAndCancelFindTheAppointmentInTheAccountOrder) {
  // The number 42 is looked up as "trelvo:42", and the end is derived from the duration: 22:13:20
  // plus 30 minutes gives 22:43:20.
  UpdateAppointmentWebhookRequest update;
  update.AppointmentID = 42;
  update.StartDateTime.time = util::Time::FromUnix(1700000000);  // 2023-11-14 22:13:20 UTC
  update.AppointmentDuration = 30;
  CancelAppointmentWebhookRequest cancel;
  cancel.AppointmentID = 42;
  // Ends in a comma on purpose: the case's notification part is appended directly, with or without
  // "notify_with".
  const std::string updateBody = R"({"events":{"event":[{"xref":"trelvo:42","starts_at":"2023-11-14T22:13:20Z",)"
                                 R"("ends_at":"2023-11-14T22:43:20Z",)";
  const std::string cancelBody =
      R"({"events":{"event":[{"xref":"trelvo:42","delete":true,"remove_xref_on_delete":true,)";

  struct Case {
    const char* name;
    // Runs after both accounts have been emptied, so it states only what differs from accounts
    // that hold no appointments and have no errors.
    std::function<void(RecordingAPI& a, RecordingAPI& b)> setup;
    std::string error;
    // The calls after the look-ups; "<post>" stands for the operation's body
    // up to its notification part.
    std::vector<std::string> log;
  } cases[] = {
      {"not in the first account, found in the second",
       [](RecordingAPI&, RecordingAPI& b) { b.appointments["trelvo:42"] = "trelvo:P1"; },
       "<no error>",
       {"a appointment trelvo:42", "b appointment trelvo:42", "b patient trelvo:P1", "b decrypt trelvo:P1",
        std::string("b post <post>\"notify_with\":") + kJaneNotify + R"(,"do_notification":true}]}})"}},
      {"in both accounts: the first one's",
       [](RecordingAPI& a, RecordingAPI& b) {
         // An empty attendant cross-reference: no patient is looked up, and the post carries no
         // "notify_with" but still asks for a notification.
         a.appointments["trelvo:42"] = "";
         b.appointments["trelvo:42"] = "trelvo:P1";
       },
       "<no error>",
       {"a appointment trelvo:42", R"(a post <post>"do_notification":true}]}})"}},
      {"in no account: nothing is posted",
       [](RecordingAPI&, RecordingAPI&) {},
       "<no error>",
       {"a appointment trelvo:42", "b appointment trelvo:42"}},
      {"a look-up that fails otherwise ends the search",
       [](RecordingAPI& a, RecordingAPI& b) {
         a.lookupError = ErrUnreachable;
         // "b" does hold the appointment, so a search that wrongly went on after the error would
         // show up in the log.
         b.appointments["trelvo:42"] = "";
       },
       "platform unreachable",
       {"a appointment trelvo:42"}},
      {"an attendant the account does not know",
       [](RecordingAPI&, RecordingAPI& b) { b.appointments["trelvo:42"] = "trelvo:P5"; },
       R"(GetPatient failed for patient "trelvo:P5": patient not found)",
       {"a appointment trelvo:42", "b appointment trelvo:42", "b patient trelvo:P5"}},
      {"the post fails",
       [](RecordingAPI& a, RecordingAPI&) {
         a.appointments["trelvo:42"] = "";
         a.postError = ErrUnreachable;
       },
       "platform unreachable",
       {"a appointment trelvo:42", R"(a post <post>"do_notification":true}]}})"}},
  };
  struct Operation {
    const char* name;
    std::string body;
    // The lambdas capture update and cancel by reference; both are locals of this test and outlive
    // the loop.
    std::function<void(const api::webhooks::Callbacks&, const util::Context&)> call;
  } operations[] = {
      {"update", updateBody, [&](const auto& cb, const auto& ctx) { cb.OnAppointmentUpdate(ctx, update); }},
      {"cancel", cancelBody, [&](const auto& cb, const auto& ctx) { cb.OnAppointmentCancel(ctx, cancel); }},
  };
  for (const auto& op : operations) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(op.name) + ": " + c.name);
      log_.clear();
      // Clears what an earlier case set. The patients stay, as no case changes them, and "c" is
      // left alone because nothing is ever set on it.
      for (auto* account : {a_.get(), b_.get()}) {
        account->appointments.clear();
        account->lookupError.reset();
        account->postError.reset();
      }
      c.setup(*a_, *b_);
      // "a" handles two types and is still asked once; "c" handles none and
      // is never asked.
      auto callbacks = Make();
      EXPECT_EQ(Run([&] { op.call(callbacks, ctx_); }), c.error);
      std::vector<std::string> want = c.log;
      for (auto& line : want) {
        // Puts in the body of the operation under test, so one table of cases serves both update
        // and cancel; 6 is the length of "<post>". Look-up lines have no marker and stay as they
        // are.
        if (auto at = line.find("<post>"); at != std::string::npos) line.replace(at, 6, op.body);
      }
      EXPECT_EQ(log_, want);
      // These are the cases that inject ErrUnreachable; here the identity of the error is checked
      // besides its text.
      if (c.error == "platform unreachable") {
        ASSERT_TRUE(err_);
        EXPECT_TRUE(errors::Is(*err_, ErrUnreachable));
      }
    }
  }
}

TEST_F(CallbacksTest, CrossReferencesCarryTheConfiguredIdentifier) {
  a_->patients["kis:P1"] = Jane();
  b_->appointments["kis:42"] = "";
  auto callbacks = Make("kis");
  callbacks.OnAppointmentCreate(ctx_, Create("T1", "P1"));
  CancelAppointmentWebhookRequest cancel;
  cancel.AppointmentID = 42;
  callbacks.OnAppointmentCancel(ctx_, cancel);
  // Three calls for the create (patient, decrypt, post) and three for the cancel (look-up in "a",
  // look-up in "b", post). The assertion also guards the indexes used below.
  ASSERT_EQ(log_.size(), 6u);
  EXPECT_EQ(log_[0], "a patient kis:P1");
  EXPECT_NE(log_[2].find(R"({"attendant":{"id":"1001","xref":"kis:P1"},"xref":"kis:A7",)"), std::string::npos)
      << log_[2];
  EXPECT_EQ(log_[3], "a appointment kis:42");
  EXPECT_EQ(log_[4], "b appointment kis:42");
  EXPECT_NE(log_[5].find(R"("xref":"kis:42")"), std::string::npos) << log_[5];
}

TEST_F(CallbacksTest, AnUpdateWhoseEndCannotBeHeldPostsNothing) {
  a_->appointments["trelvo:42"] = "";
  auto callbacks = Make();
  UpdateAppointmentWebhookRequest update;
  update.AppointmentID = 42;
  update.StartDateTime.time = util::Time::FromUnix(1700000000);
  // Three ways to have no valid end: -1 puts it before the start, 4.5 billion minutes (270 billion
  // seconds) puts it more than 8,500 years later, past the year 9999, and the maximum overflows
  // int64 as soon as it is turned into seconds.
  for (int64_t minutes : {int64_t{-1}, int64_t{4'500'000'000}, std::numeric_limits<int64_t>::max()}) {
    SCOPED_TRACE(minutes);
    log_.clear();
    update.AppointmentDuration = minutes;
    EXPECT_NE(Run([&] { callbacks.OnAppointmentUpdate(ctx_, update); }), "<no error>");
    // The look-up comes before the end is worked out, so it is logged even though the update
    // fails; no post follows.
    EXPECT_EQ(log_, std::vector<std::string>{"a appointment trelvo:42"});
  }
}

}  // namespace callbacks_test
}  // namespace varnel::imedone::callbacks
