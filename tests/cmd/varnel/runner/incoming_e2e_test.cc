// Incoming messages end to end: python-hl7's mllp_send sends them to a real
// listener on 127.0.0.1 whose handler acts on two accounts signed in to the
// platform test double; the double shows what reached the platform.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "cmd/varnel/runner/incoming.h"
#include "cmd/varnel/runner/incoming_testing.h"
#include "hl7/mllp/listener/listener.h"
#include "testing/log_capture.h"
#include "testing/mllp.h"
#include "testing/platform_double.h"
#include "testing/process.h"
#include "testing/scratch.h"
#include "trelvo/accounts/accounts.h"
#include "trelvo/api/api.h"
#include "util/base64.h"
#include "util/clock.h"
#include "util/taskgroup.h"

namespace varnel::cmd::varnel::runner {
namespace incoming_e2e_test {

namespace api = trelvo::api;
using namespace incoming_testing;
using ::varnel::testing::Failure;
using ::varnel::testing::Json;
using ::varnel::testing::PlatformDouble;

// A Python script, started through the interpreter; Run checks that it exists before any case
// begins.
const char* kMllpSend = "/usr/bin/mllp_send";

// Practice 11 (alice) owns resource R1 and knows Jane (id 3001, known to
// the hospital as 12345) with appointment 5001 and a duplicate (888);
// practice 22 (bob) owns R2 and knows nobody. Both accounts serve facility
// PRAXIS.
Json Seed() {
  // The cases rely on these values: Jane's e-mail address appears in none of the messages, so
  // finding it in an upload proves that the stored patient was used. Patient 888 is the duplicate
  // for the merge.
  return Json::parse(R"({
    "practices": [
      {"id": "11", "uri": "practices/p11", "resources": [{"xref": "R1", "is_owner": true}],
       "patients": [
         {"ref": "jane", "id": "3001", "xref": "12345",
          "identifiers": [{"system": "https://hosp.example/mrn", "value": "12345"}],
          "attributes": {"last_name": "Doe", "first_name": "Jane", "email": "jane@example.org",
                         "mobile": "01701234567"}},
         {"ref": "dup", "id": "3002", "xref": "888", "attributes": {"last_name": "Doe", "first_name": "J."}}],
       "events": [{"ref": "e1", "id": "5001", "name": "Check-up", "starts_at": "now+1d", "duration_minutes": 30,
                   "attendant": "jane", "blocks": [{"resource": "R1"}], "xref": "X1"}]},
      {"id": "22", "uri": "practices/p22", "resources": [{"xref": "R2", "is_owner": true}]}
    ],
    "accounts": [{"user": "alice", "password": "secret", "practice": "11"},
                 {"user": "bob", "password": "pw", "practice": "22"}]
  })");
}

// Field n of a segment whose other fields are empty.
std::string Fields(const std::string& type, std::vector<std::pair<int, std::string>> fields) {
  // Puts n minus the previous position bars before each value. {{1, "1"}, {3, "TX"}} gives one
  // bar, then two: "TXA|1||TX". The numbers must rise: an equal one would join two values in one
  // field, and a smaller one would ask for an enormous string and throw.
  std::string out = type;
  int at = 0;
  for (const auto& [n, value] : fields) {
    out += std::string(n - at, '|') + value;
    at = n;
  }
  return out + "\n";
}

// The number is Jane's in Seed, but the first name is Janet, so that a patient update leaves a
// visible change.
const std::string kJane = "PID|1||12345^^^HOSP^PI||Doe^Janet\n";
// What the platform must have stored after the base64 content of the MDM message was decoded; the
// two have to be changed together.
const std::string kDocument = "Hallo, Welt!\n";
// No handler takes this message, so it gets a bare AR without an ERR segment. Sent as the second
// message of a case, it shows that the connection still answers after a refusal.
const std::string kORU = MSH("ORU^R01", "ORU-1") + kJane;

// The caller chooses the PID segment and thereby whether the patient is known. The message id is
// also part of the document number, so that the two stay distinct per case.
std::string MDM(const std::string& id, const std::string& pid) {
  return MSH("MDM^T02", id) + "EVN|T02|20240304143000\n" + pid +
         Fields("TXA", {{1, "1"}, {2, "CN"}, {3, "TX"}, {12, "DOC-" + id}, {16, "bericht.txt"}, {25, "Befund"}}) +
         "OBX|1|ED|||^text^plain^Base64^SGFsbG8sIFdlbHQhCg==\n";
}

// Has no MSH segment, so that each case can put its own trigger event in front. Resource R1 leads
// to alice's practice.
const std::string kSIU =
    "SCH||A100^KIS||||||KT^Kontrolle^^KT01|||^^^20240305100000^20240305103000\n" + kJane + "AIL|1||R1\n";

// The accounts signed in, the connection's handler behind a listener on
// 127.0.0.1 port 0. The listener goes before its task group.
class Connection {
 public:
  // Signs both accounts in through the same kind of client, then starts the listener with a
  // handler that owns the account set. The sign-in requests reach the double as well, so callers
  // clear its request list afterwards.
  Connection(PlatformDouble& platform, std::shared_ptr<Settings> settings) {
    // The clients wait between retries on this clock; it advances by itself, so failing cases do
    // not take real time.
    clock_.SetAutoAdvance(true);
    trelvo::accounts::Accounts accounts;
    for (const auto& [user, password, xref] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"alice", "secret", "R1"}, {"bob", "pw", "R2"}}) {
      // One retry is allowed, which is where the "max retries (1) exceeded" in the expected
      // answers comes from.
      api::TrelvoAPI client = api::NewWithRetries(platform.BaseURL(), {"Varnel", "test"}, std::chrono::seconds(10), 1,
                                                  api::AccountInfo{user}, api::RetryTiming{&clock_, {}});
      api::SignedIn in = client.Authenticate(util::Context(), user, password, "");
      hl7::Field facility;
      // Both accounts serve the same facility, so a message to PRAXIS concerns both, and only the
      // resource or the patient can tell them apart.
      facility.SetString("PRAXIS");
      auto account = trelvo::accounts::NewAccount(user, in.practice_id.String(), facility,
                                                  std::shared_ptr<api::AuthenticatedTrelvoAPI>(std::move(in.api)));
      // Ties each account to its own resource: R1 to alice, R2 to bob.
      accounts.AddWithResourceXrefs({account, nullptr}, {xref});
    }
    listener_ = hl7::mllp::listener::New("127.0.0.1:0", nullptr,
                                         NewIncomingHl7Connection(nullptr, std::move(accounts), std::move(settings)));
    const std::string address = listener_->Listen(group_.Ctx(), group_);
    port_ = address.substr(address.rfind(':') + 1);
  }

  // The answers that mllp_send printed, one connection for all messages.
  std::vector<std::string> Send(const std::vector<std::string>& messages) {
    // All messages go into one file, each in its own MLLP frame, so the program sends them one
    // after the other on a single connection.
    std::string file;
    for (const auto& m : messages) file += testing::Frame(Segments(m));
    const std::string path = dir_.Write("send.hl7", file);
    testing::ProcessResult r = testing::RunProgram(testing::kPython, {kMllpSend, "-p", port_, "-f", path, "127.0.0.1"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> answers;
    // An MLLP frame starts with 0x0b and ends with 0x1c. With those at positions 0 and 5, the
    // answer is the four characters from 1 to 4. A frame without its end is dropped, and the size
    // check in Run then shows the gap.
    for (size_t start = 0; (start = r.out.find('\x0b', start)) != std::string::npos;) {
      const size_t end = r.out.find('\x1c', start);
      if (end == std::string::npos) break;
      answers.push_back(r.out.substr(start + 1, end - start - 1));
      start = end;
    }
    return answers;
  }

  std::string Address() const { return "127.0.0.1:" + port_; }

  // The error that ended the service (its first failed task); empty when
  // it still runs.
  std::string End() {
    // Stopping comes first, since the listener would otherwise keep waiting for connections. A
    // stop of a healthy service is no error, so the result is empty unless a task had failed
    // before.
    group_.Stop();
    listener_->Wait();
    const ErrorPtr err = group_.Wait();
    return err ? err->Text() : "";
  }

 private:
  // The API clients point to this clock. As the first member it is destroyed last, after the
  // listener and the tasks that use them.
  util::ManualClock clock_;
  testing::ScratchDir dir_;
  util::TaskGroup group_;
  std::unique_ptr<hl7::mllp::listener::Listener> listener_;
  std::string port_;
};

// What one message must get back. An empty err is a demand too: the answer may then carry no error
// text at all.
struct Answer {
  std::string code;  // MSA-1
  std::string err;   // a part of ERR-8; empty: no ERR segment
};

// One scenario with a fresh platform and connection. The cases are filled in by position, so a new
// field belongs at the end, with a default.
struct Case {
  const char* name;
  std::vector<std::string> messages;
  std::vector<Answer> answers;
  std::string taskError;  // a part of the error that ends the service; empty: it goes on
  // Added to the double after sign-in, so they strike only what the messages cause.
  std::vector<Failure> failures = {};
  bool merging = false;
  // Looks at what reached the platform, after the service has ended.
  std::function<void(PlatformDouble&)> check = nullptr;
  bool claiming = false;
};

// Drives the tables of cases; the fixture supplies the platform double that all of them share.
class IncomingEndToEnd : public testing::PlatformDoubleTest {
 protected:
  // Each case runs through the same steps: reset and sign in, add the failures, send, compare the
  // answers, end the service, then count the error reports and run the case's own check.
  void Run(const std::vector<Case>& cases) {
    ASSERT_TRUE(std::filesystem::exists(kMllpSend)) << "python3-hl7 is not installed";
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Clears what the previous case left behind, so that counts of uploads start from zero.
      Platform().Reset(Seed());
      auto settings = std::make_shared<Settings>();
      settings->merging = c.merging;
      settings->claiming = c.claiming;
      Connection connection(Platform(), settings);
      // Drops the sign-in requests from the record, before the failures are added and the messages
      // are sent.
      Platform().ClearRequests();
      for (const auto& f : c.failures) Platform().AddFailure(f);

      const std::vector<std::string> answers = connection.Send(c.messages);
      EXPECT_EQ(answers.size(), c.answers.size());
      size_t reported = 0;
      // Goes only as far as both lists reach: a wrong number of answers is reported above, but
      // must not lead to reading past the end.
      for (size_t i = 0; i < std::min(answers.size(), c.answers.size()); ++i) {
        EXPECT_EQ(testing::FieldOf(answers[i], "MSA", 1), c.answers[i].code) << i;
        // The answer has to name the message it belongs to, which also proves that the answers
        // came back in the order of sending.
        EXPECT_EQ(testing::FieldOf(answers[i], "MSA", 2), Parse(c.messages[i]).MessageID()) << i;
        const std::string err = testing::FieldOf(answers[i], "ERR", 8);
        // An empty expectation is found in any text, so this check alone would let an unexpected
        // error through; the next one closes that gap.
        EXPECT_NE(err.find(c.answers[i].err), std::string::npos) << i << ": " << err;
        EXPECT_EQ(err.empty(), c.answers[i].err.empty()) << i << ": " << err;
        if (!err.empty()) {
          // Counts the answers with an error text, to be compared with the pings below. A bare AR
          // for an unhandled message does not count.
          ++reported;
          EXPECT_EQ(testing::FieldOf(answers[i], "ERR", 3), "207") << i;
          EXPECT_EQ(testing::FieldOf(answers[i], "ERR", 4), "F") << i;
        }
      }
      // Ends the service before the uploads are counted, so that no task can still add one.
      const std::string ended = connection.End();
      EXPECT_NE(ended.find(c.taskError), std::string::npos) << ended;
      EXPECT_EQ(ended.empty(), c.taskError.empty()) << ended;
      // Every error is reported once to each account of the connection.
      for (const std::string account : {"alice", "bob"}) {
        // Bob's account gets the report as well, even when only alice's practice was concerned.
        EXPECT_EQ(Platform().Uploads(testing::UploadFilter{.kind = "ping", .account = account}).size(), reported)
            << account;
      }
      if (c.check) c.check(Platform());
    }
  }

  // The practice's records of a kind whose field has the value.
  static std::vector<Json> With(const Json& records, const std::string& key, const Json& value) {
    std::vector<Json> out;
    for (const auto& r : records) {
      // The key is tested first, because reading an absent key from a constant JSON object is not
      // allowed.
      if (r.contains(key) && r[key] == value) out.push_back(r);
    }
    return out;
  }
};

// Covers messages for appointments, documents and requests, including those that go wrong.
TEST_F(IncomingEndToEnd, SchedulingDocumentAndOtherMessagesAreCarriedOutAndAnswered) {
  // Matches the path that both new and cancelled appointments are posted to. The case below uses
  // it for a new appointment, which is refused without ending the service.
  const Failure bulk400 = Failure::Status("POST", "calendar/events/bulk\\.json$", 400, 5);
  Failure unavailable = Failure::Status("POST", "request_rescheduling$", 400, 5);
  // The same status as bulk400, but with an error code of its own; the answer then says
  // "unavailable" and not "BadRequest".
  unavailable.errors = Json::parse(R"([{"code": "event_unavailable", "message": "Appointment is unavailable"}])");
  // The answer code follows the failure: a platform status of 400 gives AR, 500 gives AE. Whether
  // the service goes on is a separate matter: after a 400 it continues for a new appointment or an
  // unavailable reschedule, but ends for a document or a cancellation.
  Run({
      {"a result message: no handler", {kORU}, {{"AR", ""}}, ""},
      {"a merge while merging is off is refused",
       {MSH("ADT^A40", "A40-1") + kJane + "MRG|888^^^HOSP^PI\n", kORU},
       {{"AR", "not enabled"}, {"AR", ""}},
       ""},
      {"a new appointment",
       {MSH("SIU^S12", "S12-1") + kSIU},
       {{"AA", ""}},
       "",
       {},
       false,
       [](PlatformDouble& p) {
         const auto events = p.Uploads("bulk_appointments");
         // Exactly one upload, so bob's practice got none although it serves the same facility.
         ASSERT_EQ(events.size(), 1u);
         EXPECT_EQ(events[0]["practice"], "11");
         EXPECT_EQ(events[0]["events"][0]["action"], "created");
         // Jane's platform id, found through the hospital number 12345 in the PID segment.
         EXPECT_EQ(events[0]["events"][0]["attendant"]["id"], "3001");
       }},
      {"a platform appointment with a visit number: only the visit is assigned",
       {MSH("SIU^S13", "S13-1") + "SCH|5001^TRELVO-APPT\nPV1|1|O|||||||||||||||||V-1\n"},
       {{"AA", ""}},
       "",
       {},
       false,
       [](PlatformDouble& p) {
         EXPECT_EQ(p.Uploads("encounter_association").size(), 1u);
         // The message names an appointment that the platform already has, so it must not be
         // uploaded again.
         EXPECT_EQ(p.Uploads("bulk_appointments").size(), 0u);
       }},
      {"an appointment the platform answers 400 is refused; the connection goes on",
       {MSH("SIU^S12", "S12-2") + kSIU, kORU},
       {{"AR", "BadRequest"}, {"AR", ""}},
       "",
       {bulk400}},
      {"an appointment upload that fails with 500 ends the service",
       {MSH("SIU^S14", "S14-1") + kSIU},
       {{"AE", ": 500"}},
       ": 500",
       {Failure::Status("POST", "calendar/events/bulk\\.json$", 500, 5)}},
      {"a schedule request that only sets the attendant state",
       {MSH("SRM^S02", "S02-1") + "ARQ|1|5001-11^TRELVO-APPT\nAIS|1||KT01|||||||Started\n"},
       {{"AA", ""}},
       "",
       {},
       false,
       [](PlatformDouble& p) {
         // The id 5001-11 stands for event 5001 of practice 11. The state "Started" becomes
         // "in_treatment", and without a new time no reschedule may be sent.
         const auto states = p.Uploads("attendant_state");
         ASSERT_EQ(states.size(), 1u);
         EXPECT_EQ(states[0]["body"]["status"], "in_treatment");
         EXPECT_EQ(p.Uploads("reschedule").size(), 0u);
       }},
      {"a cancellation",
       {MSH("SRM^S04", "S04-1") + "ARQ|1|5001-11^TRELVO-APPT\n"},
       {{"AA", ""}},
       "",
       {},
       false,
       [](PlatformDouble& p) {
         const auto events = p.Uploads("bulk_appointments");
         ASSERT_EQ(events.size(), 1u);
         // A cancellation takes the same upload as a new appointment and differs in its action.
         EXPECT_EQ(events[0]["events"][0]["action"], "deleted");
       }},
      {"a cancellation with notification and no PID: notified with the stored attendant",
       {MSH("SRM^S05", "S05-1") + "ARQ|1|5001-11^TRELVO-APPT\nAIS|1||KT01|||||||||notify^true\n"},
       {{"AA", ""}},
       "",
       {},
       false,
       [](PlatformDouble& p) {
         const auto events = p.Uploads("bulk_appointments");
         ASSERT_EQ(events.size(), 1u);
         // The message has no PID segment, so this address can only come from the attendant stored
         // on the platform.
         EXPECT_EQ(events[0]["events"][0]["sent"]["notify_with"]["email"], "jane@example.org") << events[0].dump();
         EXPECT_EQ(events[0]["events"][0]["action"], "deleted");
       }},
      {"a reschedule request",
       {MSH("SRM^S03", "S03-1") + "ARQ|1|5001-11^TRELVO-APPT|||||||30|min|20240305100000\n"},
       {{"AA", ""}},
       "",
       {},
       false,
       [](PlatformDouble& p) { EXPECT_EQ(p.Uploads("reschedule").size(), 1u); }},
      {"a reschedule the platform refuses as unavailable is refused; the connection goes on",
       {MSH("SRM^S02", "S02-3") + "ARQ|1|5001-11^TRELVO-APPT|||||||30|min|20240305100000\n"
                                  "AIS|1||KT01|||||||Started\n",
        kORU},
       {{"AR", "unavailable"}, {"AR", ""}},
       "",
       {unavailable},
       false,
       [](PlatformDouble& p) { EXPECT_EQ(p.Uploads("attendant_state").size(), 0u); }},
      {"an event id the client refuses to put into a path is refused; the connection goes on",
       {MSH("SRM^S02", "S02-2") + "ARQ|1|..-11^TRELVO-APPT\nAIS|1||KT01|||||||Started\n", kORU},
       {{"AR", "api: "}, {"AR", ""}},
       ""},
      {"a document of a known patient",
       {MDM("T02-1", kJane)},
       {{"AA", ""}},
       "",
       {},
       false,
       [](PlatformDouble& p) {
         const auto entries = p.Uploads("medical_record_entry");
         ASSERT_EQ(entries.size(), 1u);
         EXPECT_EQ(entries[0]["patient_id"], "3001");
         // The file holds the decoded text, not the base64 form in which the message carried it.
         EXPECT_EQ(entries[0]["file"]["content_text"], kDocument);
       }},
      {"a document of a patient nobody knows is accepted and dropped",
       {MDM("T02-2", "PID|1||999^^^HOSP^PI||Niemand^Nora\n")},
       {{"AA", ""}},
       "",
       {},
       false,
       [](PlatformDouble& p) { EXPECT_EQ(p.Uploads("file_chunk").size(), 0u); }},
      // A platform failing for the time being: "AE", which the hospital
      // system resends; the service ends as before.
      {"a document whose upload fails with 500 is answered AE and ends the service",
       {MDM("T02-3", kJane)},
       {{"AE", ": 500"}},
       ": 500",
       {Failure::Status("POST", "files/v1/chunk\\.json$", 500, 5)}},
      {"a document whose upload the platform refuses with 400 is answered AR and ends the service",
       {MDM("T02-4", kJane)},
       {{"AR", "BadRequest"}},
       "BadRequest",
       {Failure::Status("POST", "files/v1/chunk\\.json$", 400, 5)}},
      {"a cancellation that fails with 500 is answered AE and ends the service",
       {MSH("SRM^S04", "S04-2") + "ARQ|1|5001-11^TRELVO-APPT\n"},
       {{"AE", ": 500"}},
       ": 500",
       {Failure::Status("POST", "calendar/events/bulk\\.json$", 500, 5)}},
      {"a cancellation the platform refuses with 400 is answered AR and ends the service",
       {MSH("SRM^S04", "S04-3") + "ARQ|1|5001-11^TRELVO-APPT\n"},
       {{"AR", "BadRequest"}},
       "BadRequest",
       {Failure::Status("POST", "calendar/events/bulk\\.json$", 400, 5)}},
      {"a facility no account serves ends the service",
       {MSH("ADT^A08", "A08-5", "NOWHERE") + kJane},
       {{"AR", "no trelvo account with hl7_facility that matched MSH-6 of the received message: NOWHERE"}},
       "no trelvo account with hl7_facility"},
  });
}

// The patient uploads and merges of the account set.
TEST_F(IncomingEndToEnd, PatientMessagesAreCarriedOutAndAnswered) {
  // After the failures, the values by position are merging, the check and claiming; cases that
  // need only claiming pass false and nullptr before it.
  Run({
      {"a patient update of a known patient",
       {MSH("ADT^A08", "A08-1") + kJane},
       {{"AA", ""}},
       "",
       {},
       false,
       [](PlatformDouble& p) {
         const auto jane = With(p.Records("patients", "11"), "id", "3001");
         ASSERT_EQ(jane.size(), 1u);
         // The name comes from the message, while the e-mail address, which the message does not
         // carry, has to survive the update.
         EXPECT_EQ(jane[0]["attributes"]["first_name"], "Janet");
         EXPECT_EQ(jane[0]["attributes"]["email"], "jane@example.org");
       }},
      {"a patient update with a visit, claiming on: an invitation, the visit assigned to the patient",
       {MSH("ADT^A01", "A01-1") + kJane + "PV1|1|O|||||||||||||||||V-7\n"},
       {{"AA", ""}},
       "",
       {},
       false,
       [](PlatformDouble& p) {
         const auto invitations = p.Uploads(testing::UploadFilter{.kind = "patient_invitation", .practice = "11"});
         ASSERT_EQ(invitations.size(), 1u);
         // The PID segment has no e-mail address, so the invitation must have taken it from the
         // stored patient.
         EXPECT_EQ(invitations[0]["body"].dump().find("jane@example.org") != std::string::npos, true)
             << invitations[0].dump();
         const auto visits = p.Uploads(testing::UploadFilter{.kind = "encounter_association", .practice = "11"});
         ASSERT_EQ(visits.size(), 1u);
         EXPECT_EQ(visits[0]["body"]["encounter_association"]["encounter_xref"], "V-7") << visits[0].dump();
       },
       true},
      {"a patient update of an unknown patient",
       {MSH("ADT^A08", "A08-2") + "PID|1||777^^^HOSP^PI||Neu^Nina\n"},
       {{"AA", ""}},
       "",
       {},
       false,
       [](PlatformDouble& p) {
         // The hospital number becomes the xref of a newly created patient.
         const auto nina = With(p.Records("patients", "11"), "xref", "777");
         ASSERT_EQ(nina.size(), 1u);
         EXPECT_EQ(nina[0]["attributes"]["last_name"], "Neu");
       }},
      {"a PID without identification is refused; the connection goes on",
       {MSH("ADT^A08", "A08-3") + "PID|1||||Doe^John\n", kORU},
       {{"AR", "no patient identification provided in PID segment"}, {"AR", ""}},
       ""},
      {"a merge",
       {MSH("ADT^A40", "A40-2") + kJane + "MRG|888^^^HOSP^PI\n"},
       {{"AA", ""}},
       "",
       {},
       true,
       [](PlatformDouble& p) {
         const auto merges = p.Uploads(testing::UploadFilter{.kind = "patient_merge", .practice = "11"});
         ASSERT_EQ(merges.size(), 1u);
         // The PID segment names the patient who stays (12345, id 3001) and MRG the one to be
         // merged into it (888, id 3002).
         EXPECT_EQ(merges[0]["target"], "3001");
         EXPECT_EQ(merges[0]["duplicates"], Json::array({"3002"}));
       }},
      {"a patient upload that fails with 500 is answered AE and ends the service",
       {MSH("ADT^A08", "A08-4") + kJane},
       {{"AE", ": 500"}},
       ": 500",
       {Failure::Status("POST", "patients/bulk\\.json$", 500, 5)}},
      {"a patient upload whose connection the platform drops is answered AE",
       {MSH("ADT^A08", "A08-5") + kJane},
       {{"AE", "max retries (1) exceeded"}},
       "max retries (1) exceeded",
       {[] {
         // A dropped connection has no status, so this failure is put together field by field.
         Failure drop;
         drop.method = "POST";
         drop.path = "patients/bulk\\.json$";
         drop.mode = "drop";
         // One retry makes two attempts; five drops outlast both, so the upload cannot succeed on
         // a later try.
         drop.times = 5;
         return drop;
       }()}},
      {"a patient upload the platform refuses with 400 is answered AR and ends the service",
       {MSH("ADT^A08", "A08-6") + kJane},
       {{"AR", "BadRequest"}},
       "BadRequest",
       {Failure::Status("POST", "patients/bulk\\.json$", 400, 5)}},
      {"an invitation that fails with 500 is answered AE and ends the service",
       {MSH("ADT^A08", "A08-7") + kJane},
       {{"AE", "failed platform request to create a patient invitation: max retries (1) exceeded"}},
       ": 500",
       {Failure::Status("POST", "patient_invitations", 500, 5)},
       false,
       nullptr,
       true},
      {"an invitation the platform refuses with 422 is answered AR and ends the service",
       {MSH("ADT^A08", "A08-8") + kJane},
       {{"AR", "failed platform request to create a patient invitation: permanent error"}},
       "UnprocessableEntity",
       {Failure::Status("POST", "patient_invitations", 422, 5)},
       false,
       nullptr,
       true},
  });
}

// Follows a document too big for one request: the chunks must arrive in order, the file comes
// after them, and the record entry that needs the file comes last.
TEST_F(IncomingEndToEnd, ALargeDocumentGoesUpInChunksInTheirOrderBeforeFileAndEntry) {
  // 12 MiB, which is 12582912 bytes: two full chunks of 5 MiB and a rest of 2 MiB.
  std::vector<std::uint8_t> document(12 << 20);
  // The pattern repeats every 251 bytes, which does not divide the chunk size: the first chunk
  // starts with 0, the second with 3. Swapped chunks would therefore give a different file.
  for (size_t i = 0; i < document.size(); ++i) document[i] = static_cast<std::uint8_t>(i * 31 % 251);
  const std::string base64 = util::EncodeBase64(document);
  std::string message = MDM("T02-L", kJane);
  // Replaces the 20 characters of the small document in OBX-5. The text must match the one in MDM
  // exactly, otherwise find fails and replace throws.
  message.replace(message.find("SGFsbG8sIFdlbHQhCg=="), 20, base64);

  // This test does not go through Run, so it resets the platform and clears the sign-in requests
  // itself.
  Platform().Reset(Seed());
  Connection connection(Platform(), std::make_shared<Settings>());
  Platform().ClearRequests();
  // mllp_send gathers its input in quadratic time: the test library's
  // client sends this one.
  auto client = testing::PeerConn::Dial(connection.Address());
  client->WriteMessage(Segments(message));
  // The long limit leaves time for the whole upload, as the answer comes only after the platform
  // has taken everything.
  EXPECT_EQ(testing::FieldOf(client->ReadMessage(std::chrono::seconds(120)), "MSA", 1), "AA");

  std::vector<std::string> posts;
  for (const auto& r : Platform().Requests({.method = "POST", .path = "chunk|file|entries"})) posts.push_back(r.path);
  // Three chunks, one file and one entry; a repeated request would show up here as a sixth.
  ASSERT_EQ(posts.size(), 5u);
  for (size_t i = 0; i < 3; ++i) EXPECT_NE(posts[i].find("chunk.json"), std::string::npos) << posts[i];
  EXPECT_NE(posts[3].find("file.json"), std::string::npos) << posts[3];
  EXPECT_NE(posts[4].find("entries.json"), std::string::npos) << posts[4];

  std::vector<int> positions;
  std::vector<int64_t> sizes;
  for (const auto& chunk : Platform().Uploads("file_chunk")) {
    positions.push_back(chunk["position"].get<int>());
    sizes.push_back(chunk["size"].get<int64_t>());
  }
  // Positions count from 1, not from 0.
  EXPECT_EQ(positions, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(sizes, (std::vector<int64_t>{5 << 20, 5 << 20, 2 << 20}));
  const auto files = Platform().Uploads("file");
  ASSERT_EQ(files.size(), 1u);
  // Compares inside EXPECT_TRUE so that a mismatch does not print both texts, each 16 MiB long in
  // base64.
  EXPECT_TRUE(files[0]["content_b64"] == base64) << "the stored file differs from OBX-5";
}

// The sender gets a normal answer for a dropped document, so the log is where the loss can be
// traced to its message.
TEST_F(IncomingEndToEnd, ADocumentNobodyKnowsIsLoggedWithItsMessageId) {
  // Set up before the connection, so that it is already capturing when the message is handled.
  testing::LogCapture log;
  Platform().Reset(Seed());
  Connection connection(Platform(), std::make_shared<Settings>());
  ASSERT_EQ(connection.Send({MDM("T02-9", "PID|1||999^^^HOSP^PI\n")}).size(), 1u);
  const auto record = log.Find("MDM document not stored: no selected account knows the patient");
  ASSERT_TRUE(record);
  // The id is the one from the MSH segment, by which the hospital can find the message again.
  EXPECT_EQ(testing::AttrText(*record, "messageId"), "T02-9");
}

}  // namespace incoming_e2e_test
}  // namespace varnel::cmd::varnel::runner
