#include "imedone/api/webhooks/webhooks.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing/errors.h"
#include "testing/log_capture.h"
#include "testing/sockets.h"
#include "testing/wait.h"

namespace varnel::imedone::api::webhooks {
namespace {

using namespace std::chrono_literals;
using util::Time;
using varnel::testing::AttrText;
using varnel::testing::LogCapture;
using varnel::testing::WaitUntil;

// HTTP on the test side, on plain sockets, so the replies are checked byte
// for byte as they left the server.
struct HTTPReply {
  int status = 0;  // 0: no reply (the connection failed or was reset)
  std::string head;
  std::string body;

  bool HasHeader(const std::string& line) const { return head.find("\r\n" + line + "\r\n") != std::string::npos; }
};

std::string Request(const std::string& method, const std::string& path, const std::string& body,
                    const std::string& extra = "") {
  return method + " " + path + " HTTP/1.1\r\nHost: imedone.test\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n" + extra + "Connection: close\r\n\r\n" + body;
}

// A cancel's body of exactly `size` bytes, its reason filling it.
std::string CancelBody(size_t size) {
  std::string body = R"({"AppointmentID":42,"Reason":")";
  body += std::string(size - body.size() - 2, 'x') + "\"}";
  return body;
}

// The length of a request's head, its blank line included.
size_t HeadSize(const std::string& request) { return request.find("\r\n\r\n") + 4; }

// A caller's connection on a plain socket, open for as long as the test
// holds it.
class Caller {
 public:
  explicit Caller(int port, const char* source = "127.0.0.1")
      : fd_(varnel::testing::DialFrom(source, port, std::chrono::seconds(60))) {}
  ~Caller() { Close(); }
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;

  bool Connected() const { return fd_ >= 0; }
  int Fd() const { return fd_; }

  // Sends what it can; the server may stop reading.
  void Send(const std::string& bytes) {
    for (size_t sent = 0; fd_ >= 0 && sent < bytes.size();) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  }

  // Reads until the server closes the connection (or resets it).
  std::string ReadToEnd() {
    std::string raw;
    char buf[8192];
    for (ssize_t n; fd_ >= 0 && (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<size_t>(n));
    return raw;
  }

  // Reads one reply and leaves the connection open.
  HTTPReply ReadReply();

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Stops sending, and reads on.
  void HalfClose() { ::shutdown(fd_, SHUT_WR); }

  // Closes with a reset, as a caller that gives up does.
  void Reset() {
    linger now{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    Close();
  }

 private:
  int fd_ = -1;
};

// Sends the bytes on a new connection from the source address and reads
// until the server closes it.
HTTPReply Exchange(int port, const std::string& request, const char* source = "127.0.0.1") {
  HTTPReply reply;
  Caller caller(port, source);
  if (!caller.Connected()) return reply;
  caller.Send(request);
  const std::string raw = caller.ReadToEnd();
  auto end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return reply;
  reply.status = std::stoi(raw.substr(9, 3));
  reply.head = raw.substr(0, end + 2);
  reply.body = raw.substr(end + 4);
  return reply;
}

// The replies in the bytes, in order; bodies as long as "Content-Length"
// says (or what there is).
std::vector<HTTPReply> ParseReplies(std::string_view raw) {
  std::vector<HTTPReply> out;
  size_t at = 0;
  while (true) {
    auto end = raw.find("\r\n\r\n", at);
    if (raw.substr(at).rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) break;
    HTTPReply reply;
    reply.status = std::stoi(std::string(raw.substr(at + 9, 3)));
    reply.head = std::string(raw.substr(at, end + 2 - at));
    size_t length = 0;
    if (auto p = reply.head.find("\r\nContent-Length: "); p != std::string::npos) {
      length = std::stoul(reply.head.substr(p + 18));
    }
    if (raw.size() - (end + 4) < length) break;
    reply.body = std::string(raw.substr(end + 4, length));
    at = end + 4 + length;
    out.push_back(std::move(reply));
  }
  return out;
}

HTTPReply Caller::ReadReply() {
  std::string raw;
  char buf[8192];
  for (ssize_t n; fd_ >= 0 && (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) {
    raw.append(buf, static_cast<size_t>(n));
    auto replies = ParseReplies(raw);
    if (!replies.empty()) return replies[0];
  }
  return {};
}

std::string KeepAlive(const std::string& method, const std::string& path, const std::string& body) {
  return method + " " + path + " HTTP/1.1\r\nHost: imedone.test\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// "generated-by-varnel-" and 16 letters or digits.
bool IsGeneratedID(const std::string& id) {
  const std::string prefix = "generated-by-varnel-";
  if (id.size() != prefix.size() + 16 || !id.starts_with(prefix)) return false;
  return std::all_of(id.begin() + prefix.size(), id.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

int PortOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

// The reply text as iMedOne's side writes it: <, > and & escaped.
std::string Escaped(const std::string& jsonText) {
  std::string out;
  for (char c : jsonText) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
  return out;
}

constexpr const char* kCreatePath = "/CreatePatientAppointment";
constexpr const char* kUpdatePath = "/UpdatePatientAppointment";
constexpr const char* kCancelPath = "/CancelPatientAppointment";

constexpr const char* kCreateBody =
    R"({"externalAppointmentId":"77","AppointmentType":"MRT","StartDateTime":"1700000000000",)"
    R"("EndDateTime":"1700001800000","iMedOneExternalPatientNumber":"4711",)"
    R"("PatientPortalExternalPatientNumber":"p-1"})";
constexpr const char* kUpdateBody = R"({"AppointmentID":42,"StartDateTime":"1700000000000","AppointmentDuration":30})";
constexpr const char* kCancelBody = R"({"AppointmentID":42,"Reason":"patient ill"})";

constexpr const char* kDroppedMessage = "iMedOne webhook connection dropped";

constexpr const char* kSuccess = R"({"OperationOutcomeCode":"Success","Issues":null})";
constexpr const char* kError = R"({"OperationOutcomeCode":"Error","Issues":null})";

// A server on 127.0.0.1 with callbacks that record what they get and fail
// on demand; the clock moves only when a callback moves it.
class WebhookServerTest : public ::testing::Test {
 protected:
  ~WebhookServerTest() override { server_.reset(); }

  void Start(ServeOptions options = {}, const std::string& address = "127.0.0.1:0") {
    options.clock = &clock_;
    server_ = Serve(run_.Ctx(), Fakes(), address, util::logging::Nop(), std::move(options));
    port_ = PortOf(server_->Address());
  }

  Callbacks Fakes() {
    return {
        [this](const util::Context& ctx, const CreateAppointmentWebhookRequest& r) {
          Called(ctx, [&] { creates_.push_back(r); });
        },
        [this](const util::Context& ctx, const UpdateAppointmentWebhookRequest& r) {
          Called(ctx, [&] { updates_.push_back(r); });
        },
        [this](const util::Context& ctx, const CancelAppointmentWebhookRequest& r) {
          Called(ctx, [&] { cancels_.push_back(r); });
        },
    };
  }

  template <class F>
  void Called(const util::Context& ctx, F record) {
    {
      std::lock_guard lock(mu_);
      record();
      ++calls_;
    }
    if (during_) during_(ctx);
    if (fail_) throw Error("platform says no");
  }

  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  HTTPReply Send(const std::string& method, const std::string& path, const std::string& body,
                 const char* source = "127.0.0.1") {
    return Exchange(port_, Request(method, path, body), source);
  }

  // The access records written so far (each is written just after its
  // reply went out).
  std::vector<util::logging::Record> AccessRecords(size_t atLeast) {
    EXPECT_TRUE(WaitUntil([&] { return log_.Named("iMedOne webhook request").size() >= atLeast; }));
    return log_.Named("iMedOne webhook request");
  }

  // Whether the server has warned that accept finds no descriptor.
  bool CannotAccept() {
    for (const auto& r : log_.Named("iMedOne webhook HTTP layer")) {
      if (AttrText(r, "message") == "cannot accept connections: " + errors::ErrnoText(EMFILE)) return true;
    }
    return false;
  }

  LogCapture log_;
  util::ManualClock clock_{Time::FromUnix(1700000000)};
  util::CancelScope run_{util::Context()};
  std::mutex mu_;
  std::vector<CreateAppointmentWebhookRequest> creates_;
  std::vector<UpdateAppointmentWebhookRequest> updates_;
  std::vector<CancelAppointmentWebhookRequest> cancels_;
  int calls_ = 0;
  std::atomic<bool> fail_{false};
  std::function<void(const util::Context&)> during_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
};

TEST_F(WebhookServerTest, RoutesMatchTheExactPathForAnyMethod) {
  Start();
  struct Case {
    const char* method;
    std::string path;
    std::string body;
    int status;
    bool called;
  } cases[] = {
      {"POST", kCreatePath, kCreateBody, 200, true},
      {"PUT", kUpdatePath, kUpdateBody, 200, true},
      {"PATCH", kCancelPath, kCancelBody, 200, true},
      {"DELETE", kCancelPath, kCancelBody, 200, true},
      {"POST", std::string(kCreatePath) + "?source=imedone", kCreateBody, 200, true},
      // Bodies are read whatever the method, also one the HTTP layer does
      // not know.
      {"GET", kUpdatePath, kUpdateBody, 200, true},
      {"OPTIONS", kCancelPath, kCancelBody, 200, true},
      {"HEAD", kCancelPath, kCancelBody, 200, true},
      {"FOO", kCreatePath, kCreateBody, 200, true},
      {"PROPFIND", kUpdatePath, kUpdateBody, 200, true},
      // No body: answered, as a body that cannot be decoded.
      {"GET", kUpdatePath, "", 200, false},
      {"OPTIONS", kCancelPath, "", 200, false},
      {"HEAD", kCreatePath, "", 200, false},
      {"POST", std::string(kCreatePath) + "/", kCreateBody, 404, false},
      {"POST", "/createpatientappointment", kCreateBody, 404, false},
      {"POST", "/CANCELPATIENTAPPOINTMENT", kCancelBody, 404, false},
      {"POST", "/PlanningService.svc/CreatePatientAppointment", kCreateBody, 404, false},
      {"POST", "/", kCreateBody, 404, false},
      {"GET", "/UpdatePatientAppointments", "", 404, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const int before = Calls();
    HTTPReply reply = Send(c.method, c.path, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(Calls() - before, c.called ? 1 : 0);
    if (c.status == 200) {
      EXPECT_TRUE(reply.HasHeader("Content-Type: application/json")) << reply.head;
    } else {
      EXPECT_EQ(reply.body, "");
    }
  }
}

TEST_F(WebhookServerTest, RepliesCarryTheOutcomeOfTheCallback) {
  Start();
  struct Case {
    const char* path;
    const char* body;
    bool fail;
    std::string want;  // empty: the generated id form above
  } cases[] = {
      {kCreatePath, kCreateBody, false, ""},
      {kCreatePath, kCreateBody, true, std::string(R"({"OperationOutcome":)") + kError + "}\n"},
      {kUpdatePath, kUpdateBody, false, std::string(R"({"OperationOutcome":)") + kSuccess + "}\n"},
      {kUpdatePath, kUpdateBody, true, std::string(R"({"OperationOutcome":)") + kError + "}\n"},
      {kCancelPath, kCancelBody, false, std::string(R"({"AppointmentID":42,"OperationOutcome":)") + kSuccess + "}\n"},
      {kCancelPath, kCancelBody, true, std::string(R"({"AppointmentID":0,"OperationOutcome":)") + kError + "}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.fail ? " failing" : ""));
    fail_ = c.fail;
    HTTPReply reply = Send("POST", c.path, c.body);
    EXPECT_EQ(reply.status, 200);
    if (c.want.empty()) {
      const std::string before = R"({"PatientPortalAppointmentID":")";
      const std::string after = std::string(R"(","OperationOutcome":)") + kSuccess + "}\n";
      ASSERT_EQ(reply.body.size(), before.size() + 36 + after.size()) << reply.body;
      EXPECT_EQ(reply.body.substr(0, before.size()), before);
      EXPECT_TRUE(IsGeneratedID(reply.body.substr(before.size(), 36))) << reply.body;
      EXPECT_EQ(reply.body.substr(before.size() + 36), after);
    } else {
      EXPECT_EQ(reply.body, c.want);
    }
  }
  EXPECT_EQ(Calls(), 6);
}

TEST_F(WebhookServerTest, EveryCreateGetsAnIDOfItsOwn) {
  Start();
  std::set<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    auto reply = nlohmann::json::parse(Send("POST", kCreatePath, kCreateBody).body);
    const std::string id = reply["PatientPortalAppointmentID"];
    EXPECT_TRUE(IsGeneratedID(id)) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 2u);
}

TEST_F(WebhookServerTest, CallbacksGetTheDecodedBodies) {
  Start();
  // Keys in any letter case, unknown keys, text after the first JSON value,
  // and milliseconds within the second.
  Send("POST", kCreatePath,
       R"({"EXTERNALAPPOINTMENTID":"77","appointmenttype":"MRT","AppointmentDescription":"knee",)"
       R"("PreparationInfo":"fasting","startdatetime":"1700000000999","EndDateTime":"1700001800000",)"
       R"("iMedOneExternalPatientNumber":"4711","PatientPortalExternalPatientNumber":"p-1","Other":[1]} trailing)");
  Send("POST", kUpdatePath,
       R"({"AppointmentID":42,"StartDateTime":"1700000000000","AppointmentDuration":30,)"
       R"("PatientConfirmationRequired":true,"PatientNumber":"4711"})");
  // Keys the body's type does not have are ignored whatever they hold.
  Send("POST", kCancelPath, R"({"appointmentid":43,"X":1e400,"Y":[-1e999],"Reason":"ill","Z":{"a":1e400}})");

  std::lock_guard lock(mu_);
  ASSERT_EQ(creates_.size(), 1u);
  const auto& c = creates_[0];
  EXPECT_EQ(c.ExternalAppointmentID, "77");
  EXPECT_EQ(c.AppointmentType, "MRT");
  EXPECT_EQ(c.AppointmentDescription, "knee");
  EXPECT_EQ(c.PreparationInfo, "fasting");
  EXPECT_EQ(c.StartDateTime.time, Time::FromUnix(1700000000));  // 2023-11-14T22:13:20Z
  EXPECT_EQ(c.EndDateTime.time, Time::FromUnix(1700001800));
  EXPECT_EQ(c.IMedOneExternalPatientNumber, "4711");
  EXPECT_EQ(c.PatientPortalExternalPatientNumber, "p-1");

  ASSERT_EQ(updates_.size(), 1u);
  EXPECT_EQ(updates_[0].AppointmentID, 42);
  EXPECT_EQ(updates_[0].StartDateTime.time, Time::FromUnix(1700000000));
  EXPECT_EQ(updates_[0].AppointmentDuration, 30);
  EXPECT_TRUE(updates_[0].PatientConfirmationRequired);
  EXPECT_EQ(updates_[0].PatientNumber, "4711");

  ASSERT_EQ(cancels_.size(), 1u);
  EXPECT_EQ(cancels_[0].AppointmentID, 43);
  EXPECT_EQ(cancels_[0].Reason, "ill");
}

// Bodies that cannot be decoded, and times that are missing or make no
// sense, get the parse-error reply and never reach a callback.
TEST_F(WebhookServerTest, UndecodableBodiesAreAnsweredWithAParseErrorAndCallNothing) {
  Start();
  struct Case {
    const char* path;
    std::string body;
    std::string text;  // the reply's "AdditionalText"; ending in "*": its start
  } cases[] = {
      {kCreatePath, "", "json: *"},
      {kCreatePath, "not json", "json: *"},
      {kCreatePath, "[1]", "json: *"},
      {kCreatePath, R"({"StartDateTime":1700000000000,"EndDateTime":"1700001800000"})",
       R"(json: member "StartDateTime": *)"},
      {kCreatePath, R"({"StartDateTime":"17e11","EndDateTime":"1700001800000"})", R"(json: member "StartDateTime": *)"},
      {kCreatePath, R"({"AppointmentType":5,"StartDateTime":"1","EndDateTime":"2"})",
       R"(json: member "AppointmentType": *)"},
      {kCreatePath, R"({"EndDateTime":"1700001800000"})", R"(missing "StartDateTime")"},
      {kCreatePath, R"({"StartDateTime":"1700000000000"})", R"(missing "EndDateTime")"},
      {kCreatePath, R"({"StartDateTime":"1700000000000","EndDateTime":null})", R"(missing "EndDateTime")"},
      {kCreatePath, R"({"StartDateTime":"1700001800000","EndDateTime":"1700000000000"})",
       R"("EndDateTime" is before "StartDateTime")"},
      {kCreatePath, R"({"StartDateTime":"-62135596801000","EndDateTime":"0"})",
       R"("StartDateTime" lies outside the years 1 to 9999)"},
      {kCreatePath, R"({"StartDateTime":"0","EndDateTime":"253402300800000"})",
       R"("EndDateTime" lies outside the years 1 to 9999)"},
      {kUpdatePath, "", "json: *"},
      {kUpdatePath, R"({"AppointmentID":"42","StartDateTime":"1700000000000"})", R"(json: member "AppointmentID": *)"},
      {kUpdatePath, R"({"AppointmentID":42,"AppointmentDuration":30})", R"(missing "StartDateTime")"},
      {kUpdatePath, R"({"AppointmentID":42,"StartDateTime":"1700000000000","AppointmentDuration":1.5})",
       R"(json: member "AppointmentDuration": *)"},
      {kUpdatePath, R"({"AppointmentID":42,"StartDateTime":"1700000000000","AppointmentDuration":-1})",
       R"("AppointmentDuration" is negative)"},
      {kUpdatePath, R"({"AppointmentID":42,"StartDateTime":"253402300740000","AppointmentDuration":2})",
       R"("AppointmentDuration" takes the end past the year 9999)"},
      {kUpdatePath, R"({"AppointmentID":42,"StartDateTime":"1700000000000","AppointmentDuration":9223372036854775807})",
       R"("AppointmentDuration" takes the end past the year 9999)"},
      {kCancelPath, "", "json: *"},
      {kCancelPath, R"({"AppointmentID":"42"})", R"(json: member "AppointmentID": *)"},
      {kCancelPath, R"({"AppointmentID":1.5})", R"(json: member "AppointmentID": *)"},
      // A known key keeps its strict reading.
      {kCancelPath, R"({"X":1,"appointmentID":1e400})", "json: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    HTTPReply reply = Send("POST", c.path, c.body);
    ASSERT_EQ(reply.status, 200);
    std::string text = nlohmann::ordered_json::parse(reply.body)["OperationOutcome"]["Issues"][0]["AdditionalText"];
    if (c.text.ends_with("*")) {
      EXPECT_TRUE(text.starts_with(c.text.substr(0, c.text.size() - 1))) << text;
    } else {
      EXPECT_EQ(text, c.text);
    }
    const std::string outcome =
        R"({"OperationOutcomeCode":"Error","Issues":[{"Code":"1","Description":"Error parsing request body",)"
        R"("Severity":1,"AdditionalText":)" +
        Escaped(nlohmann::json(text).dump()) + "}]}";
    const std::string before = std::string(c.path) == kCancelPath ? R"({"AppointmentID":0,)" : "{";
    EXPECT_EQ(reply.body, before + R"("OperationOutcome":)" + outcome + "}\n");
  }
  EXPECT_EQ(Calls(), 0);
  // The edges still reach the callbacks: an end at the start, no duration,
  // an end at the last second a time can hold.
  const std::string valid[][2] = {
      {kCreatePath, R"({"StartDateTime":"1700000000000","EndDateTime":"1700000000000"})"},
      {kUpdatePath, R"({"StartDateTime":"1700000000000"})"},
      {kUpdatePath, R"({"StartDateTime":"253402300740000","AppointmentDuration":0})"},
      {kUpdatePath, R"({"StartDateTime":"253402300739000","AppointmentDuration":1})"},
      {kCreatePath, R"({"StartDateTime":"-62135596800000","EndDateTime":"253402300799999"})"},
  };
  for (const auto& v : valid) {
    SCOPED_TRACE(v[1]);
    HTTPReply reply = Send("POST", v[0], v[1]);
    EXPECT_NE(reply.body.find(R"("OperationOutcomeCode":"Success")"), std::string::npos) << reply.body;
  }
  EXPECT_EQ(Calls(), 5);
}

TEST_F(WebhookServerTest, RepliesEscapeAngleBracketsAndAmpersands) {
  Start();
  HTTPReply reply = Send("POST", kCreatePath, R"({"StartDateTime":"<a&b>","EndDateTime":"1"})");
  EXPECT_EQ(reply.body.find_first_of("<>&"), std::string::npos) << reply.body;
  EXPECT_NE(reply.body.find(R"(\"\u003ca\u0026b\u003e\")"), std::string::npos) << reply.body;
}

// A peer outside the list is disconnected as it is accepted, before a byte
// of its request is read: it gets no reply (where it used to get 403) and
// leaves no access record, only a record of the dropped connection.
TEST_F(WebhookServerTest, OnlyAllowedPeersAreServed) {
  struct Case {
    std::optional<std::vector<std::string>> allowed;
    const char* source;
    bool served;
  } cases[] = {
      {std::nullopt, "127.0.0.2", true},
      {std::vector<std::string>{"127.0.0.1"}, "127.0.0.1", true},
      {std::vector<std::string>{"127.0.0.1"}, "127.0.0.2", false},
      {std::vector<std::string>{"10.0.0.0/8", "127.0.0.0/30"}, "127.0.0.3", true},
      {std::vector<std::string>{"10.0.0.0/8", "127.0.0.0/30"}, "127.0.0.4", false},
      {std::vector<std::string>{"::ffff:127.0.0.0/120"}, "127.0.0.9", true},
      {std::vector<std::string>{"::1"}, "127.0.0.1", false},
      {std::vector<std::string>{}, "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    std::string allowed = c.allowed ? fmt::format("[{}]", fmt::join(*c.allowed, ", ")) : "none";
    SCOPED_TRACE(allowed + " from " + c.source);
    ServeOptions options;
    if (c.allowed) {
      options.allowed_peers.emplace();
      for (const auto& p : *c.allowed) options.allowed_peers->push_back(*util::IPPrefix::Parse(p));
    }
    Start(std::move(options));
    const int before = Calls();
    const size_t logged = log_.Named("iMedOne webhook request").size();
    const size_t dropped = log_.Named(kDroppedMessage).size();
    HTTPReply reply = Exchange(port_, Request("POST", kCancelPath, kCancelBody), c.source);
    EXPECT_EQ(reply.status, c.served ? 200 : 0);
    EXPECT_EQ(Calls() - before, c.served ? 1 : 0);

    if (c.served) {
      auto record = AccessRecords(logged + 1).back();
      EXPECT_EQ(AttrText(record, "peer"), c.source);
      EXPECT_EQ(AttrText(record, "status"), "200");
    } else {
      ASSERT_TRUE(WaitUntil([&] { return log_.Named(kDroppedMessage).size() > dropped; }));
      auto record = log_.Named(kDroppedMessage).back();
      EXPECT_EQ(record.level, util::logging::Level::Warn);
      EXPECT_EQ(AttrText(record, "peer"), c.source);
      EXPECT_EQ(AttrText(record, "reason"), "peer not allowed");
      EXPECT_EQ(AttrText(record, "count"), "1");
    }
    server_.reset();
    EXPECT_EQ(log_.Named("iMedOne webhook request").size(), logged + (c.served ? 1 : 0));
  }
}

TEST_F(WebhookServerTest, BodiesAreCappedAtOneMebibyte) {
  Start();
  constexpr size_t kCap = size_t{1} << 20;
  // Exactly the cap: served.
  const std::string body = CancelBody(kCap);
  ASSERT_EQ(body.size(), kCap);
  EXPECT_EQ(Send("POST", kCancelPath, body).status, 200);
  EXPECT_EQ(Calls(), 1);

  // Announced beyond the cap: refused before the body is read.
  std::string head = Request("POST", kCancelPath, body + " ");
  head.resize(HeadSize(head));
  HTTPReply reply = Exchange(port_, head);
  EXPECT_EQ(reply.status, 413);

  // Beyond the cap in chunks of unannounced length: the server stops
  // reading at the cap (the reply may be lost when it resets the
  // connection, so its access record tells).
  const size_t logged = AccessRecords(2).size();
  std::string chunked = "POST " + std::string(kCancelPath) +
                        " HTTP/1.1\r\nHost: imedone.test\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  for (size_t sent = 0; sent <= kCap; sent += 65536) chunked += "10000\r\n" + std::string(65536, ' ') + "\r\n";
  chunked += "0\r\n\r\n";
  reply = Exchange(port_, chunked);
  if (reply.status != 0) {
    EXPECT_EQ(reply.status, 413);
  }
  auto record = AccessRecords(logged + 1).back();
  EXPECT_EQ(AttrText(record, "status"), "413");
  EXPECT_EQ(AttrText(record, "outcome"), "body too large");
  EXPECT_EQ(Calls(), 1);
}

TEST_F(WebhookServerTest, EveryRequestWritesOneAccessRecordWithoutPatientData) {
  Start();
  during_ = [this](const util::Context&) { clock_.Advance(250ms); };
  Send("POST", kCreatePath, kCreateBody);
  fail_ = true;
  Send("PUT", kUpdatePath, kUpdateBody);
  Send("POST", kCancelPath, "{");
  Send("GET", "/patients/4711", "");

  auto records = AccessRecords(4);
  ASSERT_EQ(records.size(), 4u);
  struct Want {
    const char* method;
    const char* path;
    const char* status;
    const char* outcome;
    const char* duration;
  } want[] = {
      {"POST", kCreatePath, "200", "Success", "250"},
      {"PUT", kUpdatePath, "200", "Error", "250"},
      {"POST", kCancelPath, "200", "undecodable body", "0"},
      {"GET", "/patients/4711", "404", "<absent>", "0"},
  };
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(AttrText(records[i], "method"), want[i].method);
    EXPECT_EQ(AttrText(records[i], "path"), want[i].path);
    EXPECT_EQ(AttrText(records[i], "peer"), "127.0.0.1");
    EXPECT_EQ(AttrText(records[i], "status"), want[i].status);
    EXPECT_EQ(AttrText(records[i], "outcome"), want[i].outcome);
    EXPECT_EQ(AttrText(records[i], "durationMs"), want[i].duration);
  }
  // The failed callback is logged with its error; no record carries a body.
  auto failed = log_.Named("iMedOne webhook callback failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, util::logging::Level::Error);
  EXPECT_EQ(AttrText(failed[0], "path"), kUpdatePath);
  EXPECT_EQ(AttrText(failed[0], "error"), "platform says no");
  for (const auto& r : log_.Records()) {
    for (const auto& a : r.attrs) {
      const std::string text = util::logging::ValueText(a.value);
      EXPECT_EQ(text.find("p-1"), std::string::npos) << r.message;
      EXPECT_EQ(text.find("MRT"), std::string::npos) << r.message;
    }
  }
}

TEST_F(WebhookServerTest, PathsAreLoggedPrintableAndShort) {
  Start();
  // The path arrives decoded as "/a", a line feed, "b%" and 300 letters.
  Send("GET", "/a%0Ab%25" + std::string(300, 'c'), "");
  auto record = AccessRecords(1).back();
  EXPECT_EQ(AttrText(record, "path"), "/a%0Ab%25" + std::string(256 - 5, 'c') + "...");
}

TEST_F(WebhookServerTest, ListeningBeyondLoopbackWithoutAllowedPeersWarns) {
  struct Case {
    const char* address;
    bool allowList;
    bool warn;
  } cases[] = {
      {"127.0.0.1:0", false, false},
      {"localhost:0", false, false},
      {":0", false, true},
      {":0", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address) + (c.allowList ? " with a list" : ""));
    LogCapture log;
    ServeOptions options;
    if (c.allowList) options.allowed_peers = std::vector<util::IPPrefix>{*util::IPPrefix::Parse("192.0.2.0/24")};
    Start(std::move(options), c.address);
    auto warnings = log.Named(
        "iMedOne webhook server listens beyond loopback without imedone.allowed_peers: every host that reaches it "
        "may create, move and cancel appointments");
    ASSERT_EQ(warnings.size(), c.warn ? 1u : 0u);
    if (c.warn) {
      EXPECT_EQ(warnings[0].level, util::logging::Level::Warn);
      EXPECT_EQ(AttrText(warnings[0], "addr"), server_->Address());
    }
    server_.reset();
  }
}

TEST_F(WebhookServerTest, AnAddressInUseFailsToServe) {
  Start();
  const std::string address = server_->Address();
  ErrorPtr err = varnel::testing::CatchError([&] { Serve(run_.Ctx(), Fakes(), address, util::logging::Nop()); });
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), "listen tcp " + address + ": " + errors::ErrnoText(EADDRINUSE));

  err = varnel::testing::CatchError([&] { Serve(run_.Ctx(), Callbacks{}, "127.0.0.1:0", util::logging::Nop()); });
  EXPECT_EQ(varnel::testing::TextOf(err), "imedone webhooks: every callback must be given");
}

TEST_F(WebhookServerTest, TheEndOfTheContextEndsTheCallbacksAndClosesTheServer) {
  Start();
  std::atomic<bool> waiting{false};
  during_ = [&](const util::Context& ctx) {
    waiting = true;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    util::WaitFor(ctx, cv, lock, [] { return false; });
    if (ctx.Stopped()) throw Error("stopped");
  };
  HTTPReply reply;
  std::jthread client([&] { reply = Send("POST", kUpdatePath, kUpdateBody); });
  ASSERT_TRUE(WaitUntil([&] { return waiting.load(); }));
  run_.Cancel();
  client.join();
  EXPECT_EQ(reply.body, std::string(R"({"OperationOutcome":)") + kError + "}\n");
  EXPECT_TRUE(WaitUntil([&] { return Exchange(port_, Request("POST", kUpdatePath, kUpdateBody)).status == 0; }));
}

// A body that ends once the server is closing (a callback still holds it
// open) is not dispatched: its connection is closed without a reply.
TEST_F(WebhookServerTest, ARequestThatEndsWhileTheServerClosesIsClosedUnanswered) {
  Start();
  // The callback may still be waking when the test's own locals are gone:
  // what it waits on lives as long as the callback.
  struct Gate {
    std::mutex mu;
    std::condition_variable_any cv;
    bool waiting = false, release = false;
  };
  auto gate = std::make_shared<Gate>();
  // Only the first callback is held: a probe let in before closing began
  // is answered at once.
  during_ = [gate](const util::Context&) {
    std::unique_lock lock(gate->mu);
    if (std::exchange(gate->waiting, true)) return;
    gate->cv.notify_all();
    gate->cv.wait(lock, [&] { return gate->release; });
  };
  struct Release {
    Gate& gate;
    ~Release() {
      std::lock_guard lock(gate.mu);
      gate.release = true;
      gate.cv.notify_all();
    }
  } released{*gate};
  Caller holding(port_);
  holding.Send(Request("POST", kCreatePath, kCreateBody));
  {
    std::unique_lock lock(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(lock, 10s, [&] { return gate->waiting; }));
  }
  Caller late(port_);
  const std::string request = Request("POST", kCancelPath, kCancelBody);
  late.Send(request.substr(0, request.size() - 1));
  run_.Cancel();
  // Closing has begun once nobody new is let in.
  ASSERT_TRUE(WaitUntil([&] { return Exchange(port_, Request("POST", kUpdatePath, kUpdateBody)).status == 0; }));
  late.Send(request.substr(request.size() - 1));
  EXPECT_EQ(late.ReadToEnd(), "");
  std::lock_guard lock(mu_);
  EXPECT_TRUE(cancels_.empty());
}

TEST_F(WebhookServerTest, ClosingWaitsForRequestsInProgressAndStopsServing) {
  Start();
  Send("POST", kCancelPath, kCancelBody);
  server_->Close();
  EXPECT_EQ(Exchange(port_, Request("POST", kCancelPath, kCancelBody)).status, 0);
  EXPECT_EQ(Calls(), 1);
}

// Callers that connect and send nothing, or send their head a byte at a
// time, hold only their own connections: the next caller is answered at
// once, and they are still served when they finish.
TEST_F(WebhookServerTest, SlowAndSilentCallersHoldUpNobody) {
  Start();
  constexpr int kEach = 20;
  const std::string request = Request("POST", kCancelPath, kCancelBody);
  std::vector<std::unique_ptr<Caller>> silent, trickling;
  for (int i = 0; i < kEach; ++i) {
    silent.push_back(std::make_unique<Caller>(port_));
    trickling.push_back(std::make_unique<Caller>(port_));
    ASSERT_TRUE(silent.back()->Connected() && trickling.back()->Connected());
    trickling.back()->Send(request.substr(0, 10));
  }
  HTTPReply reply = Send("POST", kCreatePath, kCreateBody);
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find(R"("OperationOutcomeCode":"Success")"), std::string::npos) << reply.body;

  for (int i = 0; i < kEach; ++i) {
    SCOPED_TRACE(i);
    trickling[i]->Send(request.substr(10));
    silent[i]->Send(request);
    EXPECT_EQ(ParseReplies(trickling[i]->ReadToEnd()).at(0).status, 200);
    EXPECT_EQ(ParseReplies(silent[i]->ReadToEnd()).at(0).status, 200);
  }
  EXPECT_EQ(Calls(), 1 + 2 * kEach);
}

// A request must arrive within 30 seconds of the connection's start or of
// the previous reply; late callers are dropped, and logged once per ten
// seconds with how many there were.
TEST_F(WebhookServerTest, CallersThatTakeTooLongToAskAreDropped) {
  Start();
  Caller silent(port_);
  Caller trickling(port_);
  trickling.Send("POST /CancelPatientAppointment HTTP/1.1\r\nHost: imedone.test\r\nX-A");
  Caller idle(port_);
  idle.Send(KeepAlive("POST", kCancelPath, kCancelBody));
  // Answered after the other two were taken in, so their time runs.
  EXPECT_EQ(idle.ReadReply().status, 200);

  clock_.Advance(31s);
  EXPECT_EQ(silent.ReadToEnd(), "");
  EXPECT_EQ(trickling.ReadToEnd(), "");
  EXPECT_EQ(idle.ReadToEnd(), "");
  ASSERT_TRUE(WaitUntil([&] { return !log_.Named(kDroppedMessage).empty(); }));
  auto dropped = log_.Named(kDroppedMessage);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(AttrText(dropped[0], "reason"), "request not received in time");
  EXPECT_EQ(AttrText(dropped[0], "peer"), "127.0.0.1");
  EXPECT_EQ(AttrText(dropped[0], "count"), "1");

  clock_.Advance(10s);
  Caller late(port_);
  Caller lateIdle(port_);
  lateIdle.Send(KeepAlive("POST", kCancelPath, kCancelBody));
  EXPECT_EQ(lateIdle.ReadReply().status, 200);
  clock_.Advance(31s);
  EXPECT_EQ(late.ReadToEnd(), "");
  EXPECT_EQ(lateIdle.ReadToEnd(), "");
  // The two unlogged ones before and the first of these two.
  ASSERT_TRUE(WaitUntil([&] { return log_.Named(kDroppedMessage).size() == 2; }));
  EXPECT_EQ(AttrText(log_.Named(kDroppedMessage)[1], "count"), "3");
  EXPECT_EQ(Calls(), 2);
}

// The time limit is for asking: a callback may take longer.
TEST_F(WebhookServerTest, ACallbackMayTakeLongerThanTheTimeToAsk) {
  Start();
  Caller silent(port_);
  during_ = [&](const util::Context&) {
    clock_.Advance(60s);
    // The silent caller is dropped meanwhile, so the time was looked at.
    EXPECT_EQ(silent.ReadToEnd(), "");
  };
  HTTPReply reply = Send("POST", kUpdatePath, kUpdateBody);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, std::string(R"({"OperationOutcome":)") + kSuccess + "}\n");
}

// Beyond an address's own limit a newcomer is refused; at the total it
// takes the place of a connection that gives way (idle ones first, from the
// address holding most, idle longest), and is refused only when none may:
// every connection busy with a callback or a reply.
TEST_F(WebhookServerTest, ConnectionsAreLimitedInAllAndPerAddress) {
  ServeOptions options;
  options.max_connections = 3;
  options.max_connections_per_address = 2;
  Start(std::move(options));
  auto first = std::make_unique<Caller>(port_, "127.0.0.1");
  Caller second(port_, "127.0.0.1");
  Caller other(port_, "127.0.0.2");
  auto logged = [&](const char* reason, const char* peer) {
    return WaitUntil([&] {
      for (const auto& r : log_.Named(kDroppedMessage)) {
        if (AttrText(r, "reason") == reason && AttrText(r, "peer") == peer) return true;
      }
      return false;
    });
  };
  EXPECT_EQ(Exchange(port_, Request("POST", kCancelPath, kCancelBody), "127.0.0.1").status, 0);
  EXPECT_TRUE(logged("too many connections from this address", "127.0.0.1"));
  EXPECT_EQ(Calls(), 0);

  // At the total: the first connection of 127.0.0.1 gives way.
  EXPECT_EQ(Exchange(port_, Request("POST", kCancelPath, kCancelBody), "127.0.0.3").status, 200);
  EXPECT_EQ(first->ReadToEnd(), "");
  EXPECT_TRUE(logged("gave way to a new connection", "127.0.0.1"));
  EXPECT_EQ(AttrText(log_.Named(kDroppedMessage).back(), "newPeer"), "127.0.0.3");

  // All busy: nobody gives way.
  std::mutex mu;
  std::condition_variable_any cv;
  int held = 0;
  bool release = false;
  during_ = [&](const util::Context& ctx) {
    std::unique_lock lock(mu);
    ++held;
    cv.notify_all();
    util::WaitFor(ctx, cv, lock, [&] { return release; });
  };
  Caller third(port_, "127.0.0.4");
  for (Caller* c : {&second, &other, &third}) c->Send(Request("POST", kCancelPath, kCancelBody));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return held == 3; }));
  }
  EXPECT_EQ(Exchange(port_, Request("POST", kCancelPath, kCancelBody), "127.0.0.5").status, 0);
  EXPECT_TRUE(logged("too many connections", "127.0.0.5"));
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  for (Caller* c : {&second, &other, &third}) EXPECT_EQ(ParseReplies(c->ReadToEnd()).at(0).status, 200);
  EXPECT_EQ(Calls(), 4);
}

// What a connection may keep in memory bounds its header lines: a head
// beyond it is refused (431, or the connection is reset before the reply is
// read) and never reaches a callback.
TEST_F(WebhookServerTest, HeadsBeyondTheConnectionsMemoryAreRefused) {
  Start();
  struct Case {
    int lines;
    bool served;
  } cases[] = {{100, true}, {20000, false}, {200000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    std::string extra;
    for (int i = 0; i < c.lines; ++i) extra += "a:b\r\n";
    const int before = Calls();
    HTTPReply reply = Exchange(port_, Request("POST", kCancelPath, kCancelBody, extra));
    if (c.served) {
      EXPECT_EQ(reply.status, 200);
    } else if (reply.status != 0) {
      EXPECT_EQ(reply.status, 431);
    }
    EXPECT_EQ(Calls() - before, c.served ? 1 : 0);
  }
  // The server goes on, and says why it refused.
  EXPECT_EQ(Send("POST", kCancelPath, kCancelBody).status, 200);
  EXPECT_FALSE(log_.Named("iMedOne webhook HTTP layer").empty());
}

TEST_F(WebhookServerTest, PipelinedRequestsAreEachAnswered) {
  Start();
  Caller caller(port_);
  caller.Send(KeepAlive("POST", kUpdatePath, kUpdateBody) + KeepAlive("GET", "/nothing", "") +
              Request("PUT", kCancelPath, kCancelBody));
  const std::string raw = caller.ReadToEnd();
  auto replies = ParseReplies(raw);
  ASSERT_EQ(replies.size(), 3u) << raw;
  EXPECT_EQ(replies[0].body, std::string(R"({"OperationOutcome":)") + kSuccess + "}\n");
  EXPECT_EQ(replies[1].status, 404);
  EXPECT_EQ(replies[2].body, std::string(R"({"AppointmentID":42,"OperationOutcome":)") + kSuccess + "}\n");
  std::lock_guard lock(mu_);
  EXPECT_EQ(updates_.size(), 1u);
  EXPECT_EQ(cancels_.size(), 1u);
}

// The callback's context ends when its caller hangs up (resets the
// connection); the server goes on.
TEST_F(WebhookServerTest, ACallerHangingUpEndsItsCallbacksContext) {
  Start();
  std::atomic<bool> waiting{false};
  std::atomic<bool> stopped{false};
  during_ = [&](const util::Context& ctx) {
    waiting = true;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    util::WaitFor(ctx, cv, lock, [] { return false; });
    stopped = ctx.Stopped();
    throw Error("stopped");
  };
  {
    Caller caller(port_);
    caller.Send(Request("POST", kCreatePath, kCreateBody));
    ASSERT_TRUE(WaitUntil([&] { return waiting.load(); }));
    caller.Reset();
  }
  ASSERT_TRUE(WaitUntil([&] { return stopped.load(); }));
  auto record = AccessRecords(1).back();
  EXPECT_EQ(AttrText(record, "outcome"), "Error");
  EXPECT_NE(AttrText(record, "ended"), "<absent>");

  during_ = nullptr;
  EXPECT_EQ(Send("POST", kCancelPath, kCancelBody).status, 200);
  EXPECT_FALSE(run_.Ctx().Stopped());
}

// A caller that stops sending once its request is complete (a half-close,
// as `nc -N` does) is answered, and its callback runs once, whenever the
// half-close comes: with the request, while it is handled, or while its
// body waits for room. Only a request that cannot be complete any more ends
// with the half-close, unanswered.
TEST_F(WebhookServerTest, AHalfClosedCallerIsAnsweredWhenItsRequestIsComplete) {
  ServeOptions options;
  options.max_body_memory = size_t{1} << 20;  // one body's room, for the wait below
  Start(std::move(options));
  const std::string cancel = Request("POST", kCancelPath, kCancelBody);
  const std::string chunked = "POST /CancelPatientAppointment HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
                              fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", std::string(kCancelBody).size(), kCancelBody);
  struct Case {
    std::string name;
    std::string sent;
    int replies;
  } cases[] = {
      {"with a length", cancel, 1},
      {"chunked", chunked, 1},
      {"two pipelined", KeepAlive("POST", kCancelPath, kCancelBody) + cancel, 2},
      {"a complete one and the start of the next", KeepAlive("POST", kCancelPath, kCancelBody) + cancel.substr(0, 40),
       1},
      {"the body cut short", cancel.substr(0, cancel.size() - 1), 0},
      {"the last chunk missing", chunked.substr(0, chunked.size() - 5), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = Calls();
    Caller caller(port_);
    caller.Send(c.sent);
    caller.HalfClose();
    const std::string raw = caller.ReadToEnd();
    auto replies = ParseReplies(raw);
    ASSERT_EQ(replies.size(), static_cast<size_t>(c.replies)) << raw;
    for (const auto& r : replies) {
      EXPECT_EQ(r.body, std::string(R"({"AppointmentID":42,"OperationOutcome":)") + kSuccess + "}\n");
    }
    EXPECT_EQ(Calls() - before, c.replies);
  }

  // A half-close while the callback runs leaves its context alone.
  std::mutex mu;
  std::condition_variable_any cv;
  bool halfClosed = false;
  std::atomic<bool> stopped{false};
  during_ = [&](const util::Context& ctx) {
    std::unique_lock lock(mu);
    util::WaitFor(ctx, cv, lock, [&] { return halfClosed; });
    stopped = ctx.Stopped();
  };
  {
    const int before = Calls();
    Caller caller(port_);
    caller.Send(Request("POST", kCreatePath, kCreateBody));
    ASSERT_TRUE(WaitUntil([&] { return Calls() > before; }));
    caller.HalfClose();
    // Seen by the server once a later caller has come and gone.
    EXPECT_EQ(Send("GET", "/nothing", "", "127.0.0.8").status, 404);
    {
      std::lock_guard lock(mu);
      halfClosed = true;
      cv.notify_all();
    }
    auto replies = ParseReplies(caller.ReadToEnd());
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_NE(replies[0].body.find(R"("OperationOutcomeCode":"Success")"), std::string::npos) << replies[0].body;
    EXPECT_FALSE(stopped.load());
    EXPECT_EQ(Calls() - before, 1);
  }
  during_ = nullptr;

  // A complete request whose body waits for room, half-closed: answered
  // once the room is there.
  const std::string full = Request("POST", kCancelPath, CancelBody(size_t{1} << 20));
  auto holding = std::make_unique<Caller>(port_, "127.0.0.2");
  holding->Send(full.substr(0, full.size() - 10));
  EXPECT_EQ(Send("GET", "/nothing", "", "127.0.0.8").status, 404);
  const int before = Calls();
  Caller waiting(port_, "127.0.0.3");
  waiting.Send(cancel);
  waiting.HalfClose();
  EXPECT_EQ(Send("GET", "/nothing", "", "127.0.0.8").status, 404);
  holding.reset();
  auto replies = ParseReplies(waiting.ReadToEnd());
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].status, 200);
  EXPECT_EQ(Calls() - before, 1);
}

// The end of the run closes every connection at once, also those of
// callers in the middle of a request.
TEST_F(WebhookServerTest, TheEndOfTheRunDropsSlowCallersAtOnce) {
  Start();
  Caller silent(port_);
  Caller trickling(port_);
  trickling.Send("POST /CancelPatientAppointment HTTP/1.1\r\nContent-Length: 40\r\n\r\n{\"Appo");
  EXPECT_EQ(Send("POST", kCancelPath, kCancelBody).status, 200);
  run_.Cancel();
  server_->Close();
  EXPECT_EQ(silent.ReadToEnd(), "");
  EXPECT_EQ(trickling.ReadToEnd(), "");
  EXPECT_EQ(Exchange(port_, Request("POST", kCancelPath, kCancelBody)).status, 0);
  EXPECT_EQ(Calls(), 1);
}

// Framing that two readers could take differently is refused with exactly
// one well-formed reply, and the connection closed: the request line's
// target holds printable ASCII only, and a chunked body's trailer lines are
// read as header lines are. A path matches byte for byte once decoded, an
// encoded NUL included.
TEST_F(WebhookServerTest, RequestFramingIsStrictAndAnsweredOnce) {
  Start();
  const std::string body = kCancelBody;
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  auto raw = [](const std::string& line, const std::string& fields, const std::string& rest) {
    return line + "\r\nHost: imedone.test\r\nConnection: close\r\n" + fields + "\r\n" + rest;
  };
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  const std::string chunk = fmt::format("{:x}\r\n{}\r\n", body.size(), body);
  using namespace std::string_literals;
  struct Case {
    std::string name;
    std::string request;
    int status;
  } cases[] = {
      {"encoded NUL ends no path", raw("POST /CreatePatientAppointment%00.json HTTP/1.1", length, body), 404},
      {"encoded NUL before more path", raw("POST /CancelPatientAppointment%00/anything HTTP/1.1", length, body), 404},
      {"raw NUL in the path", raw("POST /CancelPatientAppointment\0x HTTP/1.1"s, length, body), 400},
      {"two differing lengths", raw("POST /CancelPatientAppointment HTTP/1.1", length + "Content-Length: 5\r\n", body),
       400},
      {"the same length twice", raw("POST /CancelPatientAppointment HTTP/1.1", length + length, body), 400},
      {"identity coding with a length",
       raw("POST /CancelPatientAppointment HTTP/1.1", "Transfer-Encoding: identity\r\n" + length, body), 400},
      {"identity coding alone", raw("POST /CancelPatientAppointment HTTP/1.1", "Transfer-Encoding: identity\r\n", body),
       400},
      {"a coding before chunked",
       raw("POST /CancelPatientAppointment HTTP/1.1", "Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n"), 501},
      {"negative length", raw("POST /CancelPatientAppointment HTTP/1.1", "Content-Length: -1\r\n", body), 400},
      {"signed length", raw("POST /CancelPatientAppointment HTTP/1.1", "Content-Length: +24\r\n", body), 400},
      {"hexadecimal length", raw("POST /CancelPatientAppointment HTTP/1.1", "Content-Length: 0x18\r\n", body), 400},
      {"two lengths in one field", raw("POST /CancelPatientAppointment HTTP/1.1", "Content-Length: 24, 24\r\n", body),
       400},
      {"length of 2^64",
       raw("POST /CancelPatientAppointment HTTP/1.1", "Content-Length: 18446744073709551616\r\n", body), 413},
      {"folded header line", raw("POST /CancelPatientAppointment HTTP/1.1", length + "X-A: b\r\n c\r\n", body), 400},
      {"a space before the colon", raw("POST /CancelPatientAppointment HTTP/1.1", "Content-Length : 24\r\n", body),
       400},
      {"HTTP/2.0", raw("POST /CancelPatientAppointment HTTP/2.0", length, body), 505},
      {"no version", "POST /CancelPatientAppointment\r\n\r\n", 400},
      {"malformed chunk size",
       raw("POST /CancelPatientAppointment HTTP/1.1", "Transfer-Encoding: chunked\r\n", "zz\r\n{}\r\n0\r\n\r\n"), 400},
      {"control byte in the path", raw("POST /CancelPatientAppointment\x01 HTTP/1.1", length, body), 400},
      {"tab in the path", raw("POST /CancelPatientAppointment\tx HTTP/1.1", length, body), 400},
      {"DEL in the path", raw("POST /CancelPatientAppointment\x7f HTTP/1.1", length, body), 400},
      {"byte beyond ASCII in the path", raw("POST /CancelPatientAppointment\xc3\xa9 HTTP/1.1", length, body), 400},
      {"trailer line without a colon",
       raw("POST /CancelPatientAppointment HTTP/1.1", chunked, chunk + "0\r\nX\r\n\r\n"), 400},
      {"NUL in a trailer line",
       raw("POST /CancelPatientAppointment HTTP/1.1", chunked, chunk + "0\r\nX: a\0b\r\n\r\n"s), 400},
      {"bare CR in a trailer line",
       raw("POST /CancelPatientAppointment HTTP/1.1", chunked, chunk + "0\r\nX: a\rb\r\n\r\n"), 400},
      {"folded trailer line",
       raw("POST /CancelPatientAppointment HTTP/1.1", chunked, chunk + "0\r\nX: a\r\n b\r\n\r\n"), 400},
      {"a space before a trailer's colon",
       raw("POST /CancelPatientAppointment HTTP/1.1", chunked, chunk + "0\r\nX : a\r\n\r\n"), 400},
      // Without the empty line that ends the body, the next request's head
      // would be its trailer.
      {"next request where the trailer ends",
       raw("POST /CancelPatientAppointment HTTP/1.1", chunked,
           chunk + "0\r\n" + KeepAlive("POST", kCreatePath, kCreateBody)),
       400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Caller caller(port_);
    caller.Send(c.request);
    const std::string bytes = caller.ReadToEnd();
    auto replies = ParseReplies(bytes);
    ASSERT_EQ(replies.size(), 1u) << bytes;
    EXPECT_EQ(replies[0].status, c.status);
    // Nothing but the one reply, and it says how long it is.
    EXPECT_EQ(replies[0].head.size() + 2 + replies[0].body.size(), bytes.size()) << bytes;
    EXPECT_NE(replies[0].head.find("\r\nContent-Length: 0\r\n"), std::string::npos) << bytes;
    EXPECT_EQ(bytes.find("HTTP/1.1 ", 1), std::string::npos) << bytes;
  }
  EXPECT_EQ(Calls(), 0);
  auto records = AccessRecords(std::size(cases));
  EXPECT_EQ(AttrText(records[3], "outcome"), "more than one Content-Length");
  EXPECT_EQ(AttrText(records[3], "status"), "400");
  // The server goes on.
  EXPECT_EQ(Send("POST", kCancelPath, kCancelBody).status, 200);
}

// Chunked bodies (with extensions and trailers), callers that wait for
// "100 Continue" before they send the body, and HTTP/1.0 callers, whose
// connections stay open only when they ask for it.
TEST_F(WebhookServerTest, ChunkedBodiesExpectContinueAndHTTP10AreServed) {
  Start();
  {
    SCOPED_TRACE("chunked");
    const std::string body = kCancelBody;
    Caller caller(port_);
    caller.Send("PUT /CancelPatientAppointment HTTP/1.1\r\nHost: imedone.test\r\nTransfer-Encoding: Chunked\r\n\r\n" +
                fmt::format("{:x};note=1\r\n{}\r\n", 10, body.substr(0, 10)) +
                fmt::format("{:X}\r\n{}\r\n", body.size() - 10, body.substr(10)) + "0\r\nX-Trailer: t\r\n\r\n");
    HTTPReply reply = caller.ReadReply();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, std::string(R"({"AppointmentID":42,"OperationOutcome":)") + kSuccess + "}\n");
  }
  {
    SCOPED_TRACE("100-continue");
    const std::string body = kUpdateBody;
    Caller caller(port_);
    caller.Send(
        "POST /UpdatePatientAppointment HTTP/1.1\r\nHost: imedone.test\r\nExpect: 100-continue\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n");
    std::string interim(25, '\0');
    ASSERT_EQ(::recv(caller.Fd(), interim.data(), interim.size(), MSG_WAITALL), 25);
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    caller.Send(body);
    EXPECT_EQ(caller.ReadReply().status, 200);
  }
  {
    SCOPED_TRACE("HTTP/1.0");
    const std::string body = kCancelBody;
    const std::string request =
        "POST /CancelPatientAppointment HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    Caller caller(port_);
    caller.Send(request + "Connection: keep-alive\r\n\r\n" + body);
    HTTPReply reply = caller.ReadReply();
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.HasHeader("Connection: keep-alive")) << reply.head;
    // Without keep-alive the connection ends with the reply.
    caller.Send(request + "\r\n" + body);
    auto replies = ParseReplies(caller.ReadToEnd());
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(replies[0].HasHeader("Connection: close")) << replies[0].head;
  }
  EXPECT_EQ(Calls(), 4);
  {
    SCOPED_TRACE("HTTP/1.0 with 100-continue");
    const std::string body = kCancelBody;
    Caller caller(port_);
    caller.Send("POST /CancelPatientAppointment HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n");
    // Once a later caller is answered, the server has read that head.
    EXPECT_EQ(Send("POST", kCancelPath, kCancelBody).status, 200);
    caller.Send(body);
    // The expectation is ignored: no interim reply before the answer.
    auto replies = ParseReplies(caller.ReadToEnd());
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 200);
  }
  EXPECT_EQ(Calls(), 6);
}

// With only the total set, one address may hold a quarter of it, and the
// last quarter goes only to addresses that hold (almost) nothing: two, or
// even four, addresses that hold all they may leave room for a newcomer.
// One beyond that from an address in the reserve comes only in place of a
// connection of an address that holds at least as many.
TEST_F(WebhookServerTest, AFewAddressesCannotTakeEveryConnection) {
  ServeOptions options;
  options.max_connections = 16;  // 4 per address, the last 4 for addresses holding none
  Start(std::move(options));
  std::vector<std::unique_ptr<Caller>> held;
  auto hold = [&](const char* source) {
    held.push_back(std::make_unique<Caller>(port_, source));
    held.back()->Send("POST /CancelPatientAppointment HTTP/1.1\r\n");
  };
  struct Case {
    const char* source;
    int open;
    const char* next;  // what the next one from the address gets
  } cases[] = {
      {"127.0.0.2", 4, "too many connections from this address"},
      {"127.0.0.3", 4, "too many connections from this address"},
      {"127.0.0.4", 4, "too many connections from this address"},
      // Within the reserve: one connection; a second comes in place of a
      // connection of 127.0.0.2 (which holds most, and began first).
      {"127.0.0.5", 1, "gave way to a new connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    for (int i = 0; i < c.open; ++i) hold(c.source);
    // Taken in: the connection and the ones before it are counted.
    EXPECT_EQ(Send("POST", kCancelPath, kCancelBody, "127.0.0.9").status, 200);
    const bool refused = std::string_view(c.next) != "gave way to a new connection";
    EXPECT_EQ(Exchange(port_, Request("POST", kCancelPath, kCancelBody), c.source).status, refused ? 0 : 200);
    // (Logged once per reason while the clock stands still.)
    EXPECT_TRUE(WaitUntil([&] {
      for (const auto& r : log_.Named(kDroppedMessage)) {
        if (AttrText(r, "reason") == c.next) return true;
      }
      return false;
    }));
    // Another address is still served, every time.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(Send("POST", kCreatePath, kCreateBody, "127.0.0.10").status, 200);
  }
  EXPECT_EQ(held[0]->ReadToEnd(), "");
  EXPECT_EQ(AttrText(log_.Named(kDroppedMessage).back(), "peer"), "127.0.0.2");
  EXPECT_EQ(Calls(), 4 * 11 + 1);
}

// A caller that sends part of a request and closes gives its connection
// back at once, whether the close came with the data or after it, and
// wherever in the request it stopped; the clock never moves here, so the
// late-request drop plays no part.
TEST_F(WebhookServerTest, ACallerThatClosesMidRequestGivesItsConnectionBackAtOnce) {
  ServeOptions options;
  options.max_connections_per_address = 1;
  Start(std::move(options));
  const std::string cases[] = {
      "POST /CancelPatientAppointment HT",
      "POST /CancelPatientAppointment HTTP/1.1\r\nContent-Length: 24\r\n\r\n{\"Appoint",
      "POST /CancelPatientAppointment HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"App",
      "GET /nothing HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc",
  };
  for (const auto& partial : cases) {
    SCOPED_TRACE(partial);
    for (int round = 0; round < 3; ++round) {
      {
        Caller caller(port_, "127.0.0.2");
        caller.Send(partial);
      }  // closed with the data still unread
      EXPECT_TRUE(WaitUntil([&] { return Send("POST", kCancelPath, kCancelBody, "127.0.0.2").status == 200; }));
    }
  }
  EXPECT_EQ(Calls(), 12);
  EXPECT_TRUE(log_.Named(kDroppedMessage).empty() ||
              AttrText(log_.Named(kDroppedMessage)[0], "reason") == "too many connections from this address");
}

// Bodies in progress share a bounded memory: a body that finds no room is
// not read until room comes back, one address takes at most a quarter, and
// the last quarter goes only to addresses with little in progress, so a
// caller from another address is served while a few addresses hold all
// they may.
TEST_F(WebhookServerTest, BodiesWaitForRoomAndAFewAddressesCannotTakeItAll) {
  ServeOptions options;
  options.max_body_memory = size_t{16} << 20;  // 4 MiB per address; the last 4 MiB for those holding 2 MiB at most
  Start(std::move(options));
  constexpr size_t kMiB = size_t{1} << 20;
  const std::string full = Request("POST", kCancelPath, CancelBody(kMiB));
  const size_t headSize = HeadSize(full);
  const char* sources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  // Four bodies of a MiB each from four addresses, unfinished.
  std::vector<std::unique_ptr<Caller>> unfinished;
  for (const char* source : sources) {
    for (int i = 0; i < 4; ++i) {
      unfinished.push_back(std::make_unique<Caller>(port_, source));
      unfinished.back()->Send(full.substr(0, headSize + 100));
    }
  }
  // Once a request from elsewhere has come and gone, all of them have been
  // read as far as they go.
  EXPECT_EQ(Send("GET", "/nothing", "", "127.0.0.8").status, 404);
  EXPECT_EQ(Send("POST", kCreatePath, kCreateBody, "127.0.0.9").status, 200);

  // A whole body from an address at its share waits, unread, while the
  // others are served.
  Caller waiting(port_, "127.0.0.2");
  waiting.Send(full);
  EXPECT_EQ(Send("GET", "/nothing", "", "127.0.0.8").status, 404);
  EXPECT_EQ(Send("POST", kCreatePath, kCreateBody, "127.0.0.9").status, 200);
  EXPECT_EQ(Calls(), 2);

  // The unfinished bodies of its address are given up: its body is read
  // and answered; so are the rest of the fourth address's bodies once they
  // come whole (two of them waited for the reserve).
  for (size_t i = 0; i < 4; ++i) unfinished[i].reset();
  EXPECT_EQ(ParseReplies(waiting.ReadToEnd()).at(0).status, 200);
  for (size_t i = 12; i < 16; ++i) {
    SCOPED_TRACE(i);
    unfinished[i]->Send(full.substr(headSize + 100));
    EXPECT_EQ(ParseReplies(unfinished[i]->ReadToEnd()).at(0).status, 200);
  }
  EXPECT_EQ(Calls(), 2 + 1 + 4);
}

// A body that has received nothing for a while gives way to one that waits
// for room, the one of the address holding most first; a body that comes
// on keeps its room. So stalled bodies from many addresses cannot make a
// caller from another wait for its body's room until they time out.
TEST_F(WebhookServerTest, StalledBodiesGiveWayToABodyThatWaitsForRoom) {
  ServeOptions options;
  options.max_body_memory = size_t{4} << 20;  // 1 MiB per address; the last 1 MiB for those holding 2 MiB at most
  Start(std::move(options));
  constexpr size_t kMiB = size_t{1} << 20;
  const std::string full = Request("POST", kCancelPath, CancelBody(kMiB));
  const size_t headSize = HeadSize(full);
  // Four bodies of a MiB, unfinished, from four addresses (the fourth in the
  // reserve), and one more from the last address in its own share.
  const char* sources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  std::vector<std::unique_ptr<Caller>> stalled;
  for (const char* source : sources) {
    stalled.push_back(std::make_unique<Caller>(port_, source));
    stalled.back()->Send(full.substr(0, headSize + 100));
  }
  EXPECT_EQ(Send("GET", "/nothing", "", "127.0.0.8").status, 404);
  // A create waits for room while nothing has stalled long.
  Caller waiting(port_, "127.0.0.9");
  waiting.Send(Request("POST", kCreatePath, kCreateBody));
  EXPECT_EQ(Send("GET", "/nothing", "", "127.0.0.8").status, 404);
  clock_.Advance(1s);
  // The first body comes on ...
  stalled[0]->Send(full.substr(headSize + 100, 100));
  EXPECT_EQ(Send("GET", "/nothing", "", "127.0.0.8").status, 404);
  EXPECT_EQ(Calls(), 0);
  // ... the others have received nothing for long enough: one gives way.
  clock_.Advance(kStalledBody - 1s);
  auto replies = ParseReplies(waiting.ReadToEnd());
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].status, 200);
  ASSERT_TRUE(WaitUntil([&] { return !log_.Named(kDroppedMessage).empty(); }));
  auto record = log_.Named(kDroppedMessage).back();
  EXPECT_EQ(AttrText(record, "reason"), "body made no progress while another waited for room");
  EXPECT_EQ(AttrText(record, "newPeer"), "127.0.0.9");
  EXPECT_NE(AttrText(record, "peer"), "127.0.0.2");
  int closed = 0;
  char byte;
  for (size_t i = 1; i < stalled.size(); ++i) {
    if (::recv(stalled[i]->Fd(), &byte, 1, MSG_DONTWAIT) == 0) ++closed;
  }
  EXPECT_EQ(closed, 1);
  // The one that came on is served.
  stalled[0]->Send(full.substr(headSize + 200));
  EXPECT_EQ(ParseReplies(stalled[0]->ReadToEnd()).at(0).status, 200);
  EXPECT_EQ(Calls(), 2);
}

// The framing of a chunked body counts against a limit of its own beside
// the body's: a body of tiny chunks cannot take many times its size on the
// wire, nor a trailer more than a head may.
TEST_F(WebhookServerTest, AChunkedBodysFramingIsLimited) {
  Start();
  const std::string head =
      "POST /CancelPatientAppointment HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  std::string tiny;
  for (int i = 0; i < 7000; ++i) tiny += "1\r\n \r\n";  // 40 KiB of framing around 7,000 bytes
  std::string trailer;
  for (int i = 0; i < 5000; ++i) trailer += "X-A: b\r\n";  // 40 KiB
  struct Case {
    std::string name;
    std::string request;
    int status;
    const char* outcome;
  } cases[] = {
      {"tiny chunks", head + tiny + "0\r\n\r\n", 413, "chunk framing too large"},
      {"a long trailer", head + "0\r\n" + trailer + "\r\n", 431, "request head too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t logged = log_.Named("iMedOne webhook request").size();
    HTTPReply reply = Exchange(port_, c.request);
    // (The reply may be lost to the reset of a close on unread bytes.)
    if (reply.status != 0) {
      EXPECT_EQ(reply.status, c.status);
    }
    auto record = AccessRecords(logged + 1).back();
    EXPECT_EQ(AttrText(record, "status"), std::to_string(c.status));
    EXPECT_EQ(AttrText(record, "outcome"), c.outcome);
  }
  // Framing within the limit: 2,000 chunks of one byte.
  std::string chunks;
  for (char ch : std::string(kCancelBody)) chunks += fmt::format("1\r\n{}\r\n", ch);
  for (int i = 0; i < 2000; ++i) chunks += "1\r\n \r\n";
  EXPECT_EQ(Exchange(port_, head + chunks + "0\r\n\r\n").status, 200);
  EXPECT_EQ(Calls(), 1);
}

// A hang-up ends the context of its own caller's callback only, also when
// the request that hung up ends and the next one begins right after it
// (and may be given the same memory).
TEST_F(WebhookServerTest, AHangUpEndsOnlyItsOwnCallersCallback) {
  Start();
  std::mutex mu;
  std::condition_variable_any cv;
  int arrived = 0;
  bool release = false;
  std::vector<bool> stopped;  // per callback, in arrival order: whether its context ended
  during_ = [&](const util::Context& ctx) {
    std::unique_lock lock(mu);
    const int mine = arrived++;
    stopped.push_back(false);
    cv.notify_all();
    // The even ones wait for their hang-up, the odd ones for the test.
    util::WaitFor(ctx, cv, lock, [&] { return mine % 2 == 1 && release; });
    stopped[mine] = ctx.Stopped();
    cv.notify_all();
    if (ctx.Stopped()) throw Error("stopped");
  };
  auto arrivedAt = [&](int n) {
    return WaitUntil([&] {
      std::lock_guard lock(mu);
      return arrived >= n;
    });
  };
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    auto leaving = std::make_unique<Caller>(port_);
    leaving->Send(Request("POST", kCreatePath, kCreateBody));
    ASSERT_TRUE(arrivedAt(2 * round + 1));
    Caller staying(port_);
    staying.Send(Request("POST", kUpdatePath, kUpdateBody));
    ASSERT_TRUE(arrivedAt(2 * round + 2));
    leaving->Reset();
    // The first one's callback ends, and its request with it ...
    ASSERT_TRUE(AccessRecords(static_cast<size_t>(round) * 2 + 1).size() == static_cast<size_t>(round) * 2 + 1);
    {
      std::lock_guard lock(mu);
      EXPECT_TRUE(stopped[2 * round]);
      // ... the second one's goes on until it is let go.
      EXPECT_FALSE(stopped[2 * round + 1]);
      release = true;
      cv.notify_all();
    }
    EXPECT_EQ(staying.ReadReply().body, std::string(R"({"OperationOutcome":)") + kSuccess + "}\n");
    std::lock_guard lock(mu);
    EXPECT_FALSE(stopped[2 * round + 1]);
    release = false;
  }
}

// The open-file limit of the test process, set for one test.
class FileLimit {
 public:
  explicit FileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    set_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~FileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool Set() const { return set_; }

 private:
  rlimit saved_{};
  bool set_ = false;
};

// Every descriptor the process may still open but `spare` (duplicates of
// fd), to be closed by the caller.
std::vector<int> TakeDescriptors(int fd, size_t spare) {
  std::vector<int> taken;
  for (int dup; (dup = ::dup(fd)) >= 0;) taken.push_back(dup);
  EXPECT_EQ(errno, EMFILE);
  for (size_t i = 0; i < spare && !taken.empty(); ++i) {
    ::close(taken.back());
    taken.pop_back();
  }
  return taken;
}

// When the process has no descriptor left, the server neither ends nor
// drops what it holds: the caller waits in the listen queue and is served
// once descriptors are free again.
TEST_F(WebhookServerTest, RunningOutOfDescriptorsPausesAcceptingAndServesOnOnceSomeAreFree) {
  Start();
  Caller held(port_);
  held.Send("POST /CancelPatientAppointment HTTP/1.1\r\n");
  EXPECT_EQ(Send("POST", kCancelPath, kCancelBody).status, 200);
  // Every descriptor but one taken, which the caller then takes.
  FileLimit limit(256);
  ASSERT_TRUE(limit.Set());
  std::vector<int> filler = TakeDescriptors(held.Fd(), 1);
  Caller waiting(port_);
  ASSERT_TRUE(waiting.Connected());
  waiting.Send(Request("POST", kCancelPath, kCancelBody));
  ASSERT_TRUE(WaitUntil([&] { return CannotAccept(); }));
  for (int fd : filler) ::close(fd);
  EXPECT_EQ(ParseReplies(waiting.ReadToEnd()).at(0).status, 200);
  // The connection held meanwhile is still served.
  held.Send("Host: imedone.test\r\nContent-Length: 24\r\nConnection: close\r\n\r\n" + std::string(kCancelBody));
  EXPECT_EQ(ParseReplies(held.ReadToEnd()).at(0).status, 200);
  EXPECT_FALSE(run_.Ctx().Stopped());
}

// Linux's accept fails for want of a descriptor even when nobody waits:
// the server then has no reason to pause or to warn.
TEST_F(WebhookServerTest, NoDescriptorLeftWithNobodyWaitingIsNoFailure) {
  Start();
  Caller first(port_);
  // Served once before: the sanitizers' checks of a first call need
  // descriptors of their own.
  ASSERT_EQ(Send("POST", kCancelPath, kCancelBody).status, 200);
  // Two descriptors left: the caller's end and the server's.
  FileLimit limit(256);
  ASSERT_TRUE(limit.Set());
  std::vector<int> filler = TakeDescriptors(first.Fd(), 2);
  Caller last(port_);
  ASSERT_TRUE(last.Connected());
  last.Send(Request("POST", kCancelPath, kCancelBody));
  // The accept after this caller's failed before its request was read.
  EXPECT_EQ(ParseReplies(last.ReadToEnd()).at(0).status, 200);
  EXPECT_FALSE(CannotAccept());
  for (int fd : filler) ::close(fd);
  EXPECT_EQ(Send("POST", kCancelPath, kCancelBody).status, 200);
  EXPECT_EQ(Calls(), 3);
}

// Requests waiting for a callback thread are taken address by address in
// turn: one address with many requests waiting delays another's by one of
// its own, not by all of them.
TEST_F(WebhookServerTest, WaitingRequestsAreTakenAddressByAddress) {
  std::mutex mu;
  std::condition_variable_any cv;
  int blocked = 0;
  int released = 0;
  std::atomic<int> cancels{0};
  Callbacks callbacks{
      [&](const util::Context& ctx, const CreateAppointmentWebhookRequest&) {
        std::unique_lock lock(mu);
        ++blocked;
        cv.notify_all();
        util::WaitFor(ctx, cv, lock, [&] { return released > 0; });
        --released;
      },
      [](const util::Context&, const UpdateAppointmentWebhookRequest&) {},
      [&](const util::Context&, const CancelAppointmentWebhookRequest&) { ++cancels; },
  };
  ServeOptions options;
  options.clock = &clock_;
  server_ = Serve(run_.Ctx(), std::move(callbacks), "127.0.0.1:0", util::logging::Nop(), std::move(options));
  port_ = PortOf(server_->Address());

  // Every callback thread (32) busy with a create of one address, and five
  // more of its creates waiting ...
  std::vector<std::unique_ptr<Caller>> creates;
  auto create = [&] {
    creates.push_back(std::make_unique<Caller>(port_, "127.0.0.2"));
    creates.back()->Send(Request("POST", kCreatePath, kCreateBody));
  };
  for (int i = 0; i < 32; ++i) create();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return blocked == 32;
  }));
  for (int i = 0; i < 5; ++i) create();
  // (read once a request from elsewhere has come and gone)
  EXPECT_EQ(Send("GET", "/nothing", "", "127.0.0.8").status, 404);
  // ... then a cancel from another address.
  Caller cancel(port_, "127.0.0.3");
  cancel.Send(Request("POST", kCancelPath, kCancelBody));
  EXPECT_EQ(Send("GET", "/nothing", "", "127.0.0.8").status, 404);

  // Two threads come free: one takes the first waiting create, the other
  // the cancel.
  {
    std::lock_guard lock(mu);
    released = 2;
    cv.notify_all();
  }
  EXPECT_EQ(ParseReplies(cancel.ReadToEnd()).at(0).status, 200);
  EXPECT_EQ(cancels.load(), 1);
  {
    std::lock_guard lock(mu);
    released = 1000;
    cv.notify_all();
  }
  for (auto& c : creates) EXPECT_EQ(ParseReplies(c->ReadToEnd()).at(0).status, 200);
}
}  // namespace
}  // namespace varnel::imedone::api::webhooks
