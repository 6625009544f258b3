// The iMedOne test double (imedone_double.py) run as a child process, with
// its control interface. See README.md in this folder. Test programs that
// use it link PkgConfig::HTTPLIB.
#pragma once

#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/platform_double.h"
#include "testing/process.h"

namespace varnel::imedone::testing {

class IMedOneDouble {
 public:
  using Json = nlohmann::json;

  // Starts the double and waits until it has printed its port; it is
  // killed when the object goes.
  IMedOneDouble()
      : process_(::varnel::testing::kPython, {VARNEL_SOURCE_DIR "/tests/imedone/imedone_double.py"}),
        port_(std::stoi(process_.WaitForLine("port ", kStartLimit))) {}

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by the path.
  std::string URL(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // One call of the control interface: GET without a body, POST with one.
  // Throws unless the double answers 200.
  Json Control(std::string_view name, const Json* body = nullptr) const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(std::chrono::seconds(60));
    client.set_tcp_nodelay(true);
    const std::string path = "/_test/" + std::string(name);
    auto result = body != nullptr ? client.Post(path, body->dump(), "application/json") : client.Get(path);
    if (!result) throw std::runtime_error("iMedOne double: " + path + ": " + httplib::to_string(result.error()));
    if (result->status != 200) {
      throw std::runtime_error("iMedOne double: " + path + ": " + std::to_string(result->status) + " " + result->body);
    }
    return Json::parse(result->body);
  }
  Json Post(std::string_view name, const Json& body) const { return Control(name, &body); }

  void Reset() const { Post("reset", Json::object()); }
  // The outcome of the next requests (see README.md).
  void Script(const Json& outcome) const { Post("script", outcome); }
  // Every iMedOne call received since the last reset, in order.
  std::vector<Json> Requests() const { return Control("requests").get<std::vector<Json>>(); }
  // The operations ("LoginInAppServer", "GetFreeSlots", …) of Requests().
  std::vector<std::string> Operations() const {
    std::vector<std::string> out;
    for (const auto& r : Requests()) {
      out.push_back(r["operation"].is_string() ? r["operation"].get<std::string>() : "");
    }
    return out;
  }
  // The session ids handed out and still valid.
  std::vector<std::string> Sessions() const {
    std::vector<std::string> out;
    for (const auto& s : Control("sessions")) out.push_back(s["SessionID"].get<std::string>());
    return out;
  }

 private:
  // Generous: a loaded machine running the sanitizer build side by side may
  // take a while to start Python.
  static constexpr std::chrono::seconds kStartLimit{60};

  ::varnel::testing::Process process_;
  int port_;
};

// The fixture: one iMedOne double per test suite (IMedOne()), reset before
// every test. Base is the fixture it extends, PlatformDoubleTest for tests
// that use both doubles.
template <class Base = ::testing::Test>
class IMedOneDoubleTest : public Base {
 protected:
  static void TearDownTestSuite() {
    double_.reset();
    Base::TearDownTestSuite();
  }
  void SetUp() override {
    Base::SetUp();
    IMedOne().Reset();
  }

  static IMedOneDouble& IMedOne() {
    if (!double_) double_ = std::make_unique<IMedOneDouble>();
    return *double_;
  }

 private:
  static inline std::unique_ptr<IMedOneDouble> double_;
};

// iMedOne's webhook call that creates its appointment 7001 (type MRT, 2030-01-31
// 09:30 to 10:00 UTC, patient P2), sent to the service's webhook server on
// 127.0.0.1:port. The reply must say Success and the platform's last bulk
// calendar upload, once there are `uploads` of them, must carry the
// appointment's cross-reference. Gives the platform's bulk calendar uploads.
inline std::vector<::varnel::testing::Json> CreateAppointmentThroughWebhook(int port,
                                                                            ::varnel::testing::PlatformDouble& platform,
                                                                            size_t uploads) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(std::chrono::seconds(60));
  auto reply = client.Post("/CreatePatientAppointment",
                           R"({"externalAppointmentId":"7001","AppointmentType":"MRT",)"
                           R"("StartDateTime":"1896082200000","EndDateTime":"1896084000000",)"
                           R"("iMedOneExternalPatientNumber":"P2","PatientPortalExternalPatientNumber":""})",
                           "application/json");
  EXPECT_TRUE(reply);
  if (!reply) return {};
  EXPECT_THAT(reply->body, ::testing::HasSubstr(R"("OperationOutcomeCode":"Success")"));
  auto posted = platform.Uploads(::varnel::testing::UploadFilter{.kind = "bulk_appointments", .wait_count = uploads});
  EXPECT_FALSE(posted.empty());
  if (!posted.empty()) {
    EXPECT_THAT(posted.back()["body"].dump(), ::testing::HasSubstr(R"("xref":"trelvo:7001")"));
  }
  return posted;
}

}  // namespace varnel::imedone::testing
