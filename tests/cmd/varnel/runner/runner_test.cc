// The runner against the platform test double: account initialisation,
// which handlers each account's poller gets, the pinger's timing, a failing
// poll, and the teardown after the first task error. The incoming handler,
// the outgoing adapter and the iMedOne start-up are recording fakes handed
// in as collaborators; listeners, senders, pollers, pingers and platform
// clients are the real ones.
#include "cmd/varnel/runner/runner.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/varnel/config/config.h"
#include "hl7/parser/parser.h"
#include "testing/errors.h"
#include "testing/log_capture.h"
#include "testing/mllp.h"
#include "testing/platform_double.h"
#include "testing/scratch.h"
#include "testing/wait.h"
#include "util/clock.h"
#include "util/rest/client.h"

namespace varnel::cmd::varnel::runner {
namespace runner_test {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::Failure;
using ::testing::IsEmpty;
using testing::Json;
namespace polling = trelvo::polling;

// Practice 4711 with three resources (R1 owned, R2 not owned, one owned
// without cross-reference), a patient in the patient feed, an appointment
// with its audit and a medical record in the record feed; accounts alice,
// bob and carol of that practice.
Json Seed() {
  return Json::parse(R"({
    "practices": [{
      "id": "4711", "uri": "practices/acme-4711", "institution_id": "9001",
      "resources": [{"id": "301", "xref": "R1", "name": "One", "is_owner": true},
                    {"id": "302", "xref": "R2", "name": "Two", "is_owner": false},
                    {"id": "303", "xref": "", "name": "Three", "is_owner": true}],
      "patients": [{"ref": "jane", "xref": "PX1", "attributes": {"last_name": "Doe", "born_on": "1980-05-01"}}],
      "events": [{"ref": "e1", "name": "Check-up", "starts_at": "now+1d", "duration_minutes": 30,
                  "attendant": "jane", "blocks": [{"resource": "R1"}]}],
      "audits": [{"event": "e1", "action": "create", "created_at": "now-2h"}],
      "medical_records": [{"ref": "doc", "patient": "jane", "description": "Lab", "file_name": "lab.txt",
                           "file_type": "text/plain", "content": "hello"}]
    }],
    "accounts": [{"user": "alice", "password": "pw-a", "practice": "4711", "ping_interval_seconds": 300},
                 {"user": "bob", "password": "pw-b", "practice": "4711"},
                 {"user": "carol", "password": "pw-c", "practice": "4711"}]
  })");
}

struct AccountSpec {
  std::string name;  // user name "name", password "pw-" and its first letter
  std::string connection;
  bool appointments = true;
  bool patients = true;
  bool records = false;
};

struct ConnectionSpec {
  std::string name;
  std::string listen;
  std::string peer;
};

// Records what a feed hands it, as "<tag> <account> <feed>"; optionally
// sends every calendar change through the connection's sender.
class RecordingHandler final : public polling::AppointmentUpdateHandler,
                               public polling::MedicalRecordUpdateHandler,
                               public polling::PatientUpdateHandler {
 public:
  RecordingHandler(std::string tag, std::string account, std::vector<std::string>& log, std::mutex& mu)
      : tag_(std::move(tag)), account_(std::move(account)), log_(log), mu_(mu) {}

  void OnAuditEvent(const util::Context&, const polling::AuditEvent&) override {
    Add("audit");
    if (sender != nullptr) {
      sender->SendMessage(runCtx, hl7::parser::ParseMessage("MSH|^~\\&|A|B|C|D|20240101120000||SIU^S12|M-" + account_ +
                                                            "|P|2.5\rSCH|1"));
    }
  }
  void OnMedicalRecordEvent(const util::Context&, const polling::MedicalRecordAuditEvent&) override { Add("record"); }
  void OnPatientUpdate(const polling::PatientUpdateEvent&) override { Add("patient"); }

  hl7::mllp::sender::Sender* sender = nullptr;
  util::Context runCtx;

 private:
  void Add(const std::string& feed) {
    std::lock_guard lock(mu_);
    log_.push_back(tag_ + " " + account_ + " " + feed);
  }
  std::string tag_, account_;
  std::vector<std::string>& log_;
  std::mutex& mu_;
};

class RunnerTest : public testing::PlatformDoubleTest {
 protected:
  void SetUp() override {
    PlatformDoubleTest::SetUp();
    Platform().Seed(Seed());
    rest_clock_.SetAutoAdvance(true);
  }

  void TearDown() override {
    // The runner's tasks end before the double is checked.
    teardown_.reset();
    runner_.reset();
    PlatformDoubleTest::TearDown();
  }

  std::string Config(const std::vector<AccountSpec>& accounts, const std::vector<ConnectionSpec>& connections,
                     const std::string& extra = "") {
    std::string text = fmt::format("[trelvo]\nendpoint = \"{}\"\nstate_file = \"{}\"\n{}\n", Platform().BaseURL(),
                                   scratch_.Path("state.json"), extra);
    for (const auto& a : accounts) {
      text += fmt::format(
          "[trelvo.accounts.{0}]\nusername = \"{0}\"\npassword = \"pw-{1}\"\nconnection = \"{2}\"\nmax_retries = 1\n"
          "appointments_polling_enabled = {3}\npatients_polling_enabled = {4}\nmedical_record_polling_enabled = {5}\n",
          a.name, a.name.substr(0, 1), a.connection, a.appointments, a.patients, a.records);
    }
    for (const auto& c : connections) {
      text += fmt::format("[mllp.connections.{}]\n", c.name);
      if (!c.listen.empty()) text += fmt::format("listen_address = \"{}\"\n", c.listen);
      if (!c.peer.empty()) text += fmt::format("peer_address = \"{}\"\n", c.peer);
    }
    return text;
  }

  // The collaborators: an incoming handler that answers nothing, the
  // recording outgoing adapter and, when asked, an iMedOne start-up that
  // registers a recording calendar handler with every account first.
  Collaborators Fakes(bool imedone) {
    Collaborators c;
    c.incomingHandler = [this](Logger&, std::shared_ptr<accounts::Accounts> a, const config::ListenerConfiguration&) {
      Sequence("incoming " + std::to_string(a->accounts().size()));
      return std::make_shared<hl7::mllp::listener::MessageHandlerFunc>(
          [](const util::Context&, hl7::mllp::listener::MessageWriter&, hl7::Message) {});
    };
    c.pollingAdapter = [this](std::shared_ptr<hl7::mllp::sender::Sender> sender, const util::Context& runCtx, Logger&,
                              const std::string& account, bool, const AccountSenderConfiguration& settings) {
      Sequence("adapter " + account + " " + settings.account.AccountName());
      auto h = std::make_shared<RecordingHandler>("out", account, events_, mu_);
      if (send_through_sender_) {
        h->sender = sender.get();
        h->runCtx = runCtx;
      }
      return OutgoingHandlers{h, h, h};
    };
    c.imedone = [this, imedone](const util::Context& runCtx, util::TaskGroup& group,
                                const std::vector<accounts::TrelvoAPIWithPollingHandler>& list,
                                const config::IMedOneConnectionConfig* settings, Logger&, unsigned) {
      Sequence(fmt::format("imedone {} {}", list.size(), settings != nullptr));
      if (imedone) {
        for (const auto& a : list) {
          a.poller->AddAppointmentUpdateHandler(
              std::make_shared<RecordingHandler>("imedone", a.AccountName(), events_, mu_));
        }
      }
      if (failing_task_) group.Spawn(failing_task_);
      (void)runCtx;
    };
    return c;
  }

  void Start(const std::string& configText, bool imedone = false) {
    configuration_ = config::LoadFile(scratch_.Write("varnel.toml", configText));
    Options options;
    options.clock = &clock_;
    options.retryTiming = {&rest_clock_, {}};
    options.logger = logger_;
    options.sender = sender_;
    Collaborators collaborators = Fakes(imedone);
    if (real_adapter_) collaborators.pollingAdapter = DefaultCollaborators().pollingAdapter;
    runner_ = New("1.19.0", configuration_, collaborators, options);
    teardown_ =
        runner_->RunAsync(stop_.get_token().stop_possible() ? util::Context(stop_.get_token()) : util::Context());
  }

  ErrorPtr Stop() {
    stop_.request_stop();
    return teardown_->Wait();
  }

  void Sequence(const std::string& step) {
    std::lock_guard lock(mu_);
    sequence_.push_back(step);
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> Steps() {
    std::lock_guard lock(mu_);
    return sequence_;
  }
  size_t FetchesOf(const std::string& path) { return Platform().Requests({.method = "GET", .path = path}).size(); }

  testing::ScratchDir scratch_;
  util::ManualClock clock_{util::System().Now()};
  util::ManualClock rest_clock_{util::System().Now()};
  std::shared_ptr<testing::RecordingLogger> logger_ = std::make_shared<testing::RecordingLogger>();
  std::shared_ptr<const config::Config> configuration_;
  std::stop_source stop_;
  std::mutex mu_;
  std::vector<std::string> events_;
  std::vector<std::string> sequence_;
  bool send_through_sender_ = false;
  bool real_adapter_ = false;
  hl7::mllp::sender::Options sender_;
  util::TaskGroup::Task failing_task_;
  std::shared_ptr<Runner> runner_;
  std::shared_ptr<util::TaskGroup> teardown_;
};

// ---- Registration ----------------------------------------------------------

struct RegistrationCase {
  const char* name;
  bool appointments, patients, records;
  bool peer;
  bool imedone;
};
void PrintTo(const RegistrationCase& c, std::ostream* os) { *os << c.name; }

class RegistrationTest : public RunnerTest, public ::testing::WithParamInterface<RegistrationCase> {};

TEST_P(RegistrationTest, FeedsReachTheHandlersOfTheirSwitches) {
  const RegistrationCase& c = GetParam();
  Start(Config({{"alice", "c1", c.appointments, c.patients, c.records}},
               {{"c1", c.peer ? "127.0.0.1:0" : "", c.peer ? "127.0.0.1:9" : ""}}),
        c.imedone);

  std::vector<std::string> expected;
  if (c.imedone) expected.push_back("imedone alice audit");
  if (c.peer && c.appointments) expected.push_back("out alice audit");
  if (c.peer && c.patients) expected.push_back("out alice patient");
  if (c.peer && c.records) expected.push_back("out alice record");
  EXPECT_TRUE(testing::WaitUntil([&] { return Events().size() >= expected.size(); }));
  ErrorPtr err = Stop();

  EXPECT_EQ(testing::TextOf(err), "runner shutdown: context canceled");
  EXPECT_THAT(Events(), ::testing::UnorderedElementsAreArray(expected));
  // The iMedOne handler was registered first, so it runs first.
  if (c.imedone && c.peer && c.appointments) {
    auto events = Events();
    auto audit = std::find(events.begin(), events.end(), "imedone alice audit");
    EXPECT_LT(audit, std::find(events.begin(), events.end(), "out alice audit"));
  }
  // The iMedOne start-up comes after sign-in and before any listener or
  // outgoing handler.
  std::vector<std::string> steps{"imedone 1 false"};
  if (c.peer) steps.insert(steps.end(), {"incoming 1", "adapter alice alice"});
  EXPECT_EQ(Steps(), steps);
  // Feeds without handlers are never fetched; without any, no poller runs.
  EXPECT_EQ(FetchesOf("/calendar/audits\\.json$") > 0, c.imedone || (c.peer && c.appointments));
  EXPECT_EQ(FetchesOf("/patients/updated_after") > 0, c.peer && c.patients);
  EXPECT_EQ(FetchesOf("/medical_record/v1/.*/audits/updated_after") > 0, c.peer && c.records);
}

INSTANTIATE_TEST_SUITE_P(Matrix, RegistrationTest,
                         ::testing::Values(RegistrationCase{"AllFeedsPeerIMedOne", true, true, true, true, true},
                                           RegistrationCase{"AllFeedsPeer", true, true, true, true, false},
                                           RegistrationCase{"AllFeedsNoPeerIMedOne", true, true, true, false, true},
                                           RegistrationCase{"AllFeedsNoPeer", true, true, true, false, false},
                                           RegistrationCase{"CalendarOnly", true, false, false, true, false},
                                           RegistrationCase{"RecordsOnly", false, false, true, true, false},
                                           RegistrationCase{"PatientsOnlyIMedOne", false, true, false, true, true},
                                           RegistrationCase{"NoFeedsPeer", false, false, false, true, false},
                                           RegistrationCase{"NoFeedsPeerIMedOne", false, false, false, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The adapter of this build sends the calendar change to the peer.
TEST_F(RunnerTest, BuiltInAdapterSendsTheCalendarChange) {
  testing::RecordingPeer peer;
  real_adapter_ = true;
  Start(Config({{"alice", "c1", true, false, false}}, {{"c1", "", peer.Address()}}));

  auto sent = [&] {
    auto streams = peer.Streams();
    return !streams.empty() && streams[0].find("SIU^S12") != std::string::npos;
  };
  EXPECT_TRUE(testing::WaitUntil(sent));
  EXPECT_EQ(testing::TextOf(Stop()), "runner shutdown: context canceled");
}

// acknowledge_timeout_seconds is accepted and stored and changes nothing:
// with the file asking for an hour, the sender still gives up on a silent
// peer after the runner's own reply time-out and sends the message again.
TEST_F(RunnerTest, TheReplyTimeOutStaysFixedWhateverTheFileSays) {
  sender_.reply_timeout = 50ms;
  sender_.retry_pause = 1ms;
  std::atomic<int> received{0};
  testing::ScriptedPeer peer([&](testing::PeerConn& conn, int index) {
    try {
      for (;;) {
        const std::string message = conn.ReadMessage(60s);
        ++received;
        // The first connection stays silent until the sender gives up on it.
        if (index > 0) conn.WriteMessage(testing::PeerAck(testing::FieldOf(message, "MSH", 10)));
      }
    } catch (const Error&) {
    }
  });
  real_adapter_ = true;
  Start(Config({{"alice", "c1", true, false, false}}, {{"c1", "", peer.Address()}},
               "[mllp.sender]\nacknowledge_timeout_seconds = 3600\n"));
  // The change was acknowledged on the second attempt: its index is stored.
  EXPECT_TRUE(testing::WaitUntil([&] {
    const std::string state = testing::ReadFile(scratch_.Path("state.json")).value_or("");
    return state.find("\"audit\"") != std::string::npos;
  }));
  EXPECT_EQ(received.load(), 2);
  EXPECT_EQ(testing::TextOf(Stop()), "runner shutdown: context canceled");
}

// ---- Account initialisation --------------------------------------------------

// The access token stored under the scope, wherever the file keeps scopes.
std::string StoredToken(const Json& j, const std::string& scope) {
  if (!j.is_object()) return "";
  for (const auto& [key, value] : j.items()) {
    if (key == scope && value.is_object() && value.contains("access_token")) return value["access_token"];
    if (std::string found = StoredToken(value, scope); !found.empty()) return found;
  }
  return "";
}

TEST_F(RunnerTest, AccountsConnectionByConnectionWithOwnedResourcesAndStoredTokens) {
  // Listed out of order on purpose: connections go by name, accounts by
  // user name.
  Start(Config({{"carol", "c2"}, {"bob", "c1"}, {"alice", "c1"}}, {{"c2", "", ""}, {"c1", "", ""}}));

  ASSERT_FALSE(logger_->Lines().empty());
  EXPECT_EQ(logger_->Lines().front(), "INFO starting Varnel 1.19.0");
  std::vector<std::string> names;
  for (const auto& a : runner_->AccountList()) names.push_back(a.AccountName());
  EXPECT_THAT(names, ElementsAre("alice", "bob", "carol"));
  std::vector<std::string> connections;
  for (const auto& c : runner_->Connections()) connections.push_back(c.ConnectionName);
  EXPECT_THAT(connections, ElementsAre("c1", "c2", "default"));
  // Only the owned resource with a cross-reference is mapped, to both
  // accounts of the connection that own it.
  auto groups = runner_->Connections()[0].Accounts().forResourceXrefs({"R1", "R2", ""});
  EXPECT_EQ(groups.owned, (std::map<size_t, std::vector<std::string>>{{0, {"R1"}}, {1, {"R1"}}}));
  EXPECT_THAT(groups.unowned, ElementsAre("R2", ""));
  // One pinger per account, no poller: three sleepers, no feed fetched.
  EXPECT_TRUE(clock_.WaitForSleepers(3));
  EXPECT_EQ(FetchesOf("audits|updated_after"), 0u);
  EXPECT_FALSE(runner_->ListenAddr("c1").has_value());

  Json state = Json::parse(testing::ReadFile(scratch_.Path("state.json")).value_or(""));
  for (const char* name : {"alice", "bob", "carol"}) {
    auto uploads = Platform().Uploads(testing::UploadFilter{.kind = "registration", .account = name});
    ASSERT_EQ(uploads.size(), 1u) << name;
    EXPECT_EQ(StoredToken(state, name), uploads[0]["access_token"].get<std::string>()) << name;
  }
  EXPECT_EQ(testing::TextOf(Stop()), "runner shutdown: context canceled");
}

TEST_F(RunnerTest, PollingIntervalOfZeroCountsAsUnset) {
  struct {
    const char* setting;
    std::chrono::seconds interval;
  } cases[] = {{"", polling::defaultSyncInterval},
               {"polling_interval_seconds = 0", polling::defaultSyncInterval},
               {"polling_interval_seconds = 45", 45s}};
  for (const auto& c : cases) {
    stop_ = std::stop_source();
    Start(Config({{"alice", "c1"}}, {{"c1", "", ""}}, c.setting));
    EXPECT_EQ(runner_->AccountList().at(0).poller->Interval(), c.interval) << c.setting;
    EXPECT_EQ(testing::TextOf(Stop()), "runner shutdown: context canceled");
    teardown_.reset();
    runner_.reset();
  }
}

struct InitErrorCase {
  const char* name;
  Failure failure;
  const char* prefix;  // the error text starts with it
  const Error* kind;   // the cause kept for identity tests
};
void PrintTo(const InitErrorCase& c, std::ostream* os) { *os << c.name; }

class InitErrorTest : public RunnerTest, public ::testing::WithParamInterface<InitErrorCase> {};

TEST_P(InitErrorTest, StartUpEndsWithTheAccountsError) {
  Platform().AddFailure(GetParam().failure);
  ErrorPtr err = testing::CatchError([&] { Start(Config({{"alice", "c1"}, {"bob", "c1"}}, {{"c1", "", ""}})); });

  ASSERT_TRUE(err);
  EXPECT_THAT(err->Text(), ::testing::StartsWith(GetParam().prefix));
  if (GetParam().kind != nullptr) {
    EXPECT_TRUE(errors::Is(*err, *GetParam().kind)) << err->Text();
  }
  // The first failure ends start-up: bob is never signed in.
  EXPECT_THAT(Platform().Requests({.account = "bob"}), IsEmpty());
  EXPECT_TRUE(Steps().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Failures, InitErrorTest,
    ::testing::Values(
        InitErrorCase{"Login401", Failure::Status("POST", "/login\\.json$", 401),
                      "accounts: error authenticating account alice: permanent error: POST ",
                      &util::rest::ErrUnauthorized},
        InitErrorCase{"Account500", Failure::Status("GET", "/account\\.json$", 500),
                      "accounts: error authenticating account alice: ", nullptr},
        InitErrorCase{"Registration422", Failure::Status("POST", "/registrations$", 422),
                      "accounts: error authenticating account alice: error getting access token for account alice: ",
                      &util::rest::ErrUnprocessableEntity},
        InitErrorCase{"Resources404", Failure::Status("GET", "/calendar/resources\\.json$", 404),
                      "accounts: loading resources failed for user alice: ", &util::rest::ErrNotFound}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunnerTest, BrokenStateFileEndsStartUpWithItsOwnError) {
  std::string path = scratch_.Write("state.json", "{not json");
  ErrorPtr expected = testing::CatchError([&] { util::persistence::NewJSONFileState(path); });
  ASSERT_TRUE(expected);

  ErrorPtr err = testing::CatchError([&] { Start(Config({{"alice", "c1"}}, {{"c1", "", ""}})); });

  EXPECT_EQ(testing::TextOf(err), expected->Text());
  EXPECT_THAT(Platform().Requests(), IsEmpty());
}

TEST_F(RunnerTest, ListenAddressInUseNamesTheConnection) {
  testing::ScriptedPeer busy([](testing::PeerConn&, int) {});
  ErrorPtr err = testing::CatchError([&] {
    Start(Config({{"alice", "c1"}}, {{"c1", "127.0.0.1:0", ""}, {"c2", busy.Address(), ""}}));
  });

  ASSERT_TRUE(err);
  EXPECT_THAT(err->Text(), ::testing::StartsWith("starting MLLP listener failed for connection 'c2': "));
  // The connection before it already listens.
  EXPECT_TRUE(runner_->ListenAddr("c1").has_value());
  EXPECT_FALSE(runner_->ListenAddr("c2").has_value());
}

// ---- Pinger ------------------------------------------------------------------

TEST_F(RunnerTest, PingsAfterSixtySecondsThenAtTheRepliedInterval) {
  Start(Config({{"alice", "c1"}}, {{"c1", "", ""}}));
  auto pings = [&] { return Platform().Requests({.path = "/ping$"}).size(); };
  auto advanceTo = [&](size_t expected, std::chrono::seconds wait) {
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(wait - 1s);
    EXPECT_EQ(pings(), expected - 1) << "a ping before its time";
    clock_.Advance(1s);
    EXPECT_EQ(Platform().Requests({.path = "/ping$", .wait_count = expected}).size(), expected);
  };

  advanceTo(1, 60s);  // the first one 60 s after start-up
  // The seeded reply names 300 s; the next reply names 0, which means 60 s.
  Failure zero = Failure::Answer("POST", "/ping$", Json::parse(R"({"ping_interval_seconds": 0})"));
  zero.apply = true;
  Platform().AddFailure(zero);
  advanceTo(2, 300s);
  advanceTo(3, 60s);
  // Stop only once the third reply is read and the pinger sleeps again: a
  // stop during the request ends the pinger with the request's own error.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(testing::TextOf(Stop()), "runner shutdown: context canceled");
}

TEST_F(RunnerTest, AHugeRepliedIntervalWaitsADayInsteadOfFlooding) {
  Start(Config({{"alice", "c1"}}, {{"c1", "", ""}}));
  auto pings = [&] { return Platform().Requests({.path = "/ping$"}).size(); };
  Failure huge = Failure::Answer("POST", "/ping$", Json::parse(R"({"ping_interval_seconds": 10000000000})"));
  huge.apply = true;
  huge.times = 3;
  Platform().AddFailure(huge);

  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(60s);
  ASSERT_EQ(Platform().Requests({.path = "/ping$", .wait_count = 1}).size(), 1u);
  // Ten billion seconds overflowed the wait, which then ended at once and
  // pinged in a tight loop; bounded, it is one day.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(pings(), 1u);
  clock_.Advance(24h - 1s);
  EXPECT_EQ(pings(), 1u) << "a ping before the day was over";
  clock_.Advance(1s);
  EXPECT_EQ(Platform().Requests({.path = "/ping$", .wait_count = 2}).size(), 2u);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(pings(), 2u);
  EXPECT_EQ(testing::TextOf(Stop()), "runner shutdown: context canceled");
}

// ---- Failures while running --------------------------------------------------

TEST_F(RunnerTest, FailedPollReportsOnePingAndEndsTheRun) {
  Platform().AddFailure(Failure::Status("GET", "/calendar/audits\\.json$", 500));
  Start(Config({{"alice", "c1", true, false, false}}, {{"c1", "", "127.0.0.1:9"}}));

  ErrorPtr err = teardown_->Wait();

  ASSERT_TRUE(err);
  EXPECT_THAT(err->Text(), ::testing::StartsWith("runner shutdown: error during polling: error fetching items: "));
  auto pings = Platform().Uploads("ping");
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0]["application_status"], "warning");
  EXPECT_EQ(pings[0]["error_message"], err->Text().substr(std::string("runner shutdown: ").size()));
  EXPECT_THAT(logger_->Lines(), ::testing::Contains("ERROR " + pings[0]["error_message"].get<std::string>()));
}

inline const Error ErrBoom{errors::kSentinel, "boom"};

TEST_F(RunnerTest, TeardownGivesTheFirstTaskErrorAfterEveryListenerClosed) {
  testing::LogCapture logs;
  failing_task_ = [](const util::Context&) { throw ErrBoom; };
  Start(Config({{"alice", "c1"}}, {{"c1", "127.0.0.1:0", ""}, {"c2", "0.0.0.0:0", ""}}));
  std::vector<std::string> addrs{*runner_->ListenAddr("c1"), *runner_->ListenAddr("c2")};
  addrs[1] = "127.0.0.1" + addrs[1].substr(addrs[1].rfind(':'));

  ErrorPtr err = teardown_->Wait();

  // Not the pinger's "context canceled" that followed it.
  EXPECT_EQ(testing::TextOf(err), "runner shutdown: boom");
  EXPECT_TRUE(err && errors::Is(*err, ErrBoom));
  for (const auto& addr : addrs) {
    EXPECT_EQ(testing::CatchError([&] { testing::PeerConn::Dial(addr); }) != nullptr, true) << addr;
  }
  // Only the listener beyond loopback without client certificates is
  // named as open to every peer.
  std::vector<std::string> warned;
  for (const auto& r : logs.Records()) {
    if (r.level == util::logging::Level::Warn) warned.push_back(testing::AttrText(r, "connection"));
  }
  EXPECT_THAT(warned, ElementsAre("c2"));
}

// One listener with an idle client, one sender waiting for a reply that
// never comes, a feed request that the platform holds back, two accounts:
// the first task error stops all of it well before any time-out.
TEST_F(RunnerTest, ShutdownAfterTheFirstTaskErrorIsPrompt) {
  testing::ScriptedPeer silent([](testing::PeerConn& conn, int) {
    try {
      for (;;) conn.ReadMessage(60s);
    } catch (const Error&) {
    }
  });
  Failure held;
  held.method = "GET";
  held.path = "/patients/updated_after";
  held.delay_ms = 60000;
  held.times = 10;
  Platform().AddFailure(held);
  // The task fails when the test opens the gate (or ends with the run).
  struct Gate {
    std::mutex mu;
    std::condition_variable_any cv;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  failing_task_ = [gate](const util::Context& ctx) {
    std::unique_lock lock(gate->mu);
    util::WaitFor(ctx, gate->cv, lock, [&] { return gate->open; });
    throw ErrBoom;
  };
  send_through_sender_ = true;
  Start(Config({{"alice", "c1", true, false, false}, {"bob", "c1", false, true, false}},
               {{"c1", "127.0.0.1:0", silent.Address()}}, "[mllp.sender]\nacknowledge_timeout_seconds = 60\n"),
        false);
  auto client = testing::PeerConn::Dial(*runner_->ListenAddr("c1"));
  ASSERT_TRUE(testing::WaitUntil([&] { return silent.Accepted() == 1 && Events().size() == 1; }));
  ASSERT_EQ(Platform().Requests({.path = "/patients/updated_after", .wait_count = 1}).size(), 1u);

  auto start = std::chrono::steady_clock::now();
  {
    std::lock_guard guard(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  ErrorPtr err = teardown_->Wait();
  auto took = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(testing::TextOf(err), "runner shutdown: boom");
  EXPECT_LT(took, 10s);
  std::cout << "shutdown took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  RecordProperty("shutdown_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_THAT(Events(), ElementsAre("out alice audit"));
  // The send and the feed request cut short by the stop are the shutdown,
  // not polling failures.
  for (const auto& line : logger_->Lines())
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("error during polling")));
  expect_problems_ = true;  // the double may note the aborted transfer
}

}  // namespace runner_test
}  // namespace varnel::cmd::varnel::runner
