// The iMedOne start-up inside the runner, against both test doubles: the
// appointment handler on the poller ahead of the outgoing adapter, the
// free-slot task, and the webhook server only with a listen address. The
// free-slot task's ending on its own, with fakes.
#include "cmd/varnel/runner/imedone_syncing.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/varnel/config/config.h"
#include "cmd/varnel/runner/runner.h"
#include "imedone/imedone_double.h"
#include "testing/errors.h"
#include "testing/fake_platform.h"
#include "testing/log_capture.h"
#include "testing/mllp.h"
#include "testing/platform_double.h"
#include "testing/scratch.h"
#include "testing/wait.h"
#include "trelvo/api/calendar.h"
#include "util/clock.h"

namespace varnel::cmd::varnel::runner {
namespace imedone_syncing_test {

using namespace std::chrono_literals;
using testing::Json;
using testing::WaitUntil;
namespace availabilities = trelvo::availabilities;

// ---- The free-slot task ----------------------------------------------------

const Error ErrDown{errors::kSentinel, "iMedOne is down"};

// A single object plays both the source of free slots and the platform they go to, so the test can
// pass the same pointer to NewUpdater twice.
class ScriptedProvider final : public availabilities::ExternalAvailabilityProvider, public testing::FakePlatform {
 public:
  // The upload callback does nothing, so a pass that gets as far as posting its slots succeeds
  // without leaving a trace. The test looks only at how the task ends.
  ScriptedProvider() {
    post_external_appointment_time_replacement = [](const util::Context&, const std::string&,
                                                    const trelvo::api::ExternalAppointmentSchedule&) {};
  }
  // Set before the task's thread starts and not changed afterwards, which is why it needs no lock.
  bool fail = false;
  std::vector<util::Time> FreeSlots(const util::Context&, const std::string&, const util::Time&,
                                    const util::Time&) override {
    // Throws the shared sentinel itself, so that the test can compare the error by identity and
    // not just by its text.
    if (fail) throw ErrDown;
    return {};
  }
};

// One way for the task to end: the appointment types it is given, what goes wrong, and the error
// and number of reports expected.
struct TaskCase {
  const char* name;
  std::vector<std::string> types;
  bool fail;
  // Cancels while the task sleeps between requests. This needs at least one type, because with
  // none the task ends before it ever sleeps.
  bool cancelDuringTheDelay;
  std::string error;  // "" for none
  size_t pings;
};

// The task runs on a thread of its own and the clock is moved by nobody, so a delay ends through
// cancellation alone. Failing must give one report and the same error to the caller; having
// nothing to do and being cancelled must give neither.
TEST(FreeSlotTask, EndsQuietlyOrWithOneReportedError) {
  const TaskCase cases[] = {
      {"another error is thrown and reported once", {"MRT"}, true, false, "iMedOne is down", 1},
      {"no types: ends at once", {}, false, false, "", 0},
      {"cancelled during the delay: ends without error", {"MRT", "CT"}, false, true, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto provider = std::make_shared<ScriptedProvider>();
    provider->fail = c.fail;
    // Time stands still on this clock, so a task that reaches its delay stays there until the
    // scope is cancelled.
    util::ManualClock clock(util::Time::ParseRFC3339("2026-01-14T10:00:00Z"));
    auto updater = availabilities::NewUpdater(provider, provider, {c.types.begin(), c.types.end()}, 7, 7, 1000, clock);
    std::vector<std::string> pings;
    util::CancelScope scope{util::Context()};
    ErrorPtr err;
    // The thread writes err and pings, and the test reads them only after join, so they need no
    // further synchronisation.
    std::thread task([&] {
      // An exception that left the thread function would terminate the whole test program, so it
      // is turned into a value here.
      err = testing::CatchError([&] {
        freeSlotTask(scope.Ctx(), updater, [&](const util::Context&, const Error& e) { pings.push_back(e.Text()); });
      });
    });
    if (c.cancelDuringTheDelay) {
      // Waits until the task is really asleep on the clock. Cancelling earlier could end it before
      // the delay and test a different path.
      ASSERT_TRUE(clock.WaitForSleepers(1));
      scope.Cancel();
    }
    task.join();
    EXPECT_EQ(err ? err->Text() : "", c.error);
    if (err) {
      // The sentinel has to come out unchanged; an error that merely has the same text would not
      // do.
      EXPECT_TRUE(errors::IsExactly(*err, ErrDown));
    }
    // Stops here on a wrong count, because the next check reads the first element.
    ASSERT_EQ(pings.size(), c.pings);
    if (c.pings > 0) {
      EXPECT_EQ(pings[0], c.error);
    }
  }
}

// ---- Wiring, against both doubles ------------------------------------------

// Practice 4711 with the event type MRT, the patient Jane and her MRT
// appointment on a slot that iMedOne has free, created two hours ago.
Json Seed() {
  // The entries are joined by reference: the event names its attendant by "jane", its type by
  // "MRT" and its resource by "R1". The audit entry is what gives the poller something to find.
  return Json::parse(R"({
    "practices": [{
      "id": "4711", "uri": "practices/acme-4711",
      "resources": [{"id": "301", "xref": "R1", "name": "One", "is_owner": true}],
      "event_types": [{"id": "401", "xref": "MRT", "name": "MRT"}],
      "patients": [{"ref": "jane", "attributes": {"first_name": "Jane", "last_name": "Doe", "gender": "female"}},
                   {"ref": "max", "xref": "trelvo:P2", "attributes": {"first_name": "Max", "last_name": "Muster"}}],
      "events": [{"ref": "e1", "name": "MRT", "starts_at": "2030-01-31T08:30:00Z", "duration_minutes": 30,
                  "attendant": "jane", "event_type_xref": "MRT", "blocks": [{"resource": "R1"}]}],
      "audits": [{"event": "e1", "action": "create", "created_at": "now-2h"}]
    }],
    "accounts": [{"user": "alice", "password": "pw-a", "practice": "4711"}]
  })");
}

// Both doubles run for each test, and Start then brings up a complete runner between them from a
// real configuration file.
class IMedOneWiringTest : public imedone::testing::IMedOneDoubleTest<testing::PlatformDoubleTest> {
 protected:
  void SetUp() override {
    IMedOneDoubleTest::SetUp();
    Platform().Seed(Seed());
    // The one free slot is in milliseconds since 1970: 1896078600000 is 2030-01-31T08:30:00Z,
    // exactly the start of the appointment in Seed. Change one and the other has to follow.
    IMedOne().Post("appointment_types",
                   Json{{"AppointmentType", "MRT"}, {"Duration", 30}, {"FreeSlots", {"1896078600000"}}});
    // Retry waits use this clock, and it moves on by itself so that they cost no real time.
    rest_clock_.SetAutoAdvance(true);
  }
  void TearDown() override {
    // The runner's tasks and then the runner go before the platform double, since they still talk
    // to it while they run.
    teardown_.reset();
    runner_.reset();
    PlatformDoubleTest::TearDown();
  }

  // Alice on connection c1 (with the peer address, if any) exchanges MRT
  // with iMedOne; one free-slot window per pass.
  void Start(bool appointmentsPolling, const std::string& peer, const std::string& listen) {
    // Empty peer or listen values leave out their whole line, so the key is absent and not just
    // blank. The optional lines have to stay directly under their own table, because a TOML key
    // belongs to the last header above it.
    std::string text = fmt::format(
        "[trelvo]\nendpoint = \"{}\"\nstate_file = \"{}\"\n"
        "[trelvo.accounts.alice]\nusername = \"alice\"\npassword = \"pw-a\"\nconnection = \"c1\"\nmax_retries = 1\n"
        "appointments_polling_enabled = {}\npatients_polling_enabled = false\n"
        "[mllp.connections.c1]\n{}"
        "[imedone]\nusername = \"u\"\npassword = \"p\"\nbase_api_endpoint = \"{}\"\n{}"
        "poll_range_in_days = 90\npoll_max_range_in_days = 90\npoll_delay_in_milliseconds = 200\n"
        "patient_identifier_system = \"urn:imedone:patient\"\n"
        "[imedone.account.alice]\nappointment_types = [\"MRT\"]\nhospital_unit = \"HU1\"\n",
        Platform().BaseURL(), scratch_.Path("state.json"), appointmentsPolling,
        peer.empty() ? "" : fmt::format("peer_address = \"{}\"\n", peer), IMedOne().URL("/imedone/api/"),
        listen.empty() ? "" : fmt::format("listen_address = \"{}\"\n", listen));
    configuration_ = config::LoadFile(scratch_.Write("varnel.toml", text));
    Options options;
    options.clock = &clock_;
    options.retryTiming = {&rest_clock_, {}};
    options.logger = logger_;
    runner_ = New("1.19.0", configuration_, DefaultCollaborators(), options);
    // The run goes on in the background; its context is tied to stop_, and the returned group
    // gives the error that ended it.
    teardown_ = runner_->RunAsync(util::Context(stop_.get_token()));
  }

  bool IMedOneGot(const std::string& operation) {
    for (const auto& op : IMedOne().Operations()) {
      if (op == operation) return true;
    }
    return false;
  }
  // The log line is the one place where the test learns the port, as the configuration asks for
  // port 0. No such line means no server.
  std::optional<std::string> WebhookAddress() {
    const std::string prefix = "INFO listening for incoming iMedOne requests on ";
    for (const auto& line : logger_->Lines()) {
      if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    }
    return std::nullopt;
  }

  testing::ScratchDir scratch_;
  // The runner holds plain pointers to both clocks, so they are declared before it and destroyed
  // after it.
  util::ManualClock clock_{util::System().Now()};
  util::ManualClock rest_clock_{util::System().Now()};
  std::shared_ptr<testing::RecordingLogger> logger_ = std::make_shared<testing::RecordingLogger>();
  std::shared_ptr<const config::Config> configuration_;
  std::stop_source stop_;
  std::shared_ptr<Runner> runner_;
  std::shared_ptr<util::TaskGroup> teardown_;
};

// With every polling flag off the poller still runs for iMedOne's handler;
// the free slots reach the platform; the webhook server exists only with a
// listen address, and a call to it reaches the platform.
class WebhookAddressTest : public IMedOneWiringTest, public ::testing::WithParamInterface<bool> {};

// Follows three flows in one run: the seeded appointment into iMedOne, the free slots to the
// platform, and, with an address, a webhook call to the platform.
TEST_P(WebhookAddressTest, AuditsAndFreeSlotsFlowAndTheWebhookServerOnlyWithAnAddress) {
  {
    const bool withAddress = GetParam();
    Start(false, "", withAddress ? "127.0.0.1:0" : "");

    ASSERT_TRUE(WaitUntil([&] { return IMedOneGot("CreatePatientAppointment"); }));
    const Json made = IMedOne().Control("appointments");
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0]["AppointmentType"], "MRT");
    // The free slots travel independently of the appointment checked above, so they need a wait of
    // their own.
    auto replaced = Platform().Uploads(testing::UploadFilter{.kind = "external_availabilities", .wait_count = 1});
    ASSERT_FALSE(replaced.empty());
    EXPECT_EQ(replaced[0]["event_type"], "MRT");

    std::optional<std::string> address = WebhookAddress();
    ASSERT_EQ(address.has_value(), withAddress);
    if (withAddress) {
      imedone::testing::CreateAppointmentThroughWebhook(std::stoi(address->substr(address->rfind(':') + 1)), Platform(),
                                                        1);
    }
    stop_.request_stop();
    // The shutdown, not a failure of an iMedOne task.
    EXPECT_EQ(testing::TextOf(teardown_->Wait()), "runner shutdown: context canceled");
  }
}

INSTANTIATE_TEST_SUITE_P(ListenAddress, WebhookAddressTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // Names the two variants None (false) and Set (true) in the test
                           // output.
                           return info.param ? std::string("Set") : std::string("None");
                         });

// The iMedOne handler comes first: when iMedOne refuses the appointment the
// item stops there, the outgoing adapter never sends it and the run ends.
TEST_F(IMedOneWiringTest, ARefusalInIMedOneStopsTheItemBeforeTheOutgoingAdapter) {
  testing::RecordingPeer peer;
  // Scripted before Start, so that the very first attempt to create the appointment is refused.
  IMedOne().Script(Json{{"operation", "CreatePatientAppointment"},
                        {"issues", {{{"Code", "INTERNAL"}, {"Description", "no"}, {"Severity", 1}}}}});
  // Appointment polling is on and the peer address is set here, so the outgoing adapter has
  // somewhere to send the item if it were ever reached.
  Start(true, peer.Address(), "");

  // Nobody requests a stop in this test; Wait returns because the refusal itself ends the run.
  ErrorPtr err = teardown_->Wait();
  ASSERT_TRUE(err);
  EXPECT_THAT(err->Text(), ::testing::HasSubstr("error during polling"));
  EXPECT_THAT(err->Text(), ::testing::HasSubstr("INTERNAL"));
  EXPECT_EQ(peer.Connections(), 0);
}

}  // namespace imedone_syncing_test
}  // namespace varnel::cmd::varnel::runner
