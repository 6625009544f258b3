/*
 * Drives a pollingAdapter against an MLLP peer on loopback and checks which HL7 messages go out
 * for patient, calendar and medical record changes, how the peer's reply is judged, and what
 * reaches the log and the error text. A case starts a Peer with a Script, builds an adapter for
 * its address through the fixture, passes in one event and then compares what the peer recorded.
 * Account settings come from TOML loaded through the real configuration code. The adapter refers
 * to the fixture's log, so ResetLog has to run before Adapter in each case. The last test checks
 * the account settings alone, without a peer.
 */
#include "cmd/varnel/runner/polling_adapter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hl7/mllp/sender/sender.h"
#include "hl7/writer/writer.h"
#include "testing/errors.h"
#include "testing/log_capture.h"
#include "testing/mllp.h"
#include "testing/pinned_zone.h"
#include "testing/scratch.h"
#include "util/json/json.h"

namespace varnel::cmd::varnel::runner {
namespace polling_adapter_test {

using namespace std::chrono_literals;
using trelvo::api::AuditEntryAppointment;
using trelvo::api::DecryptedPatient;

// Planted in every patient: no error text may carry it.
const std::string kSecretName = "Geheimnachname";

// How the peer answers each message it reads.
enum class Answer { Code, NoMSA, Garbage, Silent, Close };

// The defaults accept, so a Peer made from {} answers AA to each message. The code is used for
// Answer::Code alone.
struct Script {
  Answer answer = Answer::Code;
  std::string code = "AA";  // MSA-1 for Answer::Code
};

// The reply to a message whose MSH-10 is id.
std::string Reply(const std::string& code, const std::string& id) {
  // The code is inserted without escaping, so separators in it take effect: "AE^xxx" makes an
  // MSA-1 whose first component is AE and whose second is xxx.
  return "MSH|^~\\&|KIS|KLINIK|||20240305101500||ACK|R-1|P|2.5\rMSA|" + code + "|" + id;
}

// An MLLP peer on loopback that records every message and answers it as
// scripted.
class Peer {
 public:
  explicit Peer(Script script) : script_(std::move(script)) {}

  const std::string& Address() const { return peer_.Address(); }
  int Accepted() const { return peer_.Accepted(); }
  // Returns a copy made under the lock, because Serve may still be adding messages while a test
  // reads them.
  std::vector<std::string> Received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  // Handles one connection, message after message. Only Answer::Close returns from the loop; any
  // other end has to come as an exception out of the connection calls.
  void Serve(testing::PeerConn& conn) {
    for (;;) {
      const std::string message = conn.ReadMessage();
      {
        // Recorded before the answer is written: once the adapter has its reply, Received() is
        // sure to hold the message. The other way round, a test could look too early. The lock is
        // released before the write, so a slow write does not block Received().
        std::lock_guard lock(mu_);
        received_.push_back(message);
      }
      const std::string id = testing::FieldOf(message, "MSH", 10);
      switch (script_.answer) {
        case Answer::Code:
          conn.WriteMessage(Reply(script_.code, id));
          break;
        case Answer::NoMSA:
          conn.WriteMessage("MSH|^~\\&|KIS|KLINIK|||20240305101500||ACK|R-1|P|2.5");
          break;
        case Answer::Garbage:
          conn.WriteMessage("no HL7 at all");
          break;
        case Answer::Silent:
          break;  // reads on until the sender gives up on the connection
        case Answer::Close:
          // The message has been read and recorded by now, so the sender loses the connection
          // while waiting for a reply, and each of its attempts shows up in Received().
          conn.Shutdown();
          return;
      }
    }
  }

  Script script_;
  std::mutex mu_;
  std::vector<std::string> received_;
  // Must stay the last member: its handler uses script_, mu_ and received_, which therefore have
  // to be constructed before it and destroyed after it.
  testing::ScriptedPeer peer_{[this](testing::PeerConn& conn, int) { Serve(conn); }};
};

// UpdatedAt is set because an update without it is refused before anything is sent; PatientChanges
// resets it to show that.
DecryptedPatient Patient() {
  DecryptedPatient p;
  p.ID = "4711";
  p.LastName = kSecretName;
  p.FirstName = "Erika";
  p.BornOn = "1980-01-01";
  p.UpdatedAt = util::Time::FromCivil(2024, 3, 5, 10, 0, 0, 0, util::Zone::Local());
  return p;
}

std::string MessageType(const std::string& message) { return testing::FieldOf(message, "MSH", 9); }

// The address is only there to make the table complete, since Adapter connects to the peer's own
// address. "dev-1" is the resource_xref that Audit puts in its block, so calendar events find a
// mapped resource type.
const std::string kConfig = R"(
[trelvo.accounts.praxis]
hl7_facility = "CONFIGURED"
[mllp.sender]
address = "127.0.0.1:1"
receiving_application = "KIS"
[mappings]
resource_types = [{ xref = "dev-1", type = "general" }]
)";

class PollingAdapterTest : public testing::PinnedZoneTest {
 protected:
  // The settings of the config's first account, signed in with the given
  // HL7 facility.
  std::shared_ptr<senderConfigurationForAccount> Settings(const std::string& toml,
                                                          const std::string& facility = "PRAXIS") {
    // Every call writes the same file name again, which is fine because the file is loaded at
    // once.
    auto cfg = config::LoadFile(scratch_.Write("varnel.toml", toml));
    // The TOML names no connection of its own, so its accounts are found under "default"; at()
    // throws if that is not so.
    const auto conn = cfg->connectionsWithDefaults().at("default");
    auto account = std::make_shared<trelvo::accounts::AuthenticatedAccountAPI>();
    account->Name = conn.connection.accounts.at(0).name;
    // An empty facility leaves the account's own unset, which is how the tests reach the values
    // that apply in its absence.
    if (!facility.empty()) account->Facility.SetString(facility);
    return std::make_shared<senderConfigurationForAccount>(
        conn.SenderConfiguration().second, conn.connection.accounts.at(0),
        trelvo::accounts::TrelvoAPIWithPollingHandler{account, nullptr});
  }

  // A sender to the peer that waits replyTimeout for a reply and pauses
  // barely between attempts.
  std::shared_ptr<pollingAdapter> Adapter(const Peer& peer, bool ignorePeerErrors = false,
                                          std::shared_ptr<const api_adapter::SenderSettings> settings = nullptr,
                                          std::chrono::nanoseconds replyTimeout = 60s) {
    hl7::mllp::sender::Options options;
    options.reply_timeout = replyTimeout;
    // Keeps the cases that fail all three attempts quick.
    options.retry_pause = 1ms;
    std::shared_ptr<hl7::mllp::sender::Sender> sender =
        hl7::mllp::sender::MakeOutgoingHL7Connection(peer.Address(), hl7::writer::Encoder{}, nullptr, options);
    // Cases that do not care about settings pass none and get those of kConfig.
    if (settings == nullptr) settings = Settings(kConfig);
    // The log is passed as an object and not as a pointer: replacing log_ afterwards leaves this
    // adapter with the destroyed one.
    return newPollingAdapter(sender, util::Context(), *log_, "praxis", ignorePeerErrors, settings);
  }

  // A fresh log for each case; adapters made before refer to the old one.
  void ResetLog() { log_ = std::make_unique<testing::RecordingLogger>(); }

  testing::ScratchDir scratch_;
  std::unique_ptr<testing::RecordingLogger> log_ = std::make_unique<testing::RecordingLogger>();
};

// The search goes on behind the inserted text, so a replacement may contain what it replaces.
// DocumentFanOut relies on this when it swaps "[mllp.sender]\n" for the same header plus a line;
// searching from the same place again would never end. from must not be empty, as an empty one
// matches at every position and the loop would not finish.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// In a raw string every backslash counts: the text has four of them where the reply's MSH-2 has
// one, and a backslash with the letter n between the segments. The log shows the reply with that
// backslash doubled; quoting it for the error doubles it again.
const std::string kTemporary =
    R"(runner: message rejected by recipient with a temporary error ({code}):
Sent: message id "{id}"
Reply: "MSH|^~\\\\&|KIS|KLINIK|||20240305101500||ACK|R-1|P|2.5\nMSA|{code}|{id}")";
const std::string kUnexpected = "runner: expected acknowledge, but received message has unexpected value at MSA-1 ";
const std::string kSendFailed = "mllp/channel: failed to send message after 3 attempts: ";

// What the peer sent back is the peer's to make as long as it likes: an
// error that quotes it cuts it after 256 bytes.
TEST_F(PollingAdapterTest, ALongReplyIsCutInTheError) {
  // The first case quotes 256 of the 300 characters and then gives the full length, "... (300
  // bytes)". In the second, MSA-1 still starts with the component AE, so it is judged a temporary
  // error, and the long text only swells the quoted reply.
  const struct {
    const char* name;
    std::string code;
    std::string start;  // of the error
    std::string end;
  } cases[] = {
      {"a long MSA-1", std::string(300, 'Z'), kUnexpected + "\"" + std::string(256, 'Z') + "\"", "... (300 bytes)"},
      {"a temporary error with a long text beside it", "AE^" + std::string(100000, 'x'),
       "runner: message rejected by recipient with a temporary error (AE):\nSent: message id ", " bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer({Answer::Code, c.code});
    auto adapter = Adapter(peer, false, nullptr, 60s);
    const ErrorPtr err = testing::CatchError([&] { adapter->OnPatientUpdate({"praxis", Patient()}); });
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->Text().starts_with(c.start)) << err->Text().substr(0, 400);
    EXPECT_TRUE(err->Text().ends_with(c.end)) << err->Text().substr(0, 400);
    // Leaves room for the fixed wording, the message id and one cut quotation, but not for a reply
    // of 100000 bytes.
    EXPECT_LT(err->Text().size(), 700u);
  }
}

// The peer's MSA-1 decides whether a change counts as done; a failed send
// is the sender's error, unchanged; no error text carries patient data,
// while the local log keeps the messages.
TEST_F(PollingAdapterTest, ReplyJudging) {
  // The flags belong to the row's outcome: prefix marks a failed send, which also means three
  // attempts and an empty reply in the log; permanent means a third log line although no error is
  // thrown.
  struct Case {
    const char* name;
    Script script;
    bool ignore;
    std::string error;       // {code} and {id} filled in; "" for success
    bool prefix = false;     // error is only the start of the text
    bool permanent = false;  // the permanent rejection is logged
  };
  // AA and CA count as done. AE and CE are errors unless peer errors are ignored. AR and CR also
  // count as done, since the rejection is final, but are logged. Anything else is an error even
  // with ignoring on, and the match is exact: "aa" and "AAA" are both refused.
  const Case cases[] = {
      {"AA", {Answer::Code, "AA"}, false, ""},
      {"CA", {Answer::Code, "CA"}, false, ""},
      {"AE", {Answer::Code, "AE"}, false, kTemporary},
      {"CE", {Answer::Code, "CE"}, false, kTemporary},
      {"AE ignored", {Answer::Code, "AE"}, true, ""},
      {"CE ignored", {Answer::Code, "CE"}, true, ""},
      {"AR", {Answer::Code, "AR"}, false, "", false, true},
      {"CR", {Answer::Code, "CR"}, false, "", false, true},
      {"lower case", {Answer::Code, "aa"}, false, kUnexpected + "\"aa\""},
      {"lower case is not a temporary error to ignore", {Answer::Code, "ae"}, true, kUnexpected + "\"ae\""},
      {"too long", {Answer::Code, "AAA"}, false, kUnexpected + "\"AAA\""},
      {"empty", {Answer::Code, ""}, false, kUnexpected + "\"\""},
      {"no MSA", {Answer::NoMSA}, false, kUnexpected + "\"\""},
      {"silent peer", {Answer::Silent}, false, kSendFailed, true},
      {"peer closes", {Answer::Close}, false, kSendFailed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetLog();
    Peer peer(c.script);
    // Only a peer that never answers needs a short wait.
    auto adapter = Adapter(peer, c.ignore, nullptr, c.script.answer == Answer::Silent ? 100ms : 60s);
    const ErrorPtr err = testing::CatchError([&] { adapter->OnPatientUpdate({"praxis", Patient()}); });

    const auto received = peer.Received();
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(MessageType(received[0]), "ADT^A08^ADT_A01");
    // The adapter chooses the message id, so it is read from what the peer received and then
    // filled into the expected text.
    const std::string id = testing::FieldOf(received[0], "MSH", 10);
    const std::string want = ReplaceAll(ReplaceAll(c.error, "{code}", c.script.code), "{id}", id);
    const std::string got = err ? err->Text() : "";
    if (c.prefix) {
      // What follows the prefix comes from the transport and can differ, so only the start is
      // compared.
      EXPECT_EQ(got.substr(0, want.size()), want) << got;
    } else {
      EXPECT_EQ(got, want);
    }
    EXPECT_EQ(got.find(kSecretName), std::string::npos) << got;
    // A message goes out once for a reply; a failed exchange is tried again.
    EXPECT_EQ(received.size(), c.prefix ? 3u : 1u);

    const auto lines = log_->Lines();
    // One line for the message and one for the reply, written even when no reply came; a permanent
    // rejection adds the third.
    ASSERT_EQ(lines.size(), c.permanent ? 3u : 2u);
    EXPECT_EQ(lines[0].rfind("INFO Account: praxis, Sending message:\nMSH|", 0), 0u) << lines[0];
    // The message in the log is whole, patient name included, in contrast to the error text
    // checked above.
    EXPECT_NE(lines[0].find(kSecretName), std::string::npos);
    if (c.prefix) {
      EXPECT_EQ(lines[1], "INFO Account: praxis, Received reply:\n");
    } else {
      // Two backslashes in the log for the single one in MSH-2.
      EXPECT_EQ(lines[1].rfind("INFO Account: praxis, Received reply:\nMSH|^~\\\\&|KIS|", 0), 0u) << lines[1];
    }
    if (c.permanent) {
      const std::string head =
          "INFO runner: message rejected by recipient with a permanent error (" + c.script.code + "):\nSent:\n\"MSH|";
      EXPECT_EQ(lines[2].rfind(head, 0), 0u) << lines[2];
      EXPECT_NE(lines[2].find(kSecretName), std::string::npos);
      // Four backslashes, because the reply is quoted here on top of the log's own doubling.
      EXPECT_NE(lines[2].find("\nReply:\n\"MSH|^~\\\\\\\\&|KIS|"), std::string::npos) << lines[2];
    }
  }
}

// A reply that does not parse fails the change with the sender's error,
// without a second try.
TEST_F(PollingAdapterTest, UnreadableReplyFailsUnchanged) {
  Peer peer({Answer::Garbage});
  auto adapter = Adapter(peer);
  const std::string got = testing::ErrorText([&] { adapter->OnPatientUpdate({"praxis", Patient()}); });
  // Needed because the prefix checks below would also pass on the text that stands for no error.
  EXPECT_NE(got, "<no error>");
  // Neither the runner's prefix nor that of the retry loop may appear: the sender's error comes
  // through as it is, not reworded as a judged reply or as a send that used up its attempts.
  EXPECT_EQ(got.rfind("runner:", 0), std::string::npos) << got;
  EXPECT_EQ(got.rfind("mllp/channel:", 0), std::string::npos) << got;
  EXPECT_EQ(got.find(kSecretName), std::string::npos) << got;
  EXPECT_EQ(peer.Received().size(), 1u);
}

// A deleted patient goes out as A29; the zero deletion time is no deletion.
TEST_F(PollingAdapterTest, PatientChanges) {
  struct Case {
    const char* name;
    std::optional<util::Time> deletedAt;
    bool updatedAt;
    std::string type;  // of the message sent; "" for none
    std::string error;
  };
  const util::Time deleted = util::Time::FromCivil(2024, 3, 6, 8, 0, 0, 0, util::Zone::Local());
  // A deletion is decided first and does not need an update time; without a deletion, a missing
  // update time is an error.
  const Case cases[] = {
      {"updated", std::nullopt, true, "ADT^A08^ADT_A01", ""},
      {"zero deletion time", util::Time{}, true, "ADT^A08^ADT_A01", ""},
      {"deleted", deleted, true, "ADT^A29^ADT_A21", ""},
      {"deleted without update time", deleted, false, "ADT^A29^ADT_A21", ""},
      {"no update time", std::nullopt, false, "", "adapter: patient has no updated_at time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetLog();
    Peer peer({});
    auto adapter = Adapter(peer);
    DecryptedPatient patient = Patient();
    patient.DeletedAt = c.deletedAt;
    if (!c.updatedAt) patient.UpdatedAt.reset();
    const ErrorPtr err = testing::CatchError([&] { adapter->OnPatientUpdate({"praxis", patient}); });
    EXPECT_EQ(testing::TextOf(err), c.error.empty() ? "<no error>" : c.error);
    const auto received = peer.Received();
    if (c.type.empty()) {
      // No connection was even accepted, so the conversion fails before the sender is used, and
      // nothing is logged as sent.
      EXPECT_EQ(peer.Accepted(), 0);
      EXPECT_TRUE(log_->Lines().empty());
    } else {
      ASSERT_EQ(received.size(), 1u);
      EXPECT_EQ(MessageType(received[0]), c.type);
      // The name is sent with a deletion as well as with an update.
      EXPECT_EQ(testing::FieldOf(received[0], "PID", 5).rfind(kSecretName, 0), 0u);
    }
  }
}

// Builds the event by parsing JSON, the way the feed's data is read. appointmentExtra is pasted in
// as it stands between two members, so it must bring its own trailing comma. The block repeats the
// appointment's times, 09:30 to 09:50, which fits the 1200 seconds.
trelvo::api::CalendarAuditDetail Audit(const std::string& action, const std::string& appointmentExtra = "") {
  trelvo::api::CalendarAuditDetail audit;
  util::json::Read(util::json::Parse(R"({"action": ")" + action + R"(", "appointment": {
      "id": "9", "practice_id": "3", "name": "Kontrolle", )" +
                                     appointmentExtra + R"(
      "starts_at": "2024-07-01T09:30:00+02:00", "ends_at": "2024-07-01T09:50:00+02:00",
      "duration_in_seconds": 1200,
      "blocks": [{"id": 20, "resource_id": 41, "resource_xref": "dev-1", "resource_name": "Sono",
                  "starts_at": "2024-07-01T09:30:00+02:00", "ends_at": "2024-07-01T09:50:00+02:00"}]}})"),
                   audit);
  return audit;
}

// An action the platform's feed would not deliver.
trelvo::api::CalendarAuditDetail Unsupported() {
  trelvo::api::CalendarAuditDetail audit = Audit("update");
  // Set on the finished structure, so the JSON reader never sees the unknown action and the
  // adapter has to refuse it itself.
  audit.Action = trelvo::api::AuditAction("bogus");
  return audit;
}

// Calendar changes go out as SIU; an appointment of the other system gives
// nothing to send, which is neither sent nor logged; a conversion error
// passes unchanged with nothing sent.
TEST_F(PollingAdapterTest, CalendarChanges) {
  struct Case {
    const char* name;
    trelvo::api::CalendarAuditDetail audit;
    bool patient;
    std::string type;
    std::string error;
  };
  // The third row differs from the first only in the appointment's xref entry, which is what makes
  // it the other system's.
  const Case cases[] = {
      {"update with attendant", Audit("update"), true, "SIU^S14^SIU_S12", ""},
      {"create", Audit("create"), false, "SIU^S12^SIU_S12", ""},
      {"the other system's appointment", Audit("update", R"("xref": "",)"), true, "", ""},
      {"unsupported action", Unsupported(), true, "", "adapter: unsupported audit action bogus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetLog();
    Peer peer({});
    auto adapter = Adapter(peer);
    trelvo::polling::AuditEvent event{"praxis", std::nullopt, c.audit};
    if (c.patient) event.Patient = Patient();
    const ErrorPtr err = testing::CatchError([&] { adapter->OnAuditEvent(util::Context(), event); });
    EXPECT_EQ(testing::TextOf(err), c.error.empty() ? "<no error>" : c.error);
    if (c.type.empty()) {
      // Holds for both reasons to send nothing, the skipped appointment and the conversion error:
      // no connection and no log line.
      EXPECT_EQ(peer.Accepted(), 0);
      EXPECT_TRUE(log_->Lines().empty());
    } else {
      const auto received = peer.Received();
      ASSERT_EQ(received.size(), 1u);
      EXPECT_EQ(MessageType(received[0]), c.type);
      // PID-5 is filled exactly when the event brought a patient; a calendar change without one is
      // still sent.
      EXPECT_EQ(testing::FieldOf(received[0], "PID", 5).empty(), !c.patient);
    }
  }
}

trelvo::api::DecryptedMedicalRecordEntry Entry() {
  trelvo::api::DecryptedMedicalRecordEntry entry;
  entry.ID = "e-1";
  entry.Xref = "DOC-1";
  entry.AttachmentFilename = "befund.pdf";
  const std::vector<std::uint8_t> document{'%', 'P', 'D', 'F'};
  // The bytes are captured by value because the callback is called after this function has
  // returned.
  entry.GetDecryptedFileData = [document](const util::Context&) -> std::optional<trelvo::api::FileReader> {
    return trelvo::api::FileReader(document);
  };
  return entry;
}

// Which documents go out, one MDM T02 per appointment that qualifies, and
// the first failed send stops the rest.
TEST_F(PollingAdapterTest, DocumentFanOut) {
  // The second member is the encounter id, expected in PV1-19; A2 has none here, so the encounter
  // setting decides whether it is sent.
  const std::vector<AuditEntryAppointment> oneWithEncounter{{"A1", "E1"}, {"A2", ""}};
  const std::vector<AuditEntryAppointment> bothWithEncounter{{"A1", "E1"}, {"A2", "E2"}};
  struct Case {
    const char* name;
    bool requiresEncounter;
    std::string event;
    std::string scan;
    std::vector<AuditEntryAppointment> appointments;
    std::vector<std::string> sent;  // PV1-19 of each message sent, "-" without PV1
    std::string error = "";
    bool entry = true;
    bool patient = true;
    std::string code = "AA";
  };
  // Three conditions must hold before the appointments matter: an entry is present, the event is
  // one of create, create_encounter or update, and the scan result is passed or not_scanned. A
  // pending or missing result holds the document back just like an infected one. In the sent
  // lists, "" is a PV1 without a visit number and "-" is a message without a PV1, which occurs
  // when there is no appointment at all.
  const Case cases[] = {
      {"encounter required: only the appointment with one", true, "create", "passed", oneWithEncounter, {"E1"}},
      {"encounter not required: every appointment", false, "create", "passed", oneWithEncounter, {"E1", ""}},
      {"no appointments, encounter not required: one without", false, "create", "passed", {}, {"-"}},
      {"no appointments, encounter required: nothing", true, "create", "passed", {}, {}},
      {"create_encounter, not scanned", true, "create_encounter", "not_scanned", bothWithEncounter, {"E1", "E2"}},
      {"update, infected", true, "update", "infected", bothWithEncounter, {}},
      {"update, scan pending", true, "update", "pending", bothWithEncounter, {}},
      {"update, no scan result", true, "update", "", bothWithEncounter, {}},
      {"delete", true, "delete", "passed", bothWithEncounter, {}},
      {"no entry", true, "create", "passed", bothWithEncounter, {}, "", false},
      {"no patient: conversion error, nothing sent",
       true,
       "create",
       "passed",
       bothWithEncounter,
       {},
       "mdm: patient is missing",
       true,
       false},
      {"first send rejected: the second is not sent",
       true,
       "update",
       "passed",
       bothWithEncounter,
       {"E1"},
       "runner: message rejected by recipient with a temporary error (AE):",
       true,
       true,
       "AE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer({Answer::Code, c.code});
    // The line goes directly below the header so that it falls into the [mllp.sender] table and
    // not into the one after it.
    auto settings = Settings(ReplaceAll(
        kConfig, "[mllp.sender]\n",
        std::string("[mllp.sender]\nmdm_out_requires_encounter = ") + (c.requiresEncounter ? "true\n" : "false\n")));
    auto adapter = Adapter(peer, false, settings);
    trelvo::polling::MedicalRecordAuditEvent event;
    event.Audit.event = c.event;
    // Without this, Entry stays unset, and the event is passed over without an error.
    if (c.entry) event.Entry = Entry();
    event.Appointments = c.appointments;
    if (c.patient) event.Patient = Patient();
    event.VirusScanResult = c.scan;
    const std::string got = testing::ErrorText([&] { adapter->OnMedicalRecordEvent(util::Context(), event); });
    if (c.error.empty()) {
      EXPECT_EQ(got, "<no error>");
    } else {
      // Only the start is compared, since the rest of a temporary error holds the message id,
      // which differs from run to run.
      EXPECT_EQ(got.substr(0, c.error.size()), c.error) << got;
    }
    EXPECT_EQ(got.find(kSecretName), std::string::npos) << got;
    std::vector<std::string> sent;
    for (const auto& m : peer.Received()) {
      EXPECT_EQ(MessageType(m), "MDM^T02^MDM_T02");
      sent.push_back(m.find("\rPV1|") == std::string::npos ? "-" : testing::FieldOf(m, "PV1", 19));
    }
    // Compares number and order together. In the AE row the first send throws, so E2 must be
    // missing although its appointment qualifies.
    EXPECT_EQ(sent, c.sent);
  }
}

// The settings of an account: its connection's sender table with the
// account's own HL7 facility first.
TEST_F(PollingAdapterTest, SenderSettingsOfAnAccount) {
  struct Case {
    const char* name;
    std::string senderTable;
    std::string facility;  // of the signed-in account
    std::string msh;       // MSH-3 to MSH-6, MSH-12, MSH-19
  };
  // The signed-in account's facility comes first, then the sender table's sending_facility, then
  // the built-in "trelvo". The last row has both PRAXIS and HAUS, and PRAXIS wins. The
  // hl7_facility from the TOML, CONFIGURED, is never what MSH-4 shows.
  const Case cases[] = {
      {"the account's facility", "", "PRAXIS", "trelvo-varnel|PRAXIS|||2.5|de-DE"},
      {"the sender table's facility", "sending_facility = \"HAUS\"\n", "", "trelvo-varnel|HAUS|||2.5|de-DE"},
      {"built-in", "", "", "trelvo-varnel|trelvo|||2.5|de-DE"},
      {"sender table values",
       "sending_application = \"APP\"\nsending_facility = \"HAUS\"\nreceiving_application = \"KIS\"\n"
       "receiving_facility = \"KLINIK\"\nhl7_version = \"2.6\"\nmsh_principal_language = \"en-GB\"\n",
       "PRAXIS", "APP|PRAXIS|KIS|KLINIK|2.6|en-GB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = Settings("[trelvo.accounts.praxis]\nhl7_facility = \"CONFIGURED\"\n[mllp.sender]\n" + c.senderTable,
                             c.facility);
    const hl7::Segment msh = settings->MSHFactory().MSH("ADT", "A08", "ADT_A01");
    std::string got;
    for (int f : {3, 4, 5, 6, 12, 19}) {
      // Relies on MSH-3 being filled, as it is in every row: were it empty, the first separator
      // would be left out and the fields would shift.
      if (!got.empty()) got += "|";
      // An absent field becomes an empty one, so a row without a receiver reads
      // "trelvo-varnel|PRAXIS|||2.5|de-DE", with nothing in MSH-5 and MSH-6.
      got += msh.GetString(f, 1, 1, 1).value_or("");
    }
    EXPECT_EQ(got, c.msh);
  }

  // An account table alone is enough to load. With nothing else set, documents need an encounter
  // and the internal appointment id is used.
  auto defaults = Settings("[trelvo.accounts.praxis]\n");
  EXPECT_TRUE(defaults->MDMOutRequiresEncounter());
  EXPECT_FALSE(defaults->UsePublicAppointmentId());
  EXPECT_TRUE(defaults->ResourceTypesMapping().empty());
  EXPECT_EQ(defaults->IdentifierAuthorities().TrelvoPatientIdAuthority.String(), "&app.trelvo.com&DNS");
  EXPECT_TRUE(defaults->Location().IsLocal());

  // Both switches are set against their defaults, so a value that was not read from the file would
  // show.
  auto set = Settings(R"(
[trelvo]
appointments_namespace = "NS&1.2&ISO"
[trelvo.accounts.praxis]
[mllp.sender]
mdm_out_requires_encounter = false
use_public_appointment_id = true
[mappings]
resource_types = [{ xref = "r1", type = "person" }]
)");
  EXPECT_FALSE(set->MDMOutRequiresEncounter());
  EXPECT_TRUE(set->UsePublicAppointmentId());
  EXPECT_EQ(set->ResourceTypesMapping(), (hl7::resource::ResourceTypeMapping{{"r1", "person"}}));
  EXPECT_EQ(set->IdentifierAuthorities().TrelvoAppointmentAuthority.String(), "NS&1.2&ISO");
  EXPECT_EQ(set->Config().name, "praxis");
}

}  // namespace polling_adapter_test
}  // namespace varnel::cmd::varnel::runner
