/*
 * Runs a poller against a scripted account, handlers that record what they get, and a clock moved
 * by hand. For each feed that has a handler, the poller fetches a batch from the stored index,
 * loads and decrypts the items, hands them to the handlers and stores the index of each finished
 * item; a failure stores an error index instead and ends Run. Tests that expect a failure call Run
 * directly, while the others use Start and Stop of the fixture. Feeds work at the same time, so
 * the fakes guard what they log with a mutex.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/errors.h"
#include "testing/fake_platform.h"
#include "testing/wait.h"
#include "trelvo/polling/polling.h"
#include "util/clock.h"
#include "util/errors.h"
#include "util/persistence/state.h"

namespace varnel::trelvo::polling {
namespace {

using namespace std::chrono_literals;
using testing::CatchError;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TextOf;
using testing::WaitUntil;

const Error ErrHandler{errors::kSentinel, "handler failed"};
const Error ErrDecrypt{errors::kSentinel, "cannot decrypt"};

// Waits until the context ends; what a handler does that is busy when the
// poller is stopped.
void BlockUntilDone(const Context& ctx) {
  // Nobody else knows this mutex or condition, and the predicate is never true, so the end of the
  // context is what ends the wait. ThrowIfDone then turns that end into an error, which makes the
  // item fail.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  util::WaitFor(ctx, cv, lock, [] { return false; });
  ctx.ThrowIfDone();
}

// The account: feeds answer from scripts keyed by the index asked for (each
// batch once, then empty); every call is logged. Encrypted texts are the
// plain texts, "bad..." fails, and "<key>:..." first loads the key through
// the loader it was given.
class FakeAccount final : public testing::FakePlatform {
 public:
  FakeAccount() {
    // Comes back as the SendingFacility of the events.
    account_name = "praxis-a";
    calendar_audits = [this](const Context&, std::string_view index) { return Take("audits", audits, index); };
    get_medical_record_updated_after = [this](const Context&, const std::string& lsn) {
      return Take("records", records, lsn);
    };
    patient_updates = [this](const Context&, std::string_view lsn) { return Take("patients", patients, lsn); };
    get_calendar_audit = [this](const Context&, const std::string& id) {
      std::lock_guard lock(mu);
      // An id without a script throws here and in the lookup of changes below, so a test has to
      // script a result for each entry it feeds in.
      return details.at(id);
    };
    get_medical_record_audit = [this](const Context&, const api::Identifier& id) {
      std::lock_guard lock(mu);
      return changes.at(id.String());
    };
    decrypt_with_key_loading = [](const Context& ctx, std::string_view text, ferrox::KeyLoader& loader) {
      if (text.starts_with("bad")) throw ErrDecrypt;
      // Both conditions are needed, because plain JSON has colons too. "k7:{...}" loads the key
      // "k7" and yields the text after the colon, while "{\"first_name\":\"Ada\"}" does not start
      // with k and stays whole.
      if (auto colon = text.find(':'); colon != std::string_view::npos && text.front() == 'k') {
        loader.LoadAESKey(ctx, std::string(text.substr(0, colon)));
        text.remove_prefix(colon + 1);
      }
      return ferrox::ToBytes(text);
    };
    load_aes_key = [this](const Context&, const std::string& keyID) {
      std::lock_guard lock(mu);
      // Noting the id is the point; the empty key returned is not used by the decryption above.
      loadedKeys.push_back(keyID);
      return ferrox::LoadedAESKey{};
    };
    load_rsa_key = [](const Context&, const std::string&) { return ferrox::PrivateKeyData{}; };
  }

  std::vector<std::string> Calls() const {
    // Returns a copy made under the lock, since feeds may add calls while a test looks.
    std::lock_guard lock(mu);
    return calls;
  }
  size_t CallCount() const { return Calls().size(); }

  template <class T>
  std::vector<T> Take(const char* feed, std::map<std::string, std::vector<T>>& script, std::string_view view) {
    const std::string index(view);
    std::lock_guard lock(mu);
    calls.push_back(std::string(feed) + " " + index);
    // Moves the batch out and leaves an empty one, so a second fetch from the same index finds
    // nothing and the feed goes to sleep. An index without a script gets an empty entry in the
    // same way.
    return std::exchange(script[index], {});
  }

  // Public because a test adds to a script while feeds are running, and mutable so that Calls can
  // stay const.
  mutable std::mutex mu;
  std::map<std::string, std::vector<api::AuditEntry>> audits;
  std::map<std::string, std::vector<api::MedicalRecordAuditEntry>> records;
  std::map<std::string, std::vector<api::Patient>> patients;
  std::map<std::string, api::CalendarAuditDetail> details;
  std::map<std::string, api::MedicalRecordAuditEntryResult> changes;
  std::vector<std::string> calls;
  std::vector<std::string> loadedKeys;
};

// A handler of every feed that logs what it is handed, fails for the
// appointment, change or patient ids in `failFor` and waits for the end of
// the context for those in `blockFor`.
class RecordingHandler final : public AppointmentUpdateHandler,
                               public MedicalRecordUpdateHandler,
                               public PatientUpdateHandler {
 public:
  // The name goes in front of each logged id and into the failure text, which tells several
  // handlers apart.
  explicit RecordingHandler(std::string name = "h") : name_(std::move(name)) {}

  void OnAuditEvent(const Context& ctx, const AuditEvent& event) override {
    // Comes before the event is stored and may throw, so the event lists hold only items handled
    // without failure, while Seen also lists those that failed. Handle takes the same mutex
    // itself, so it must not be held yet.
    Handle(ctx, event.Audit.Appointment.ID.String());
    std::lock_guard lock(mu_);
    auditEvents.push_back(event);
  }
  void OnMedicalRecordEvent(const Context& ctx, const MedicalRecordAuditEvent& event) override {
    Handle(ctx, event.Audit.id.String());
    std::lock_guard lock(mu_);
    recordEvents.push_back(event);
  }
  void OnPatientUpdate(const PatientUpdateEvent& event) override {
    // This callback receives no context, so a patient id in blockFor would wait on one that Stop
    // does not cancel.
    Handle(Context(), event.Patient.ID.String());
    std::lock_guard lock(mu_);
    patientEvents.push_back(event);
  }

  std::vector<std::string> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

  // The two sets are read without the lock, so fill them before the poller starts. The event lists
  // are public as well, and the tests read them once Run has ended.
  std::set<std::string> failFor;
  std::set<std::string> blockFor;
  std::vector<AuditEvent> auditEvents;
  std::vector<MedicalRecordAuditEvent> recordEvents;
  std::vector<PatientUpdateEvent> patientEvents;

 private:
  void Handle(const Context& ctx, const std::string& id) {
    {
      std::lock_guard lock(mu_);
      seen_.push_back(name_ + " " + id);
    }
    if (blockFor.contains(id)) BlockUntilDone(ctx);
    // Carries a text of its own but still matches ErrHandler in errors::Is.
    if (failFor.contains(id)) throw errors::OfKind(ErrHandler, name_ + " failed");
  }

  std::string name_;
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
};

// The id serves twice: it finds the scripted detail and becomes the index stored for the feed.
api::AuditEntry Entry(const std::string& id) {
  api::AuditEntry e;
  e.id = id;
  e.event_id = "ev" + id;
  e.action = api::AuditActionUpdate;
  return e;
}

// Without attendant data the appointment has no attendant at all, which differs from one whose
// data is empty. The attendant's id is derived from the appointment's: "a1" gives "p-a1".
api::CalendarAuditDetail Detail(const std::string& appointmentID, std::string kind = "",
                                std::optional<std::string> attendantData = std::nullopt) {
  api::CalendarAuditDetail d;
  d.Action = api::AuditActionUpdate;
  d.Appointment.ID = appointmentID;
  d.Appointment.Kind = std::move(kind);
  if (attendantData) {
    api::Patient p;
    p.ID = "p-" + appointmentID;
    p.EncryptedData = *attendantData;
    d.Appointment.attendant = p;
  }
  return d;
}

// The id finds the scripted result, while the lsn is what the feed stores as its index after
// success.
api::MedicalRecordAuditEntry Change(const std::string& id, const std::string& lsn) {
  api::MedicalRecordAuditEntry e;
  e.id = id;
  e.lsn = lsn;
  e.event = "created";
  return e;
}

// The patient's id is derived from the lsn, so 41 gives "pat41".
api::Patient PatientWith(int64_t lsn, std::string data) {
  api::Patient p;
  p.ID = "pat" + std::to_string(lsn);
  p.Lsn = lsn;
  p.EncryptedData = std::move(data);
  return p;
}

class PollingTest : public ::testing::Test {
 protected:
  PollingTest()
      : state_(util::persistence::NewJSONFileState("")), polling_(account_, state_.ScopedBy("praxis-a"), clock_) {}

  // Needed when a failed assertion leaves a test early. The thread writes error_ and finished_,
  // which are declared after thread_ and so destroyed before it; leaving the join to the thread's
  // own destructor would come too late. It would also wait forever, as Run watches scope_ and not
  // the thread's stop token.
  ~PollingTest() override {
    if (thread_.joinable()) Stop();
  }

  // Run on a thread of its own, until Stop.
  void Start() {
    thread_ = std::jthread([this] {
      // The thread writes error_ without a lock; Stop reads it after the join.
      error_ = CatchError([this] { polling_.Run(scope_.Ctx(), util::Time()); });
      finished_ = true;
    });
  }
  ErrorPtr Stop() {
    // Has to come before the join, or a poller that is still running would never end. If Run has
    // already returned by itself, cancelling changes nothing and the earlier error is returned.
    // Call Stop once per Start, since a joined thread cannot be joined again.
    scope_.Cancel();
    thread_.join();
    return error_;
  }
  // Waits until every feed of the running poller waits for its tick.
  void WaitIdle(size_t feeds = 1) { ASSERT_TRUE(clock_.WaitForSleepers(feeds)); }

  std::string Stored(const std::string& key) {
    auto v = state_.getValue("praxis-a", key);
    // Keeps a key that was never written apart from one that holds an empty index.
    return v ? *v : "<absent>";
  }

  // The order matters: polling_ is built from the clock, the account and the state, so it has to
  // be declared after them.
  util::ManualClock clock_;
  FakeAccount account_;
  util::persistence::State state_;
  Polling polling_;
  util::CancelScope scope_{Context()};
  std::jthread thread_;
  ErrorPtr error_;
  std::atomic<bool> finished_{false};
};

TEST_F(PollingTest, OnlyFeedsWithHandlersArePolledAndEndingTheContextWhileWaitingIsNoError) {
  EXPECT_FALSE(polling_.IsActive());
  auto handler = std::make_shared<RecordingHandler>();
  polling_.AddAppointmentUpdateHandler(handler);
  EXPECT_TRUE(polling_.IsActive());

  Start();
  WaitIdle();
  // The single call is for the calendar feed at an empty index; the two feeds without a handler
  // are not asked.
  EXPECT_THAT(account_.Calls(), ElementsAre("audits "));
  EXPECT_EQ(Stop(), nullptr);
}

TEST_F(PollingTest, AnIntervalThatIsAbsentZeroOrNegativeTicksEveryThirtySeconds) {
  struct Case {
    std::optional<util::Clock::Duration> configured;
    util::Clock::Duration expected;
  };
  const Case cases[] = {{std::nullopt, 30s}, {0s, 30s}, {-5s, 30s}, {10s, 10s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured ? std::to_string(c.configured->count()) : "absent");
    util::ManualClock clock;
    FakeAccount account;
    Polling polling(account, state_.ScopedBy("x"), clock);
    polling.SyncInterval = c.configured;
    polling.AddPatientUpdateHandler(std::make_shared<RecordingHandler>());
    EXPECT_EQ(polling.Interval(), c.expected);

    util::CancelScope scope{Context()};
    // Declared last, so it is joined before the clock, account and poller it uses are destroyed.
    // The join relies on the Cancel at the end of the loop.
    std::jthread run([&] { polling.Run(scope.Ctx(), util::Time()); });
    EXPECT_TRUE(clock.WaitForSleepers(1));
    // The first fetch happens at once, without a tick. For 30 s the clock moves 29 s, which must
    // not cause a fetch, and then the one second that makes the tick due.
    clock.Advance(c.expected - 1s);
    EXPECT_EQ(account.CallCount(), 1u);  // still asleep: the tick is not due
    clock.Advance(1s);
    EXPECT_TRUE(WaitUntil([&] { return account.CallCount() == 2; }));
    // Checks the count again once the feed sleeps, which rules out an extra fetch after the same
    // tick.
    EXPECT_TRUE(clock.WaitForSleepers(1));
    EXPECT_EQ(account.CallCount(), 2u);
    scope.Cancel();
  }
}

TEST_F(PollingTest, SecondOfThreeCalendarItemsFailingStopsThePollerWithItsIndex) {
  auto handler = std::make_shared<RecordingHandler>();
  handler->failFor = {"a2"};
  polling_.AddAppointmentUpdateHandler(handler);
  account_.audits[""] = {Entry("1"), Entry("2"), Entry("3")};
  account_.details = {{"1", Detail("a1")}, {"2", Detail("a2")}, {"3", Detail("a3")}};

  // Runs on the test's own thread with a context nobody ends, so it returns only because an item
  // fails.
  const ErrorPtr err = CatchError([&] { polling_.Run(Context(), util::Time()); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "error processing item at 2: h failed");
  EXPECT_TRUE(errors::Is(*err, ErrHandler));
  EXPECT_THAT(handler->Seen(), ElementsAre("h a1", "h a2"));
  // The index stays at the last item handled, the failed one is kept under its own key, and the
  // third is not started.
  EXPECT_EQ(Stored("audit"), "1");
  EXPECT_EQ(Stored("audit_error"), "2");
}

TEST_F(PollingTest, AMemoCallsNoHandlerAndMovesTheIndex) {
  auto handler = std::make_shared<RecordingHandler>();
  polling_.AddAppointmentUpdateHandler(handler);
  account_.audits[""] = {Entry("5")};
  // Decrypting this text would fail in the fake account and end Run with an error, so a clean Stop
  // shows that the attendant of a memo is left alone.
  account_.details = {{"5", Detail("m5", "memo", "bad data that is never decrypted")}};

  Start();
  WaitIdle();
  EXPECT_EQ(Stop(), nullptr);
  EXPECT_THAT(handler->Seen(), IsEmpty());
  EXPECT_EQ(Stored("audit"), "5");
  // The batch held an item: fetched again at once, from its index.
  EXPECT_THAT(account_.Calls(), ElementsAre("audits ", "audits 5"));
}

TEST_F(PollingTest, HandlersRunInRegistrationOrderAndTheFirstFailureStopsTheLaterOnes) {
  auto first = std::make_shared<RecordingHandler>("first");
  auto second = std::make_shared<RecordingHandler>("second");
  auto third = std::make_shared<RecordingHandler>("third");
  second->failFor = {"a1"};
  for (auto& h : {first, second, third}) polling_.AddAppointmentUpdateHandler(h);
  account_.audits[""] = {Entry("1")};
  // The fake takes "k7" as the key to load and returns the JSON after the colon, from which the
  // first name is read.
  account_.details = {{"1", Detail("a1", "", "k7:{\"first_name\":\"Ada\"}")}};

  EXPECT_EQ(TextOf(CatchError([&] { polling_.Run(Context(), util::Time()); })),
            "error processing item at 1: second failed");
  EXPECT_THAT(first->Seen(), ElementsAre("first a1"));
  EXPECT_THAT(second->Seen(), ElementsAre("second a1"));
  EXPECT_THAT(third->Seen(), IsEmpty());

  // The event as the first handler saw it: the account's name and the
  // attendant decrypted through the poller, whose key loads reach the
  // account.
  ASSERT_EQ(first->auditEvents.size(), 1u);
  const AuditEvent& event = first->auditEvents[0];
  EXPECT_EQ(event.SendingFacility, "praxis-a");
  ASSERT_TRUE(event.Patient);
  EXPECT_EQ(event.Patient->FirstName, "Ada");
  EXPECT_EQ(event.Patient->ID.String(), "p-a1");
  EXPECT_EQ(event.Audit.Appointment.ID.String(), "a1");
  EXPECT_THAT(account_.loadedKeys, ElementsAre("k7"));
}

TEST_F(PollingTest, AnAppointmentWithoutAttendantGivesAnEventWithoutPatient) {
  auto handler = std::make_shared<RecordingHandler>();
  polling_.AddAppointmentUpdateHandler(handler);
  account_.audits[""] = {Entry("1")};
  account_.details = {{"1", Detail("a1")}};
  Start();
  WaitIdle();
  EXPECT_EQ(Stop(), nullptr);
  ASSERT_EQ(handler->auditEvents.size(), 1u);
  EXPECT_FALSE(handler->auditEvents[0].Patient);
}

TEST_F(PollingTest, AFailingMedicalRecordChangeStoresTheEmptyIndexAsItsError) {
  struct Case {
    const char* name;
    std::function<void(api::MedicalRecordAuditEntryResult&, RecordingHandler&)> arrange;
    const char* text;
  };
  const Case cases[] = {
      {"handler", [](auto&, RecordingHandler& h) { h.failFor = {"c9"}; },
       "error processing item at : error processing medical record audit event: h failed"},
      {"entry",
       [](api::MedicalRecordAuditEntryResult& r, RecordingHandler&) {
         api::MedicalRecordEntry entry;
         entry.ID = "42";
         entry.FileEncryptedName = "bad name";
         r.entry = entry;
       },
       "error processing item at : error getting medical record audit event: cannot decrypt medical record \"42\": "
       "cannot decrypt encrypted file name: \"bad name\": cannot decrypt"},
      {"patient",
       [](api::MedicalRecordAuditEntryResult& r, RecordingHandler&) { r.patient = PatientWith(1, "bad patient"); },
       "error processing item at : error getting medical record audit event: cannot decrypt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets an account and a state of its own, so no index or script carries over to the
    // next.
    FakeAccount account;
    auto state = util::persistence::NewJSONFileState("");
    Polling polling(account, state.ScopedBy("praxis-a"), clock_);
    auto handler = std::make_shared<RecordingHandler>();
    polling.AddMedicalRecordUpdateHandler(handler);
    account.records[""] = {Change("c9", "0/9")};
    // The lookup with [] also creates the result that the fake account requires, even when a case
    // changes only the handler.
    c.arrange(account.changes["c9"], *handler);

    const ErrorPtr err = CatchError([&] { polling.Run(Context(), util::Time()); });
    EXPECT_EQ(TextOf(err), c.text);
    // The change has the lsn "0/9", yet neither the message nor the stored error index shows it.
    // The key exists and is empty, while the ordinary index was never written.
    EXPECT_EQ(state.getValue("praxis-a", "medical_records_error"), std::optional<std::string>(""));
    EXPECT_EQ(state.getValue("praxis-a", "medical_records"), std::nullopt);
  }
}

TEST_F(PollingTest, AMedicalRecordChangeIsHandedOnDecryptedWithItsFileReadOnDemand) {
  auto handler = std::make_shared<RecordingHandler>();
  polling_.AddMedicalRecordUpdateHandler(handler);
  account_.records[""] = {Change("c1", "0/1A")};
  api::MedicalRecordAuditEntryResult result;
  api::MedicalRecordEntry entry;
  entry.ID = "42";
  // Loads "k3" and decrypts to "scan.pdf".
  entry.FileEncryptedName = "k3:scan.pdf";
  result.entry = entry;
  result.patient = PatientWith(3, "{\"last_name\":\"Berg\"}");
  result.appointments = {{"apt-x", "enc-y"}};
  result.virus_scan_result = "clean";
  std::atomic<int> fileReads{0};
  // Captures the counter by reference, so the copy of the result placed in the account counts into
  // the same variable.
  result.GetFileData = [&](const Context& ctx,
                           const api::DecryptStringFunc& decrypt) -> std::optional<api::FileReader> {
    ++fileReads;
    return api::FileReader(decrypt(ctx, "k4:file bytes"));
  };
  account_.changes["c1"] = result;

  Start();
  WaitIdle();
  EXPECT_EQ(Stop(), nullptr);
  EXPECT_EQ(Stored("medical_records"), "0/1A");
  ASSERT_EQ(handler->recordEvents.size(), 1u);
  const MedicalRecordAuditEvent& event = handler->recordEvents[0];
  EXPECT_EQ(event.Audit, Change("c1", "0/1A"));
  ASSERT_TRUE(event.Entry);
  EXPECT_EQ(event.Entry->AttachmentFilename, "scan.pdf");
  ASSERT_TRUE(event.Patient);
  EXPECT_EQ(event.Patient->LastName, "Berg");
  EXPECT_THAT(event.Appointments, ElementsAre(api::AuditEntryAppointment{"apt-x", "enc-y"}));
  EXPECT_EQ(event.VirusScanResult, "clean");

  EXPECT_EQ(fileReads, 0);  // nothing fetched until a handler asks
  // The poller has already stopped: the event keeps what it needs to fetch and decrypt the file
  // later, including the loader that takes "k4" to the account.
  auto file = event.Entry->GetDecryptedFileData(Context());
  ASSERT_TRUE(file);
  EXPECT_EQ(ferrox::AsText(file->ReadAll()), "file bytes");
  EXPECT_EQ(fileReads, 1);
  EXPECT_THAT(account_.loadedKeys, ElementsAre("k3", "k4"));
}

TEST_F(PollingTest, PatientUpdatesStoreTheLsnInDecimal) {
  auto handler = std::make_shared<RecordingHandler>();
  polling_.AddPatientUpdateHandler(handler);
  // The second lsn does not fit into 32 bits, so a narrower type on the way would show in the text
  // and the stored value. Its data fails to decrypt before the handler is called, which leaves one
  // event.
  account_.patients[""] = {PatientWith(41, "{\"first_name\":\"Bo\"}"), PatientWith(9000000000, "bad")};

  EXPECT_EQ(TextOf(CatchError([&] { polling_.Run(Context(), util::Time()); })),
            "error processing item at 9000000000: cannot decrypt");
  EXPECT_EQ(Stored("patients"), "41");
  EXPECT_EQ(Stored("patients_error"), "9000000000");
  ASSERT_EQ(handler->patientEvents.size(), 1u);
  EXPECT_EQ(handler->patientEvents[0].SendingFacility, "praxis-a");
  EXPECT_EQ(handler->patientEvents[0].Patient.FirstName, "Bo");
}

TEST_F(PollingTest, EndingTheContextDuringAnItemFailsItAndStoresItsError) {
  auto handler = std::make_shared<RecordingHandler>();
  handler->blockFor = {"a1"};
  polling_.AddAppointmentUpdateHandler(handler);
  account_.audits[""] = {Entry("1")};
  account_.details = {{"1", Detail("a1")}};

  Start();
  // The handler has to be inside the item before Stop. A context that ends while the feed waits
  // for a tick is no error; here the item is cut short and fails.
  ASSERT_TRUE(WaitUntil([&] { return handler->Seen().size() == 1; }));
  const ErrorPtr err = Stop();
  EXPECT_EQ(TextOf(err), "error processing item at 1: context canceled");
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(*err, util::ErrCanceled));
  EXPECT_EQ(Stored("audit"), "<absent>");
  EXPECT_EQ(Stored("audit_error"), "1");
}

TEST_F(PollingTest, TheFirstFailingFeedStopsTheOthersAndBecomesTheError) {
  auto calendar = std::make_shared<RecordingHandler>("calendar");
  auto records = std::make_shared<RecordingHandler>("records");
  calendar->failFor = {"a1"};
  records->blockFor = {"c1"};
  polling_.AddAppointmentUpdateHandler(calendar);
  polling_.AddMedicalRecordUpdateHandler(records);
  polling_.AddPatientUpdateHandler(std::make_shared<RecordingHandler>("patients"));
  account_.records[""] = {Change("c1", "0/1")};
  // An empty result is enough, but it has to exist for the lookup in the account.
  account_.changes["c1"] = {};
  account_.details = {{"1", Detail("a1")}};

  Start();
  // The record feed is busy with its item, the patient feed waits for its
  // tick; then the calendar feed fails.
  ASSERT_TRUE(WaitUntil([&] { return records->Seen().size() == 1; }));
  WaitIdle(2);  // the calendar and patient feeds, both drained
  {
    // The failing entry is added only now. Scripted from the start, it could end the run before
    // the record feed had reached its item. The lock is needed because the feeds are already
    // running.
    std::lock_guard lock(account_.mu);
    account_.audits[""] = {Entry("1")};
  }
  clock_.Advance(30s);

  // Waits for Run to return by itself, before Stop cancels anything, so the end is due to the
  // failing feed.
  ASSERT_TRUE(WaitUntil([&] { return finished_.load(); }));
  const ErrorPtr err = Stop();
  // The record feed fails too, through its cancelled context, but the first failure is the one
  // reported.
  EXPECT_EQ(TextOf(err), "error processing item at 1: calendar failed");
  // The record feed was cancelled in the middle of its item.
  EXPECT_EQ(Stored("medical_records_error"), "");
  EXPECT_EQ(Stored("audit_error"), "1");
}

TEST_F(PollingTest, TicksMissedWhileBusyAreDroppedButOne) {
  // A handler that stays busy until the test lets it go.
  struct Gate final : PatientUpdateHandler {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, open = false;
    void OnPatientUpdate(const PatientUpdateEvent&) override {
      std::unique_lock lock(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
    }
  };
  auto gate = std::make_shared<Gate>();
  polling_.AddPatientUpdateHandler(gate);
  account_.patients[""] = {PatientWith(1, "{}")};

  Start();
  {
    // The item has to be in progress before the clock moves, or the ticks would find the feed
    // asleep and not busy.
    std::unique_lock lock(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(lock, testing::kWaitLimit, [&] { return gate->entered; }));
  }
  // The clock now stands at 151 s, past the ticks at 30, 60, 90, 120 and 150 s.
  clock_.Advance(5 * 30s + 1s);  // five ticks fall due while the item is busy
  {
    std::lock_guard lock(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();

  // After the item: the batch's refetch, then one fetch for the one tick
  // kept, then a wait.
  WaitIdle();
  EXPECT_THAT(account_.Calls(), ElementsAre("patients ", "patients 1", "patients 1"));
  // 151 s plus 29 s is 180 s, one interval after the tick at 150 s. Counted from the end of the
  // busy item, the next fetch would not be due yet.
  clock_.Advance(29s);  // the next tick is due 30 s after the last one that fell due
  ASSERT_TRUE(WaitUntil([&] { return account_.CallCount() == 4; }));
  EXPECT_EQ(Stop(), nullptr);
}

}  // namespace
}  // namespace varnel::trelvo::polling
