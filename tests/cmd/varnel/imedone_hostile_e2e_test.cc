// The built varnel's iMedOne webhook server against hostile callers from
// allowed addresses: many connections that trickle large bodies, and a
// flood of callers that send part of a request and close at once. A caller
// from another address is served throughout, and the service goes on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "testing/platform_double.h"
#include "testing/process.h"
#include "testing/scratch.h"
#include "testing/sockets.h"
#include "testing/wait.h"

namespace varnel::cmd::varnel {
namespace imedone_hostile_e2e_test {

using namespace std::chrono_literals;
using ::varnel::testing::Process;
using ::varnel::testing::WaitUntil;

// A create that no account handles: answered "Success" without a platform
// call, so it measures the webhook server alone.
const std::string kCreate =
    R"({"externalAppointmentId":"77","AppointmentType":"NOT-MAPPED","StartDateTime":"1700000000000",)"
    R"("EndDateTime":"1700001800000","iMedOneExternalPatientNumber":"","PatientPortalExternalPatientNumber":""})";

std::string CreateRequest() {
  return "POST /CreatePatientAppointment HTTP/1.1\r\nHost: imedone.test\r\nContent-Length: " +
         std::to_string(kCreate.size()) + "\r\nConnection: close\r\n\r\n" + kCreate;
}

// A connection from the source address (of 127.0.0.0/8); closed when it goes.
class Socket {
 public:
  Socket(int port, const char* source) : fd_(::varnel::testing::DialFrom(source, port, 20s)), ok_(fd_ >= 0) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool Send(const std::string& bytes) {
    for (size_t sent = 0; ok_ && sent < bytes.size();) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return ok_;
  }
  // Sends what the connection takes at once.
  void SendSome(const std::string& bytes) {
    if (ok_) ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  std::string ReadToEnd() {
    std::string raw;
    char buf[4096];
    for (ssize_t n; ok_ && (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<size_t>(n));
    return raw;
  }

 private:
  int fd_;
  bool ok_ = false;
};

// Whether a create from the source address is answered "Success".
bool Created(int port, const char* source) {
  Socket s(port, source);
  if (!s.Send(CreateRequest())) return false;
  const std::string raw = s.ReadToEnd();
  return raw.starts_with("HTTP/1.1 200 ") && raw.find(R"("OperationOutcomeCode":"Success")") != std::string::npos;
}

class HostileWebhookCallers : public ::varnel::testing::PlatformDoubleTest {
 protected:
  // Starts varnel with a webhook server that maps no account; its port.
  int Start() {
    Platform().Seed(::varnel::testing::Json::parse(R"({
      "practices": [{"id": "4711", "uri": "practices/acme-4711", "patients": [], "events": [], "audits": []}],
      "accounts": [{"user": "alice", "password": "secret", "practice": "4711"}]
    })"));
    scratch_.Write(
        "varnel.toml",
        fmt::format("[trelvo]\nendpoint = \"{}\"\nstate_file = \"state.json\"\npolling_enabled = false\n"
                    "[trelvo.accounts.alice]\npassword = \"secret\"\n"
                    "[mllp.connections.default]\nlisten_address = \"127.0.0.1:0\"\n"
                    "[imedone]\nusername = \"u\"\npassword = \"p\"\n"
                    "base_api_endpoint = \"http://127.0.0.1:9/imedone/api/\"\n"
                    "listen_address = \"127.0.0.1:0\"\npatient_identifier_system = \"urn:imedone:patient\"\n",
                    Platform().BaseURL()));
    varnel_ = std::make_unique<Process>(VARNEL_PATH, std::vector<std::string>{"run"}, scratch_.Dir(),
                                        std::vector<std::string>{"SENTRY_DSN="});
    static const std::regex bound("listening for incoming iMedOne requests on 127\\.0\\.0\\.1:([0-9]+)");
    std::smatch m;
    std::string err;
    EXPECT_TRUE(WaitUntil([&] {
      err = varnel_->Err();
      return std::regex_search(err, m, bound) || !varnel_->Running();
    }));
    return m.empty() ? 0 : std::stoi(m[1].str());
  }

  ::varnel::testing::ScratchDir scratch_;
  std::unique_ptr<Process> varnel_;
};

// A thousand connections from four addresses announce bodies of a MiB and
// send only the start of them: they take neither every connection nor all
// the memory for bodies, so creates from a fifth address are answered.
TEST_F(HostileWebhookCallers, TrickledBodiesFromFourAddressesLockNobodyOut) {
  ::varnel::testing::ScopedFileLimit files(4096);
  if (!files.Raised()) GTEST_SKIP() << files.Why();
  const int port = Start();
  ASSERT_NE(port, 0) << varnel_->Err();
  const char* sources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  const std::string start =
      "POST /CreatePatientAppointment HTTP/1.1\r\nHost: imedone.test\r\nContent-Length: " + std::to_string(1 << 20) +
      "\r\n\r\n" + std::string(16 * 1024, 'x');
  std::vector<std::unique_ptr<Socket>> attackers;
  for (int i = 0; i < 1000; ++i) {
    attackers.push_back(std::make_unique<Socket>(port, sources[i % 4]));
    attackers.back()->Send(start);
  }
  int answered = 0;
  for (int i = 0; i < 10; ++i) answered += Created(port, "127.0.0.9") ? 1 : 0;
  EXPECT_EQ(answered, 10) << varnel_->Err().substr(0, 4000);
  attackers.clear();
  EXPECT_TRUE(WaitUntil([&] { return Created(port, "127.0.0.2"); }));
  EXPECT_TRUE(varnel_->Running());
}

// Callers that send part of a request and close at once (the close comes
// with the data) give their connections back at once: during a flood of
// 2,048 from two addresses a third one is served, and right after it the
// attacking addresses are served again (not only once the 30 s for asking
// have passed).
TEST_F(HostileWebhookCallers, CallersThatCloseMidRequestHoldNoConnection) {
  const int port = Start();
  ASSERT_NE(port, 0) << varnel_->Err();
  const std::string partial =
      "POST /CreatePatientAppointment HTTP/1.1\r\nHost: imedone.test\r\nContent-Length: 300\r\n\r\n{\"ext";
  std::atomic<bool> flooding{true};
  std::jthread flood([&] {
    for (int i = 0; i < 2048; ++i) {
      Socket s(port, i % 2 == 0 ? "127.0.0.2" : "127.0.0.3");
      s.Send(partial);
    }
    flooding = false;
  });
  int probes = 0;
  int answered = 0;
  while (flooding || probes == 0) {
    ++probes;
    answered += Created(port, "127.0.0.4") ? 1 : 0;
  }
  flood.join();
  EXPECT_EQ(answered, probes);
  EXPECT_TRUE(WaitUntil([&] { return Created(port, "127.0.0.2") && Created(port, "127.0.0.3"); }));
  EXPECT_TRUE(varnel_->Running());
}

// 64 addresses holding 8 idle connections each take every place (512):
// a newcomer takes the place of one of them, so creates from another
// address are answered rather than refused.
TEST_F(HostileWebhookCallers, IdleConnectionsFromManyAddressesGiveWayToNewcomers) {
  ::varnel::testing::ScopedFileLimit files(4096);
  if (!files.Raised()) GTEST_SKIP() << files.Why();
  const int port = Start();
  ASSERT_NE(port, 0) << varnel_->Err();
  std::vector<std::string> sources;
  for (int i = 0; i < 64; ++i) sources.push_back(fmt::format("127.0.1.{}", i + 1));
  std::vector<std::unique_ptr<Socket>> idle;
  for (int i = 0; i < 64 * 8; ++i) idle.push_back(std::make_unique<Socket>(port, sources[i % 64].c_str()));
  int answered = 0;
  for (int i = 0; i < 10; ++i) answered += Created(port, "127.0.0.2") ? 1 : 0;
  EXPECT_EQ(answered, 10) << varnel_->Err().substr(0, 4000);
  EXPECT_THAT(varnel_->Err(), ::testing::HasSubstr("gave way to a new connection"));
  EXPECT_TRUE(varnel_->Running());
}

// 40 addresses holding 12 connections each announce bodies of almost a MiB,
// send half and stall: the bodies that hold the body memory give way to the
// creates of another address once they have received nothing for a while,
// long before their 30 s run out.
TEST_F(HostileWebhookCallers, StalledBodiesGiveWayToACreate) {
  ::varnel::testing::ScopedFileLimit files(4096);
  if (!files.Raised()) GTEST_SKIP() << files.Why();
  const int port = Start();
  ASSERT_NE(port, 0) << varnel_->Err();
  const std::string half =
      "POST /CreatePatientAppointment HTTP/1.1\r\nHost: imedone.test\r\nContent-Length: 1048575\r\n\r\n" +
      std::string(1048575 / 2, 'x');
  std::vector<std::unique_ptr<Socket>> stalled;
  for (int i = 0; i < 40 * 12; ++i) {
    stalled.push_back(std::make_unique<Socket>(port, fmt::format("127.0.2.{}", i % 40 + 1).c_str()));
    stalled.back()->SendSome(half);
  }
  int answered = 0;
  for (int i = 0; i < 10; ++i) answered += Created(port, "127.0.0.2") ? 1 : 0;
  EXPECT_EQ(answered, 10) << varnel_->Err().substr(0, 4000);
  EXPECT_THAT(varnel_->Err(), ::testing::HasSubstr("body made no progress while another waited for room"));
  EXPECT_TRUE(varnel_->Running());
}

}  // namespace imedone_hostile_e2e_test
}  // namespace varnel::cmd::varnel
