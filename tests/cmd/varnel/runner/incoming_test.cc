/*
 * Feeds parsed HL7 messages to an incomingHl7connection and checks what comes of each: the
 * acknowledgement written back, the error pings to the accounts, the uploads that reached the
 * platform and the error thrown to the caller. The OutcomeTest fixture signs in two accounts whose
 * platform calls end in a ScriptedPlatform, and its RecordingWriter notes the ping total at each
 * write, so the order of pings and answer can be checked. Fixture state outlives a single message,
 * so the table-driven tests clear the counters and lists they check before each case. Two tests
 * without the fixture cover the splitting of appointment ids and the wrapping of rejections.
 */
#include "cmd/varnel/runner/incoming.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/varnel/runner/appointment_id.h"
#include "cmd/varnel/runner/incoming_internal.h"
#include "cmd/varnel/runner/incoming_testing.h"
#include "testing/errors.h"
#include "testing/fake_platform.h"
#include "testing/log_capture.h"
#include "trelvo/api/api.h"
#include "util/quote.h"
#include "util/rest/client.h"

namespace varnel::cmd::varnel::runner {
namespace incoming_test {

namespace api = trelvo::api;
using namespace incoming_testing;
using trelvo::accounts::AuthenticatedAccountAPI;
using trelvo::accounts::TrelvoAPIWithPollingHandler;

// Just the first two dash-separated parts count: "12-p7-x" gives appointment "12" and practice
// "p7", and the "x" is dropped. A missing part comes back as an empty string and not as an error,
// so a caller has to tell "42" from "42-7" by the empty practice.
TEST(AppointmentIDToPracticeID, SplitsAtTheDashes) {
  struct Case {
    std::string text, appointment, practice;
  };
  const std::vector<Case> cases = {
      {"42", "42", ""},        {"42-", "42", ""}, {"-p", "", "p"},
      {"12-p7-x", "12", "p7"}, {"", "", ""},      {"4711-99", "4711", "99"},
  };
  for (const auto& c : cases) {
    const auto [appointment, practice] = appointmentIDToPracticeID(c.text);
    EXPECT_EQ(appointment, c.appointment) << c.text;
    EXPECT_EQ(practice, c.practice) << c.text;
  }
}

// A null cause gives no rejection at all. Otherwise both layers must stay reachable: outer wraps
// the rejection, which wraps cause, which wraps ErrBadRequest. errors::As has to stop at the
// rejection and errors::Is has to go on through it to the innermost error.
TEST(RejectionError, KeepsTheWrappedErrorFindableThroughFurtherWrapping) {
  EXPECT_FALSE(newRejectionError(nullptr));
  const Error cause = errors::Wrap(util::rest::ErrBadRequest, "posting");
  const std::optional<RejectionError> rejection = newRejectionError(&cause);
  ASSERT_TRUE(rejection);
  EXPECT_EQ(rejection->Text(), "posting: BadRequest");
  EXPECT_EQ(rejection->Unwrap().Text(), cause.Text());
  const Error outer = errors::Wrap(*rejection, "outer");
  EXPECT_NE(errors::As<RejectionError>(outer), nullptr);
  EXPECT_TRUE(errors::Is(outer, util::rest::ErrBadRequest));
}

// The platform side of one account, scripted: uploads fail with the given
// error, pings are counted (and fail when asked to).
struct ScriptedPlatform {
  // The callbacks capture this and read the fields when they are called, so a test may change
  // uploadError, updateFailure or pingFails after the accounts have been built. Patient lookups
  // end in "not found" for every identifier, so no case depends on a patient stored by an earlier
  // one.
  ScriptedPlatform() {
    fake.get_patient_by_identifier = [](const util::Context&, const api::PatientIdentifier&) -> api::Patient {
      throw api::ErrPatientNotFound;
    };
    fake.encrypt_patient = [](const api::DecryptedPatient& patient) {
      // The lambda names no return type, so the reference decays to an api::Patient by value and
      // only the base part of the decrypted patient is copied out.
      return static_cast<const api::Patient&>(patient);
    };
    fake.post_bulk_appointment = [this](const util::Context&, const api::BulkAppointmentParams&) {
      // Throwing before the count means uploads holds successful calls only; the rows with a
      // failing upload therefore expect 0.
      if (uploadError) throw *uploadError;
      ++uploads;
      return api::BulkAppointmentResult{true};
    };
    // Patient updates share the uploads counter with bulk appointments, so the number alone does
    // not tell which kind of call was made.
    fake.update_patient = [this](const util::Context&, api::DecryptedPatient*) {
      // Rethrowing the stored pointer keeps the dynamic type of the exception. Throwing a stored
      // Error by value, as for uploadError, would lose a derived type such as ErrTemporary, which
      // the tests look for afterwards.
      if (updateFailure) std::rethrow_exception(updateFailure);
      ++uploads;
    };
    fake.ping_with_error = [this](const util::Context&, const Error& err) {
      // Recorded before the failure is thrown, so a ping that fails still counts as attempted.
      pings.push_back(err.Text());
      if (pingFails) throw Error("ping failed");
    };
  }
  // A copy would carry callbacks that still point at the object it was copied from.
  ScriptedPlatform(const ScriptedPlatform&) = delete;
  ScriptedPlatform& operator=(const ScriptedPlatform&) = delete;

  testing::FakePlatform fake;
  std::optional<Error> uploadError;
  std::exception_ptr updateFailure;  // of patient uploads, thrown as it is
  bool pingFails = false;
  std::vector<std::string> pings;
  int uploads = 0;
};

// Records the answers and how many pings had gone out when each was
// written.
class RecordingWriter : public hl7::mllp::listener::MessageWriter {
 public:
  // Must be set before the first write, since calling an empty std::function throws; the fixture's
  // constructor does it.
  std::function<size_t()> pingsSoFar;
  bool fail = false;
  std::vector<hl7::Message> answers;
  std::vector<size_t> pingsAtWrite;

  // The ping total is noted before the write can fail, while answers takes only messages whose
  // write succeeded. With fail set, pingsAtWrite grows and answers does not.
  void WriteMessage(const hl7::Message& message) override {
    pingsAtWrite.push_back(pingsSoFar());
    if (fail) throw Error("mllp: write failed");
    answers.push_back(message);
  }
};

// Two accounts: alpha (facility PRAXIS, practice 11, owns resource R1) and
// beta (facility ZWEIG, practice 22); messages go to PRAXIS.
class OutcomeTest : public ::testing::Test {
 protected:
  OutcomeTest() {
    accounts_.AddWithResourceXrefs(Account("alpha", "PRAXIS", "11", &alpha_), {"R1"});
    accounts_.AddWithResourceXrefs(Account("beta", "ZWEIG", "22", &beta_), {});
    // Sums both accounts, so a ping to the account the message was not meant for counts as well.
    writer_.pingsSoFar = [this] { return alpha_.pings.size() + beta_.pings.size(); };
  }

  static TrelvoAPIWithPollingHandler Account(const std::string& name, const std::string& facility,
                                             const std::string& practice, ScriptedPlatform* platform) {
    auto account = std::make_shared<AuthenticatedAccountAPI>();
    account->Name = name;
    account->Facility.SetString(facility);
    account->practiceID = practice;
    account->platform = testing::Borrowed(platform->fake);
    return TrelvoAPIWithPollingHandler{account, nullptr};
  }

  // Declared before accounts_ because the accounts are handed pointers to the fakes in here;
  // members are destroyed in reverse order, so the accounts go first.
  ScriptedPlatform alpha_, beta_;
  Accounts accounts_;
  std::shared_ptr<Settings> settings_ = std::make_shared<Settings>();
  RecordingWriter writer_;
};

// The authority HOSP is the one Settings lists as an external patient authority, so 12345 is an
// identifier the handler can place.
const std::string kPID = "PID|1||12345^^^HOSP^PI||Muster^Erika||19800101|F\n";
// The AIL segment names R1, the resource registered for alpha, which is why the uploads are
// expected there. There is no PID, so an appointment without a patient is uploaded too.
const std::string kSIU = "SCH||9^KIS||||||KT^Kontrolle^^KT01|||^^^20240305100000^20240305103000\nAIL|1||R1\n";

// Answer code, ERR segment and thrown error are separate expectations. A type without a handler
// gives AR and nothing else; a rejection adds ERR-8 and pings but throws nothing; other failures
// also throw, with AE or AR depending on the error.
TEST_F(OutcomeTest, HandledAndErrorGiveTheAnswerTheReportAndTheReturnedError) {
  struct Case {
    const char* name;
    std::string message;
    std::optional<Error> uploadError;
    bool pingFails;
    std::string code;    // MSA-1
    std::string err;     // ERR-8; empty: no ERR segment
    std::string thrown;  // empty: nothing returned to the listener
    int uploads;
    std::exception_ptr updateFailure = nullptr;
  };
  // Wrapped on purpose: row M10 shows that a BadRequest is recognised below another layer, and
  // that ERR-8 carries the whole chain, "bulk upload: BadRequest".
  const Error badRequest = errors::Wrap(util::rest::ErrBadRequest, "bulk upload");
  const std::string noAccount =
      "no trelvo account with hl7_facility that matched MSH-6 of the received message: NOWHERE";
  // The same platform answer has different results by message kind. A BadRequest on an appointment
  // upload (M10) is a rejection, with AR and nothing thrown; on a patient upload (M19) the answer
  // is also AR, but the error is thrown as well.
  const std::vector<Case> cases = {
      {"a type without handler", MSH("ORU^R01", "M1") + kPID, {}, false, "AR", "", "", 0},
      {"an ADT trigger without handler", MSH("ADT^A03", "M2") + kPID, {}, false, "AR", "", "", 0},
      {"an MDM trigger without handler", MSH("MDM^T01", "M3") + kPID, {}, false, "AR", "", "", 0},
      {"a lower-case type", MSH("siu^S12", "M4") + kSIU, {}, false, "AR", "", "", 0},
      {"no PID: a rejection",
       MSH("ADT^A08", "M5"),
       {},
       false,
       "AR",
       "no patient identification provided in PID segment",
       "",
       0},
      {"a rejection whose pings fail",
       MSH("ADT^A08", "M6"),
       {},
       true,
       "AR",
       "no patient identification provided in PID segment",
       "",
       0},
      {"a merge while merging is off",
       MSH("ADT^A40", "M7") + kPID + "MRG|999^^^HOSP^PI\n",
       {},
       false,
       "AR",
       "not enabled",
       "",
       0},
      {"a facility no account has", MSH("ADT^A08", "M8", "NOWHERE") + kPID, {}, false, "AR", noAccount, noAccount, 0},
      {"an SIU uploaded", MSH("SIU^S12", "M9") + kSIU, {}, false, "AA", "", "", 1},
      {"an SIU the platform answers 400", MSH("SIU^S12", "M10") + kSIU, badRequest, false, "AR",
       "bulk upload: BadRequest", "", 0},
      {"an SIU upload that fails otherwise", MSH("SIU^S13", "M11") + kSIU, Error("Internal Server Error"), false, "AE",
       "Internal Server Error", "Internal Server Error", 0},
      {"an SIU without SCH",
       MSH("SIU^S12", "M12") + kPID,
       {},
       false,
       "AE",
       "adapter: required segment SCH is missing",
       "adapter: required segment SCH is missing",
       0},
      {"an SIU naming a platform appointment without visit number",
       MSH("SIU^S12", "M13") + "SCH|123-45^TRELVO-APPT\nAIL|1||R1\n",
       {},
       false,
       "AE",
       "can not assign the case: case id is missing for the appointment 123-45",
       "can not assign the case: case id is missing for the appointment 123-45",
       0},
      {"an appointment update for a practice no account has",
       MSH("SIU^S14", "M14") + "SCH|4711-99^TRELVOAPPOINTMENT\n",
       {},
       false,
       "AE",
       "no account for practice with id 99",
       "no account for practice with id 99",
       0},
      {"a schedule request for a practice no account has",
       MSH("SRM^S03", "M15") + "ARQ|1|77-99^TRELVO-APPT\n",
       {},
       false,
       "AR",
       "no account for practice with id 99",
       "no account for practice with id 99",
       0},
      // A platform that fails for the time being: the hospital system
      // resends what is answered "AE" (and never what is answered "AR").
      {"a patient upload the platform answered 500 until the retries were spent",
       MSH("ADT^A08", "M16") + kPID,
       {},
       false,
       "AE",
       "max retries (1) exceeded: POST p/patients: 500",
       "max retries (1) exceeded: POST p/patients: 500",
       0,
       std::make_exception_ptr(util::rest::ErrRetriesExceeded(1, Error("POST p/patients: 500")))},
      {"a patient upload that timed out",
       MSH("ADT^A08", "M17") + kPID,
       {},
       false,
       "AE",
       "temporary error: Post \"p\": request time-out of 10s exceeded",
       "temporary error: Post \"p\": request time-out of 10s exceeded",
       0,
       std::make_exception_ptr(util::rest::ErrTemporary(Error("Post \"p\": request time-out of 10s exceeded")))},
      {"a temporary failure behind wrapping",
       MSH("ADT^A08", "M18") + kPID,
       {},
       false,
       "AE",
       "accounts: temporary error: Post \"p\": Connection refused",
       "accounts: temporary error: Post \"p\": Connection refused",
       0,
       std::make_exception_ptr(
           errors::Wrap(util::rest::ErrTemporary(Error("Post \"p\": Connection refused")), "accounts"))},
      {"a patient upload the platform answered 400",
       MSH("ADT^A08", "M19") + kPID,
       {},
       false,
       "AR",
       "permanent error: POST p/patients: BadRequest",
       "permanent error: POST p/patients: BadRequest",
       0,
       std::make_exception_ptr(
           errors::Wrap(errors::Wrap(util::rest::ErrBadRequest, "POST p/patients"), "permanent error"))},
      {"a patient upload refused otherwise",
       MSH("ADT^A08", "M20") + kPID,
       {},
       false,
       "AR",
       "permanent error: POST p/patients: Forbidden",
       "permanent error: POST p/patients: Forbidden",
       0,
       std::make_exception_ptr(
           errors::Wrap(errors::Wrap(util::rest::ErrForbidden, "POST p/patients"), "permanent error"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    alpha_.pings.clear();
    beta_.pings.clear();
    alpha_.uploads = 0;
    alpha_.uploadError = c.uploadError;
    alpha_.updateFailure = c.updateFailure;
    alpha_.pingFails = beta_.pingFails = c.pingFails;
    writer_.answers.clear();
    writer_.pingsAtWrite.clear();
    // The first argument is the logger. It is null here, so the handler must also work without
    // one.
    incomingHl7connection handler(nullptr, accounts_, settings_);

    const ErrorPtr thrown =
        testing::CatchError([&] { handler.HandleMessage(util::Context(), writer_, Parse(c.message)); });
    EXPECT_EQ(thrown ? thrown->Text() : "", c.thrown);
    // Exactly one answer is due for each message, whether or not an error is thrown. This has to
    // be an ASSERT because answers[0] is read next.
    ASSERT_EQ(writer_.answers.size(), 1u);
    const hl7::Message& answer = writer_.answers[0];
    EXPECT_EQ(answer.GetString("MSA", 1, 1, 1, 1), c.code);
    // MSA-2 must repeat MSH-10 of the request, by which the sender matches the answer to its
    // message.
    EXPECT_EQ(answer.GetString("MSA", 2, 1, 1, 1), Parse(c.message).MessageID());
    EXPECT_EQ(answer.SegmentByType("ERR").found(), !c.err.empty());
    EXPECT_EQ(answer.GetString("ERR", 8, 1, 1, 1), c.err);
    // Every account of the connection is told before the answer goes out,
    // not only the ones the message was meant for.
    const std::vector<std::string> pings = c.err.empty() ? std::vector<std::string>{} : std::vector{c.err};
    EXPECT_EQ(alpha_.pings, pings);
    EXPECT_EQ(beta_.pings, pings);
    // With an error, one ping per account makes 2 by the time of the write; without one it is 0.
    // Row M6 needs 2 as well, because failing pings are recorded too and must not hold back the
    // answer.
    EXPECT_EQ(writer_.pingsAtWrite[0], 2 * pings.size());
    EXPECT_EQ(alpha_.uploads, c.uploads);
  }
}

// The listener, the runner and the service's exit path see the failure as
// it was thrown, not cut down to a plain error.
TEST_F(OutcomeTest, AFailureIsPassedOnWithItsType) {
  alpha_.updateFailure = std::make_exception_ptr(util::rest::ErrTemporary(Error("POST p/patients: 503")));
  incomingHl7connection handler(nullptr, accounts_, settings_);
  const ErrorPtr thrown =
      testing::CatchError([&] { handler.HandleMessage(util::Context(), writer_, Parse(MSH("ADT^A08", "T1") + kPID)); });
  ASSERT_TRUE(thrown);
  // Last() gives the inner error without the "temporary error: " prefix that Text() puts before
  // it.
  const auto* temporary = errors::As<util::rest::ErrTemporary>(*thrown);
  ASSERT_NE(temporary, nullptr) << thrown->Text();
  EXPECT_EQ(temporary->Last().Text(), "POST p/patients: 503");
}

// The accepted rows need AA and at least one upload; the others need AR without an ERR segment,
// which sets an unknown trigger apart from a rejected message.
TEST_F(OutcomeTest, EveryListedTriggerIsActedOnAndNoOther) {
  struct Case {
    std::string type;
    std::string body;
    bool actedOn;
  };
  std::vector<Case> cases;
  for (const char* t : {"A01", "A04", "A08", "A14", "A31"}) cases.push_back({std::string("ADT^") + t, kPID, true});
  for (const char* t : {"S12", "S13", "S14", "S15", "S23"}) cases.push_back({std::string("SIU^") + t, kSIU, true});
  // Neighbouring triggers, a lower-case one, a type without trigger and a trigger without type:
  // matching must be exact on both parts.
  for (const char* t : {"ADT^A03", "ADT^A28", "ADT^a08", "SIU^S16", "SIU^S26", "SRM^S01", "SRM^S06", "MDM^T01",
                        "MDM^T04", "ORM^O01", "ADT", "^A08"}) {
    // These get every segment the accepted rows have, so a missing segment can not be the reason
    // for the AR.
    cases.push_back({t, kPID + kSIU, false});
  }
  // One handler takes all 22 messages in turn, so a refused message must not keep it from acting
  // on later ones.
  incomingHl7connection handler(nullptr, accounts_, settings_);
  for (const auto& c : cases) {
    alpha_.uploads = beta_.uploads = 0;
    writer_.answers.clear();
    writer_.pingsAtWrite.clear();
    handler.HandleMessage(util::Context(), writer_, Parse(MSH(c.type, "D1") + c.body));
    ASSERT_EQ(writer_.answers.size(), 1u);
    EXPECT_EQ(writer_.answers[0].GetString("MSA", 1, 1, 1, 1), c.actedOn ? "AA" : "AR") << c.type;
    EXPECT_FALSE(writer_.answers[0].SegmentByType("ERR").found()) << c.type;
    EXPECT_EQ(alpha_.uploads > 0, c.actedOn) << c.type;
  }
  // The loop never clears the pings, so this one check covers all the cases.
  EXPECT_TRUE(alpha_.pings.empty());
}

TEST_F(OutcomeTest, AFailedWriteIsReturnedWhateverTheOutcome) {
  incomingHl7connection handler(nullptr, accounts_, settings_);
  // The first message would be accepted and the second, lacking a PID, rejected. Neither has an
  // error of its own to throw, so the write's error is what comes out.
  for (const std::string& message : {MSH("SIU^S12", "W1") + kSIU, MSH("ADT^A08", "W2")}) {
    writer_.fail = true;
    EXPECT_EQ(testing::ErrorText([&] { handler.HandleMessage(util::Context(), writer_, Parse(message)); }),
              "mllp: write failed");
  }
}

// The service's own error still ends the service when the answer could not
// be written either; the write's error would end only the connection.
TEST_F(OutcomeTest, AnErrorOfTheServiceOutlastsAFailedWrite) {
  // Counterpart of the test before: when handling has an error to throw, that one wins over the
  // write's.
  incomingHl7connection handler(nullptr, accounts_, settings_);
  writer_.fail = true;
  EXPECT_EQ(testing::ErrorText([&] {
              handler.HandleMessage(util::Context(), writer_, Parse(MSH("ADT^A08", "W3", "NOWHERE") + kPID));
            }),
            "no trelvo account with hl7_facility that matched MSH-6 of the received message: NOWHERE");
}

// A value the peer chose may be as long as its message: the error that
// names it is cut in everything logged and reported (the status pings, the
// logger, what is thrown to end the service), and whole in the peer's own
// answer. A cut error stays findable by its type.
TEST_F(OutcomeTest, ALongValueOfThePeerIsCutInWhatIsLoggedAndReported) {
  const std::string facility(1000, 'F');
  const std::string noAccount =
      "no trelvo account with hl7_facility that matched MSH-6 of the received message: " + facility;
  // The long part sits in the middle, so the cut text still shows the kind of error at its start
  // and the time-out at its end.
  const std::string url = "p/patients?xref=" + std::string(600, 'x');
  struct Case {
    const char* name;
    std::string message;
    std::exception_ptr updateFailure;
    std::string code;
    std::string whole;  // the error's text, in ERR-8
  } cases[] = {
      {"a facility no account has", MSH("ADT^A08", "L1", facility) + kPID, nullptr, "AR", noAccount},
      {"a platform failure naming a URL", MSH("ADT^A08", "L2") + kPID,
       std::make_exception_ptr(util::rest::ErrTemporary(Error("Post \"" + url + "\": request time-out"))), "AE",
       "temporary error: Post \"" + url + "\": request time-out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    alpha_.pings.clear();
    beta_.pings.clear();
    alpha_.updateFailure = c.updateFailure;
    writer_.answers.clear();
    writer_.pingsAtWrite.clear();
    // Made anew for each case so that the last line belongs to it, and declared before the
    // handler, which holds a pointer to it.
    testing::RecordingLogger logger;
    incomingHl7connection handler(&logger, accounts_, settings_);
    const ErrorPtr thrown =
        testing::CatchError([&] { handler.HandleMessage(util::Context(), writer_, Parse(c.message)); });
    // What failed and why, around the peer's value.
    const std::string cut = c.whole.substr(0, 128) + "... (" + std::to_string(c.whole.size()) + " bytes) ..." +
                            c.whole.substr(c.whole.size() - 128);
    ASSERT_TRUE(thrown);
    // In the first case the text is 80 + 1000 = 1080 bytes. The cut form keeps the first 128 bytes
    // (the 80 of wording and 48 of the facility), then "... (1080 bytes) ...", then the last 128.
    EXPECT_EQ(thrown->Text(), cut);
    // Only the second case has a typed failure; cutting the text must not turn it into a plain
    // error.
    EXPECT_EQ(errors::As<util::rest::ErrTemporary>(*thrown) != nullptr, c.updateFailure != nullptr);
    EXPECT_EQ(alpha_.pings, std::vector{cut});
    EXPECT_EQ(beta_.pings, std::vector{cut});
    EXPECT_EQ(logger.Lines().back(), "ERROR " + cut);
    ASSERT_EQ(writer_.answers.size(), 1u);
    EXPECT_EQ(writer_.answers[0].GetString("MSA", 1, 1, 1, 1), c.code);
    // The uncut text goes back to the peer, whose own value it is.
    EXPECT_EQ(writer_.answers[0].GetString("ERR", 8, 1, 1, 1), c.whole);
  }
}

}  // namespace incoming_test
}  // namespace varnel::cmd::varnel::runner
