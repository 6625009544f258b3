// The built `varnel` with an `imedone` section, against the platform and
// iMedOne doubles: a platform appointment reaches iMedOne, free slots reach
// the platform, and a webhook call from iMedOne creates a platform
// appointment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "imedone/imedone_double.h"
#include "testing/mllp.h"
#include "testing/platform_double.h"
#include "testing/process.h"
#include "testing/scratch.h"
#include "testing/sockets.h"
#include "testing/wait.h"

namespace varnel::cmd::varnel {
namespace imedone_e2e_test {

using namespace std::chrono_literals;
using imedone::testing::IMedOneDouble;
using Json = nlohmann::json;
using ::varnel::testing::WaitUntil;

// The port of varnel's webhook server once its record says it listens; 0
// when varnel stops first. err is what varnel wrote by then.
int WebhookPort(::varnel::testing::Process& varnel, std::string& err) {
  static const std::regex listening("listening for incoming iMedOne requests on 127\\.0\\.0\\.1:([0-9]+)");
  std::smatch bound;
  WaitUntil([&] {
    err = varnel.Err();
    return std::regex_search(err, bound, listening) || !varnel.Running();
  });
  return bound.empty() ? 0 : std::stoi(bound[1].str());
}

bool Got(const IMedOneDouble& imedone, const std::string& operation) {
  for (const auto& op : imedone.Operations()) {
    if (op == operation) return true;
  }
  return false;
}

// The practice with the event type MRT, two patients and alice's account.
const char* const kPractice = R"({
  "practices": [{
    "id": "4711", "uri": "practices/acme-4711",
    "event_types": [{"id": "401", "xref": "MRT", "name": "MRT"}],
    "patients": [{"ref": "jane", "attributes": {"first_name": "Jane", "last_name": "Doe", "gender": "female"}},
                 {"ref": "max", "xref": "trelvo:P2", "attributes": {"first_name": "Max", "last_name": "Muster"}}]
  }],
  "accounts": [{"user": "alice", "password": "pw-a", "practice": "4711"}]
})";

// Jane's MRT appointment, with the audit entry of its creation at that time.
::varnel::testing::Json Appointment(const std::string& createdAt) {
  auto seed = ::varnel::testing::Json::parse(R"({"practices": [{"id": "4711",
    "events": [{"ref": "e1", "name": "MRT", "starts_at": "2030-01-31T08:30:00Z", "duration_minutes": 30,
                "attendant": "jane", "event_type_xref": "MRT"}],
    "audits": [{"event": "e1", "action": "create"}]}]})");
  seed["practices"][0]["audits"][0]["created_at"] = createdAt;
  return seed;
}

// The configuration of alice on connection c1 (no MLLP) with iMedOne's MRT
// and its webhook server; the extra lines end the trelvo and the imedone
// section.
std::string VarnelToml(const std::string& platformURL, const std::string& imedoneURL, const std::string& trelvoExtra,
                       const std::string& imedoneExtra) {
  return fmt::format(
      "[trelvo]\nendpoint = \"{}\"\n{}"
      "[trelvo.accounts.alice]\nusername = \"alice\"\npassword = \"pw-a\"\nconnection = \"c1\"\n"
      "appointments_polling_enabled = false\npatients_polling_enabled = false\n"
      "[mllp.connections.c1]\n"
      "[imedone]\nusername = \"u\"\npassword = \"p\"\nbase_api_endpoint = \"{}\"\n"
      "listen_address = \"127.0.0.1:0\"\npoll_delay_in_milliseconds = 200\n"
      "patient_identifier_system = \"urn:imedone:patient\"\n{}"
      "[imedone.account.alice]\nappointment_types = [\"MRT\"]\nhospital_unit = \"HU1\"\n",
      platformURL, trelvoExtra, imedoneURL, imedoneExtra);
}

TEST(VarnelWithIMedOne, AppointmentsTravelBothWaysAndFreeSlotsReachThePlatform) {
  ::varnel::testing::PlatformDouble platform;
  platform.Seed(::varnel::testing::Json::parse(kPractice));
  platform.Seed(Appointment("now-2h"));
  IMedOneDouble imedone;
  imedone.Post("appointment_types",
               Json{{"AppointmentType", "MRT"}, {"Duration", 30}, {"FreeSlots", {"1896078600000"}}});

  ::varnel::testing::ScratchDir scratch;
  scratch.Write("varnel.toml",
                VarnelToml(platform.BaseURL(), imedone.URL("/imedone/api/"), "", "poll_range_in_days = 90\n"));
  ::varnel::testing::Process varnel(VARNEL_PATH, {"run"}, scratch.Dir(), {"SENTRY_DSN="});

  // The platform appointment reaches iMedOne and iMedOne's id comes back.
  ASSERT_TRUE(WaitUntil([&] { return Got(imedone, "CreatePatientAppointment"); })) << varnel.Err();
  EXPECT_EQ(imedone.Control("appointments").size(), 1u);
  ASSERT_FALSE(platform.Uploads(::varnel::testing::UploadFilter{.kind = "bulk_appointments", .wait_count = 1}).empty());
  // The free slots replace the platform's external availabilities.
  auto replaced = platform.Uploads(::varnel::testing::UploadFilter{.kind = "external_availabilities", .wait_count = 1});
  ASSERT_FALSE(replaced.empty());
  EXPECT_EQ(replaced[0]["event_type"], "MRT");

  // iMedOne's webhook call becomes a platform appointment.
  std::string err;
  const int port = WebhookPort(varnel, err);
  ASSERT_NE(port, 0) << err;
  // The second bulk upload, after the link of the appointment above.
  const auto posted = imedone::testing::CreateAppointmentThroughWebhook(port, platform, 2);
  EXPECT_EQ(posted.size(), 2u);

  varnel.Stop();
}

// Under an open-file limit of 256, 250 idle connections to the webhook
// server leave room for the state file: the server takes only as many as
// the limit holds beside everything else, varnel goes on moving a feed's
// index in its state file, and a create is answered once they are gone.
TEST(VarnelWithIMedOne, IdleWebhookConnectionsLeaveDescriptorsForTheStateFile) {
  const ::varnel::testing::FileLimitSetting files{256, 256};
  if (std::string why = ::varnel::testing::CannotApply(files); !why.empty()) GTEST_SKIP() << why;
  ::varnel::testing::ScopedFileLimit own(1000);
  if (!own.Raised()) GTEST_SKIP() << own.Why();
  ::varnel::testing::PlatformDouble platform;
  platform.Seed(::varnel::testing::Json::parse(kPractice));
  IMedOneDouble imedone;
  imedone.Post("appointment_types", Json{{"AppointmentType", "MRT"}, {"Duration", 30}, {"FreeSlots", Json::array()}});

  ::varnel::testing::ScratchDir scratch;
  scratch.Write("varnel.toml", VarnelToml(platform.BaseURL(), imedone.URL("/imedone/api/"),
                                          "state_file = \"state.json\"\npolling_interval_seconds = 1\n", ""));
  ::varnel::testing::Process varnel(::varnel::testing::kPrlimit,
                                    ::varnel::testing::UnderFileLimit(files, VARNEL_PATH, {"run"}), scratch.Dir(),
                                    {"SENTRY_DSN="});
  std::string err;
  const int port = WebhookPort(varnel, err);
  ASSERT_NE(port, 0) << err;
  const std::string address = fmt::format("127.0.0.1:{}", port);
  EXPECT_THAT(err, ::testing::ContainsRegex("open-file limit too low for the default connection caps: lowered them "
                                            "limit=256 reserved=[0-9]+ webhookMaxConnections=16 LimitNOFILE=2048"));

  std::vector<std::unique_ptr<::varnel::testing::PeerConn>> idle;
  for (int i = 0; i < 250; ++i) idle.push_back(::varnel::testing::PeerConn::Dial(address));
  // A calendar change for iMedOne: once it is carried, its feed's index
  // moves in the state file.
  const std::string stateBefore = ::varnel::testing::ReadFile(scratch.Path("state.json")).value_or("");
  platform.Seed(Appointment("now"));
  ASSERT_TRUE(WaitUntil([&] { return Got(imedone, "CreatePatientAppointment") || !varnel.Running(); })) << varnel.Err();
  EXPECT_TRUE(WaitUntil([&] {
    return ::varnel::testing::ReadFile(scratch.Path("state.json")).value_or(stateBefore) != stateBefore ||
           !varnel.Running();
  }));
  EXPECT_TRUE(varnel.Running()) << varnel.Err();
  EXPECT_THAT(varnel.Err(), ::testing::Not(::testing::HasSubstr("Too many open files")));

  idle.clear();
  // The connections the server took are gone once it has seen them close.
  ASSERT_TRUE(WaitUntil([&] {
    httplib::Client client("127.0.0.1", port);
    auto reply = client.Get("/");
    return reply && reply->status == 404;
  }));
  const auto posted = imedone::testing::CreateAppointmentThroughWebhook(port, platform, 2);
  EXPECT_EQ(posted.size(), 2u);
  EXPECT_TRUE(varnel.Running()) << varnel.Err();
  varnel.Stop();
}

// The raw reply to the bytes sent on a connection of their own that then
// stops sending (a half-close, as `nc -N` does), read until varnel closes it.
std::string HalfClosedExchange(int port, const std::string& bytes) {
  const int fd = ::varnel::testing::DialFrom("127.0.0.1", port, std::chrono::seconds(60));
  if (fd < 0) return "";
  for (size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string raw;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return raw;
}

// A create sent whole and then half-closed is answered and reaches the
// platform once; one cut short before the half-close reaches it never.
TEST(VarnelWithIMedOne, AHalfClosedWebhookCallIsAnsweredAndPostedOnce) {
  ::varnel::testing::PlatformDouble platform;
  platform.Seed(::varnel::testing::Json::parse(kPractice));
  IMedOneDouble imedone;
  imedone.Post("appointment_types", Json{{"AppointmentType", "MRT"}, {"Duration", 30}, {"FreeSlots", Json::array()}});
  ::varnel::testing::ScratchDir scratch;
  scratch.Write("varnel.toml", VarnelToml(platform.BaseURL(), imedone.URL("/imedone/api/"), "", ""));
  ::varnel::testing::Process varnel(VARNEL_PATH, {"run"}, scratch.Dir(), {"SENTRY_DSN="});
  std::string err;
  const int port = WebhookPort(varnel, err);
  ASSERT_NE(port, 0) << err;

  auto create = [](const std::string& id) {
    const std::string body = R"({"externalAppointmentId":")" + id +
                             R"(","AppointmentType":"MRT","StartDateTime":"1896082200000",)"
                             R"("EndDateTime":"1896084000000","iMedOneExternalPatientNumber":"P2"})";
    return "POST /CreatePatientAppointment HTTP/1.1\r\nHost: imedone.test\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string raw = HalfClosedExchange(port, create("7003"));
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 ")) << raw;
  EXPECT_THAT(raw, ::testing::HasSubstr(R"("OperationOutcomeCode":"Success")"));
  EXPECT_EQ(HalfClosedExchange(port, create("7002").substr(0, 150)), "");
  // A third create, whole: once it has reached the platform, so would have
  // the second.
  const auto posted = imedone::testing::CreateAppointmentThroughWebhook(port, platform, 2);
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_THAT(posted[0]["body"].dump(), ::testing::HasSubstr(R"("xref":"trelvo:7003")"));
  EXPECT_EQ(platform.Uploads("bulk_appointments").size(), 2u);
  EXPECT_TRUE(varnel.Running()) << varnel.Err();
  varnel.Stop();
}

}  // namespace imedone_e2e_test
}  // namespace varnel::cmd::varnel
