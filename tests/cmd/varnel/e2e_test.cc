// The built varnel as a hospital runs it: a configuration and a state file
// in a folder of their own, the platform test double, an error-reporting
// endpoint that records what it is sent, and MLLP peers on loopback (dovrin
// sending, kelmar or a scripted peer receiving).
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/http_server.h"
#include "testing/mllp.h"
#include "testing/platform_double.h"
#include "testing/process.h"
#include "testing/scratch.h"
#include "testing/wait.h"
#include "util/quote.h"

namespace varnel::cmd::varnel {
namespace e2e_test {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::varnel::testing::FieldOf;
using ::varnel::testing::PeerConn;
using ::varnel::testing::Process;
using ::varnel::testing::ScratchDir;
using ::varnel::testing::ScriptedPeer;
using ::varnel::testing::WaitUntil;
using Json = ::varnel::testing::Json;

// Practice 4711 owns resource R1 and knows Jane (hospital number 12345)
// with three appointments, each created in the calendar feed; alice serves
// facility PRAXIS and sees only the calendar feed.
Json Seed() {
  Json seed = Json::parse(R"({
    "practices": [{
      "id": "4711", "uri": "practices/acme-4711",
      "resources": [{"id": "301", "xref": "R1", "name": "One", "is_owner": true}],
      "patients": [{"ref": "jane", "id": "3001", "xref": "12345", "lsn": 0,
                    "identifiers": [{"system": "urn:oid:1.2.276.0.76.3.1.123.2", "value": "12345"}],
                    "attributes": {"last_name": "Doe", "first_name": "Jane"}}],
      "events": [], "audits": []
    }],
    "accounts": [{"user": "alice", "password": "secret", "practice": "4711"}]
  })");
  for (int i = 1; i <= 3; ++i) {
    const std::string ref = "e" + std::to_string(i);
    seed["practices"][0]["events"].push_back({{"ref", ref},
                                              {"id", std::to_string(5000 + i)},
                                              {"name", "Check-up " + ref},
                                              {"starts_at", "now+" + std::to_string(i) + "d"},
                                              {"duration_minutes", 30},
                                              {"attendant", "jane"},
                                              {"blocks", Json::array({{{"resource", "R1"}}})}});
    seed["practices"][0]["audits"].push_back(
        {{"event", ref}, {"action", "create"}, {"created_at", "now-" + std::to_string(4 - i) + "h"}});
  }
  return seed;
}

// An error-reporting endpoint on loopback that records the envelopes it
// is sent; a held one never answers.
class ReportEndpoint {
 public:
  explicit ReportEndpoint(bool hold = false) {
    server_.Routes().Post(R"(/.*)", [this, hold](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        bodies_.push_back(req.body);
      }
      if (hold) server_.Hold();
      res.set_content("{}", "application/json");
    });
    server_.Start();
  }
  std::string Dsn() const { return "http://pubkey@127.0.0.1:" + std::to_string(server_.Port()) + "/7"; }
  // The outermost error text of every event received.
  std::vector<std::string> Errors() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& body : bodies_) {
      const size_t second = body.find('\n', body.find('\n') + 1);
      auto event = nlohmann::json::parse(body.substr(second + 1));
      out.push_back(event["exception"]["values"].back()["value"]);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> bodies_;
  ::varnel::testing::TestServer server_;
};

// An MLLP peer that records every message and answers each with the
// acknowledgement code of its script ("" leaves the message unanswered),
// and the segments given after MSA.
class Peer {
 public:
  explicit Peer(std::vector<std::string> codes, std::string more = "")
      : codes_(std::move(codes)), more_(std::move(more)), peer_([this](PeerConn& conn, int) { Serve(conn); }) {}
  const std::string& Address() const { return peer_.Address(); }
  std::vector<std::string> Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  size_t Count() { return Messages().size(); }

 private:
  void Serve(PeerConn& conn) {
    for (;;) {
      std::string message = conn.ReadMessage();
      std::string code;
      {
        std::lock_guard lock(mu_);
        code = messages_.size() < codes_.size() ? codes_[messages_.size()] : codes_.back();
        messages_.push_back(message);
      }
      if (code.empty()) continue;
      conn.WriteMessage("MSH|^~\\&|KIS|KLINIKUM|VARNEL|PRAXIS|20240305091500||ACK|ACK-" + FieldOf(message, "MSH", 10) +
                        "|P|2.5\rMSA|" + code + "|" + FieldOf(message, "MSH", 10) + more_);
    }
  }
  std::vector<std::string> codes_;
  std::string more_;
  std::mutex mu_;
  std::vector<std::string> messages_;
  ScriptedPeer peer_;  // last: its scripts use the members above
};

// A loopback address where nothing listens.
std::string ClosedAddress() {
  Peer closed({"AA"});
  return closed.Address();
}

// The platform appointment an outgoing scheduling message is about.
std::string Appointment(const std::string& message) { return FieldOf(message, "SCH", 2); }

class VarnelEndToEnd : public ::varnel::testing::PlatformDoubleTest {
 protected:
  void SetUp() override {
    PlatformDoubleTest::SetUp();
    Platform().Seed(Seed());
  }

  // Writes the configuration of one connection (listener and peer as
  // given) and account alice.
  void Configure(const std::string& listen, const std::string& peer, const std::string& password = "secret") {
    std::string text = fmt::format(
        "[trelvo]\nendpoint = \"{}\"\nstate_file = \"state.json\"\npolling_interval_seconds = 1\n"
        "[trelvo.accounts.alice]\npassword = \"{}\"\nhl7_facility = \"PRAXIS\"\nmax_retries = 1\n"
        "patients_polling_enabled = false\n[mllp.connections.default]\n",
        Platform().BaseURL(), password);
    if (!listen.empty()) text += fmt::format("listen_address = \"{}\"\n", listen);
    if (!peer.empty()) text += fmt::format("peer_address = \"{}\"\n", peer);
    scratch_.Write("varnel.toml", text);
  }

  std::unique_ptr<Process> Start(const std::string& dsn = "") {
    return std::make_unique<Process>(VARNEL_PATH, std::vector<std::string>{"run"}, scratch_.Dir(),
                                     std::vector<std::string>{"SENTRY_DSN=" + dsn});
  }

  // The listener's bound address, from its log record.
  static std::string ListenAddress(Process& p) {
    static const std::regex bound("listening for incoming MLLP HL7 connections addr=([0-9.:]+)");
    std::smatch m;
    std::string err;
    EXPECT_TRUE(WaitUntil([&] {
      err = p.Err();
      return std::regex_search(err, m, bound) || !p.Running();
    }));
    return m.empty() ? "" : m[1].str();
  }

  // Alice's keys in the state file (an empty object while there is none).
  Json State() {
    auto text = ::varnel::testing::ReadFile(scratch_.Path("state.json"));
    if (!text) return Json::object();
    return Json::parse(*text)["data"].value("alice", Json::object());
  }

  // The ids of the calendar feed, in its order.
  std::vector<std::string> AuditIds() {
    std::vector<std::string> ids;
    for (const auto& a : Platform().Records("audits")) {
      ids.push_back(a["id"].is_string() ? a["id"].get<std::string>() : a["id"].dump());
    }
    return ids;
  }

  std::string Dovrin(const std::vector<std::string>& messages, const std::string& address) {
    std::string file;
    for (auto m : messages) {
      while (m.back() == '\n') m.pop_back();
      file += (file.empty() ? "" : "\n\n") + m;
    }
    auto r = ::varnel::testing::RunProgram(DOVRIN_PATH, {"-address", address, scratch_.Write("in.hl7", file)});
    return r.out + r.err;
  }

  ScratchDir scratch_;
};

// A message of the hospital for facility MSH-6.
std::string Incoming(const std::string& type, const std::string& id, const std::string& facility,
                     const std::string& pid) {
  return "MSH|^~\\&|KIS|KLINIKUM|VARNEL|" + facility + "|20240305091500||" + type + "|" + id + "|P|2.5\n" + pid;
}

// The replies dovrin printed, as "code id".
std::vector<std::string> Replies(const std::string& out) {
  std::vector<std::string> replies;
  static const std::regex msa(R"(\nMSA\|([A-Z]+)\|([^|\n]*))");
  for (std::sregex_iterator it(out.begin(), out.end(), msa), end; it != end; ++it) {
    replies.push_back((*it)[1].str() + " " + (*it)[2].str());
  }
  return replies;
}

TEST_F(VarnelEndToEnd, IncomingMessagesAreAnsweredUntilOneNamesAFacilityNobodyServes) {
  Configure("127.0.0.1:0", "");
  auto varnel = Start();
  const std::string address = ListenAddress(*varnel);
  ASSERT_FALSE(address.empty()) << varnel->Err();

  const std::string jane = "PID|1||12345^^^HOSP^PI||Doe^Janet\n";
  const std::string out = Dovrin(
      {Incoming("ADT^A08", "A08-1", "PRAXIS", jane), Incoming("ADT^A08", "A08-2", "PRAXIS", "PID|1||||Doe^John\n"),
       Incoming("ADT^A08", "A08-3", "PRAXIS", jane)},
      address);
  EXPECT_EQ(Replies(out), (std::vector<std::string>{"AA A08-1", "AR A08-2", "AA A08-3"})) << out;
  const Json patients = Platform().Records("patients");
  ASSERT_EQ(patients.size(), 1u);
  EXPECT_EQ(patients[0]["attributes"]["first_name"], "Janet");
  EXPECT_TRUE(varnel->Running()) << varnel->Err();

  const std::string last = Dovrin({Incoming("ADT^A08", "A08-4", "NOWHERE", jane)}, address);
  EXPECT_EQ(Replies(last), std::vector<std::string>{"AR A08-4"}) << last;
  EXPECT_EQ(varnel->Wait(), 1);
  EXPECT_THAT(varnel->Err(), HasSubstr(" ERR exit error=runner shutdown: no trelvo account with hl7_facility that "
                                       "matched MSH-6 of the received message: NOWHERE\n"));
}

// Every sample that the README installs and sends is answered "AA" by the
// setup it describes (one account of the [trelvo] login, one connection with
// a listen and a peer address), and the service goes on.
TEST_F(VarnelEndToEnd, TheSampleMessagesAreAcceptedByTheReadmeSetup) {
  Platform().Reset(Json::parse(R"({
    "practices": [{"id": "4711", "uri": "practices/acme-4711"}],
    "accounts": [{"user": "praxis@example.org", "password": "secret", "practice": "4711"}]
  })"));
  auto kelmar = std::make_unique<Process>(KELMAR_PATH, std::vector<std::string>{"-address", "127.0.0.1:0"});
  const std::string peer = kelmar->WaitForLine("listening on ");
  scratch_.Write("varnel.toml",
                 fmt::format("[trelvo]\nendpoint = \"{}\"\nusername = \"praxis@example.org\"\npassword = "
                             "\"secret\"\nstate_file = \"varnel-state.json\"\n\n[mllp.connections.default]\n"
                             "listen_address = \"127.0.0.1:0\"\npeer_address = \"{}\"\n",
                             Platform().BaseURL(), peer.substr(1, peer.size() - 2)));
  auto varnel = Start();
  const std::string address = ListenAddress(*varnel);
  ASSERT_FALSE(address.empty()) << varnel->Err();

  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(VARNEL_SOURCE_DIR "/samples")) {
    files.push_back(entry.path().string());
  }
  ASSERT_FALSE(files.empty());
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    const std::string text = ::varnel::testing::ReadFile(file).value_or("");
    // MSH-10 of every message of the file.
    const std::regex header("(^|\n)MSH\\|([^|\n]*\\|){8}([^|\n]*)");
    std::vector<std::string> want;
    for (std::sregex_iterator it(text.begin(), text.end(), header), end; it != end; ++it) {
      want.push_back("AA " + (*it)[3].str());
    }
    ASSERT_FALSE(want.empty());
    const auto r = ::varnel::testing::RunProgram(DOVRIN_PATH, {"-address", address, file});
    EXPECT_EQ(Replies(r.out), want) << r.out << r.err << varnel->Err();
    EXPECT_TRUE(varnel->Running()) << varnel->Err();
  }
  // The patient of the ADT sample is on the platform.
  const Json patients = Platform().Records("patients");
  ASSERT_EQ(patients.size(), 1u);
  EXPECT_EQ(patients[0]["attributes"]["last_name"], "Beispiel");
}

// A peer chooses every byte of what the log shows of its messages and
// replies; no line of it reads as a record of the service's own.
TEST_F(VarnelEndToEnd, NoLogLineThatAPeerWroteReadsAsARecord) {
  const std::string forged = "2026-12-18 00:00:00 ERR exit error=FORGED";
  Peer peer({"AA"}, "\rNTE|1||note\n" + forged);
  Configure("127.0.0.1:0", peer.Address());
  std::string config = ::varnel::testing::ReadFile(scratch_.Path("varnel.toml")).value_or("");
  config.insert(config.find('\n') + 1, "log_file = \"varnel.log\"\n");
  scratch_.Write("varnel.toml", config);
  auto varnel = Start();
  const std::string address = ListenAddress(*varnel);
  ASSERT_FALSE(address.empty()) << varnel->Err();
  ASSERT_TRUE(WaitUntil([&] { return State().value("audit", "") == AuditIds().back(); })) << varnel->Err();
  const std::string out =
      Dovrin({Incoming("ADT^A08", "F-1", "PRAXIS", forged + "\nPID|1||12345^^^HOSP^PI||Doe^Janet\n")}, address);
  EXPECT_EQ(Replies(out), std::vector<std::string>{"AA F-1"}) << out;

  const std::string log = ::varnel::testing::ReadFile(scratch_.Path("varnel.log")).value_or("");
  // Shown indented: in the incoming message and in each reply.
  size_t shown = 0;
  for (size_t at = log.find("\t" + forged); at != std::string::npos; at = log.find("\t" + forged, at + 1)) ++shown;
  EXPECT_EQ(shown, AuditIds().size() + 1) << log;
  // Whichever of CR and LF a reader splits lines at.
  static const std::regex record(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (DBG|INF|WRN|ERR) )");
  size_t begin = 0;
  while (begin < log.size()) {
    const size_t end = std::min(log.find_first_of("\r\n", begin), log.size());
    const std::string line = log.substr(begin, end - begin);
    begin = end + 1;
    if (line.empty()) continue;
    EXPECT_TRUE(line[0] == '\t' || std::regex_search(line, record)) << line;
    EXPECT_TRUE(line[0] == '\t' || line.find(forged) == std::string::npos) << line;
  }
  EXPECT_TRUE(varnel->Running()) << varnel->Err();
}

TEST_F(VarnelEndToEnd, CalendarChangesGoToKelmarAndMoveTheIndex) {
  auto kelmar = std::make_unique<Process>(KELMAR_PATH, std::vector<std::string>{"-address", "127.0.0.1:0"});
  const std::string quoted = kelmar->WaitForLine("listening on ");
  Configure("", quoted.substr(1, quoted.size() - 2));
  auto varnel = Start();
  const std::string last = AuditIds().back();
  ASSERT_TRUE(WaitUntil([&] { return State().value("audit", "") == last; })) << varnel->Err();
  // kelmar prints a message once its answer went out.
  ASSERT_TRUE(WaitUntil([&] { return kelmar->Out().find("SCH||5003-4711|") != std::string::npos; })) << kelmar->Out();
  const std::string out = kelmar->Out();
  size_t at = 0;
  for (const char* appointment : {"5001-4711", "5002-4711", "5003-4711"}) {
    SCOPED_TRACE(appointment);
    at = out.find("SIU^S12", at);
    ASSERT_NE(at, std::string::npos) << out;
    at = out.find("\nSCH||", at);
    EXPECT_EQ(at, out.find(std::string("\nSCH||") + appointment + "|", at)) << out;
  }
  EXPECT_FALSE(State().contains("audit_error"));
  // No signal is handled: the service ends as the service manager stops it.
  EXPECT_EQ(varnel->Stop(), 128 + SIGTERM);
}

TEST_F(VarnelEndToEnd, ARefusedMessageEndsTheServiceAndARestartSendsItAgain) {
  ReportEndpoint reports;
  {
    Peer peer({"AA", "AE"});
    Configure("", peer.Address());
    auto varnel = Start(reports.Dsn());
    EXPECT_EQ(varnel->Wait(), 1);
    ASSERT_EQ(peer.Count(), 2u);
    EXPECT_EQ(Appointment(peer.Messages()[1]), "5002-4711");
    const auto errors = reports.Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], ::testing::StartsWith("runner shutdown: error during polling: error processing item at " +
                                                 AuditIds()[1] +
                                                 ": runner: message rejected by recipient with a "
                                                 "temporary error (AE):\nSent: message id "));
    // The error's own lines indented, as every record's after its first.
    EXPECT_THAT(varnel->Err(),
                HasSubstr(" ERR exit error=" + std::regex_replace(errors[0], std::regex("\n"), "\n\t") + "\n"));
    const Json state = State();
    EXPECT_EQ(state.value("audit", ""), AuditIds()[0]);
    EXPECT_THAT(state.value("audit_error", ""), Not(""));
    const auto pings = Platform().Uploads("ping");
    ASSERT_EQ(pings.size(), 1u);
    EXPECT_EQ(pings[0]["application_status"], "warning") << pings[0].dump();
  }
  Peer peer({"AA"});
  Configure("", peer.Address());
  auto varnel = Start();
  ASSERT_TRUE(WaitUntil([&] { return State().value("audit", "") == AuditIds().back(); })) << varnel->Err();
  ASSERT_EQ(peer.Count(), 2u);
  EXPECT_EQ(Appointment(peer.Messages()[0]), "5002-4711");
  EXPECT_EQ(Appointment(peer.Messages()[1]), "5003-4711");
  EXPECT_FALSE(State().contains("audit_error"));
}

TEST_F(VarnelEndToEnd, APeerThatIsDownEndsTheServiceWithTheIndexUnmoved) {
  const std::string address = ClosedAddress();
  ReportEndpoint reports;
  Configure("", address);
  auto varnel = Start(reports.Dsn());
  EXPECT_EQ(varnel->Wait(), 1);
  const std::string err = varnel->Err();
  const std::string error = "runner shutdown: error during polling: error processing item at " + AuditIds()[0] +
                            ": mllp/channel: failed to send message after 3 attempts: mllp connection to " + address +
                            " failed: dial tcp " + address + ": Connection refused";
  EXPECT_THAT(err, HasSubstr(" ERR exit error=" + error + "\n"));
  EXPECT_EQ(reports.Errors(), std::vector<std::string>{error});
  EXPECT_FALSE(State().contains("audit"));
}

TEST_F(VarnelEndToEnd, AReportingEndpointThatNeverAnswersDoesNotHoldTheEnd) {
  ReportEndpoint reports(/*hold=*/true);
  Configure("", ClosedAddress());
  const auto start = std::chrono::steady_clock::now();
  auto varnel = Start(reports.Dsn());
  EXPECT_EQ(varnel->Wait(), 1);
  // The flush gives up after its one second; the limit only catches a hang.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_THAT(varnel->Err(), HasSubstr(" ERR exit error=runner shutdown: "));
  EXPECT_EQ(reports.Errors().size(), 1u);
}

TEST_F(VarnelEndToEnd, StartUpFailuresEndBeforeAnythingListens) {
  Peer busy({"AA"});  // holds its port
  struct Case {
    std::string name, listen, password, error;
  } cases[] = {
      {"a refused sign-in", "127.0.0.1:0", "wrong",
       "accounts: error authenticating account alice: permanent error: POST " + Platform().BaseURL() +
           "login.json: Unauthorized"},
      {"a port in use", busy.Address(), "secret",
       "starting MLLP listener failed for connection 'default': listen tcp " + busy.Address() +
           ": Address already in use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(c.listen, "", c.password);
    auto varnel = Start();
    EXPECT_EQ(varnel->Wait(), 1);
    const std::string err = varnel->Err();
    EXPECT_THAT(err, HasSubstr(" ERR exit error=" + c.error + "\n")) << err;
    EXPECT_THAT(err, Not(HasSubstr("listening for incoming")));
  }
}

TEST_F(VarnelEndToEnd, AKilledServiceResumesFromTheStoredIndex) {
  std::vector<std::string> sent;
  {
    Peer peer({"AA", ""});  // the second message stays unanswered
    Configure("", peer.Address());
    auto varnel = Start();
    ASSERT_TRUE(WaitUntil([&] { return peer.Count() == 2; })) << varnel->Err();
    ::kill(varnel->Pid(), SIGKILL);
    EXPECT_EQ(varnel->Wait(), 128 + SIGKILL);
    EXPECT_EQ(State().value("audit", ""), AuditIds()[0]);
    for (const auto& m : peer.Messages()) sent.push_back(Appointment(m));
  }
  Peer peer({"AA"});
  Configure("", peer.Address());
  auto varnel = Start();
  ASSERT_TRUE(WaitUntil([&] { return State().value("audit", "") == AuditIds().back(); })) << varnel->Err();
  for (const auto& m : peer.Messages()) sent.push_back(Appointment(m));
  EXPECT_EQ(sent, (std::vector<std::string>{"5001-4711", "5002-4711", "5002-4711", "5003-4711"}));
}

// The exit record names the error; before logging is set up it is quoted.
bool EndedWith(const std::string& err, const std::string& text) {
  return err.find(" exit error=" + text + "\n") != std::string::npos ||
         err.find(" exit error=" + util::Quote(text) + "\n") != std::string::npos;
}

std::string Repeated(const std::string& part, size_t n, const std::string& separator) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += (i > 0 ? separator : "") + part;
  return out;
}

// Mistakes of the kind a new operator makes, and files a careless or
// hostile hand wrote: each ends the start with one error that names the
// file or the key and says what it must look like, exit status 1, before
// anything listens or reaches the platform.
TEST_F(VarnelEndToEnd, ConfigurationMistakesEndTheStartNamingTheFileOrTheKey) {
  const std::string login =
      fmt::format("[trelvo]\nendpoint = \"{}\"\nusername = \"alice\"\npassword = \"secret\"\n", Platform().BaseURL());
  const std::string portRule = "it must be a number from 0 to 65535 or a service name";
  const std::string addressForm = " (an address must look like \"127.0.0.1:2575\", \"[::1]:2575\" or \":2575\")";
  const std::string deep = "more than 64 key parts or nesting levels";
  struct Case {
    std::string name;
    std::string config;  // varnel.toml
    std::vector<std::string> args;
    std::string error;  // the whole text; with "*" at its end, its start
  } cases[] = {
      {"a folder as configuration",
       "",
       {"run", "-c", scratch_.Dir()},
       "reading configuration: read " + scratch_.Dir() + ": Is a directory"},
      {"an empty file",
       "",
       {"run"},
       "reading configuration: \"varnel.toml\" holds no settings: it needs at least the platform's address and "
       "login ([trelvo] with endpoint, username and password) and a connection with a listen or peer address "
       "([mllp.connections.default] with listen_address or peer_address); the README shows a minimal configuration"},
      {"an endpoint without scheme",
       "[trelvo]\nendpoint = \"127.0.0.1:45385\"\n",
       {"run"},
       "config: trelvo.endpoint = \"127.0.0.1:45385\" is not a usable address: *"},
      {"an account's endpoint with another scheme",
       "[trelvo.accounts.ward1]\nendpoint = \"ftp://platform/api/\"\n",
       {"run"},
       "config: trelvo.accounts.ward1.endpoint = \"ftp://platform/api/\" is not a usable address: it has no http or "
       "https scheme; it must be an absolute http or https URL ending in \"/\", such as "
       "\"https://app.trelvo.com/api/\""},
      {"no endpoint",
       "[trelvo]\nusername = \"alice\"\npassword = \"secret\"\n",
       {"run"},
       "accounts: account default has no platform address: set trelvo.endpoint to the platform's API address, an "
       "absolute http or https URL ending in \"/\", such as \"https://app.trelvo.com/api/\""},
      // Taken modulo 65536 the ports would be 0 and 45385.
      {"a listen address past 65535",
       login + "[mllp.connections.default]\nlisten_address = \"127.0.0.1:65536\"\n",
       {"run"},
       "config: mllp.connections.default.listen_address = \"127.0.0.1:65536\": invalid port \"65536\": " + portRule +
           addressForm},
      {"a peer address past 65535",
       login + "[mllp.sender]\naddress = \"127.0.0.1:110921\"\n",
       {"run"},
       "config: mllp.sender.address = \"127.0.0.1:110921\": invalid port \"110921\": " + portRule + addressForm},
      {"a port that is no number and no service",
       login + "[mllp.listener]\naddress = \":hl7-nowhere\"\n",
       {"run"},
       "config: mllp.listener.address = \":hl7-nowhere\": invalid port \"hl7-nowhere\": " + portRule + addressForm},
      {"a state file of 10 MiB",
       login + "state_file = \"" + std::string(10 << 20, 's') + "\"\n",
       {"run"},
       "config: trelvo.state_file = \"" + std::string(256, 's') +
           "\"... (10485760 bytes) is longer than a path can be (at most 4095 bytes)"},
      // The TOML reader descends once per part: these died of SIGSEGV.
      {"a dotted key of 40,000 parts",
       "[trelvo]\n" + Repeated("a", 40000, ".") + " = 1\n",
       {"run"},
       "reading configuration: line 2: " + deep},
      {"a table header of 50,000 parts",
       "[" + Repeated("a", 50000, ".") + "]\n",
       {"run"},
       "reading configuration: line 1: " + deep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_.Write("varnel.toml", c.config);
    Process varnel(VARNEL_PATH, c.args, scratch_.Dir(), {"SENTRY_DSN="});
    EXPECT_EQ(varnel.Wait(), 1);
    const std::string err = varnel.Err();
    if (c.error.ends_with('*')) {
      EXPECT_THAT(err, HasSubstr(" exit error=" + util::Quote(c.error.substr(0, c.error.size() - 1)).substr(0, 60)))
          << err;
      EXPECT_THAT(err, HasSubstr("it must be an absolute http or https URL ending in \\\"/\\\"")) << err;
    } else {
      EXPECT_TRUE(EndedWith(err, c.error)) << err;
    }
    // One line, not the whole value over and over.
    EXPECT_LT(err.size(), 4096u);
    EXPECT_THAT(err, Not(HasSubstr("listening for incoming")));
  }
  EXPECT_THAT(Platform().Requests(), ::testing::IsEmpty());
}

// Settings that load but would quietly do less than meant are named in a
// warning at start; the service runs.
TEST_F(VarnelEndToEnd, SettingsThatWouldDoNothingAreWarnedAboutAtStart) {
  scratch_.Write("varnel.toml", fmt::format(R"([trelvo]
endpoint = "{0}"
username = "alice"
state_file = "state.json"
[trelvo.accounts.alice]
endpoint = "{0}api"
password = "secret"
[mllp.connections.lab]
listen_address = "127.0.0.1:0"
)",
                                            Platform().BaseURL()));
  auto varnel = Start();
  ASSERT_TRUE(WaitUntil([&] { return varnel->Err().find("config: MLLP connection") != std::string::npos; }))
      << varnel->Err();
  const std::string err = varnel->Err();
  EXPECT_THAT(err, HasSubstr("config: trelvo.accounts.alice.endpoint = \"" + Platform().BaseURL() +
                             "api\" does not end in \"/\": request paths replace its last segment, so "
                             "\"login.json\" goes to \"" +
                             Platform().BaseURL() + "login.json\"; write \"" + Platform().BaseURL() + "api/\""))
      << err;
  EXPECT_THAT(err, HasSubstr("config: trelvo.username is not used: the accounts of trelvo.accounts sign in with "
                             "their own username and password"))
      << err;
  EXPECT_THAT(err, HasSubstr("config: MLLP connection 'lab' has no platform account: it polls nothing, and it "
                             "answers the first message it receives \"AR\" and then the service stops"))
      << err;
  EXPECT_TRUE(varnel->Running()) << err;

  // What the warning says happens.
  const std::string address = ListenAddress(*varnel);
  ASSERT_FALSE(address.empty()) << varnel->Err();
  const std::string out =
      Dovrin({Incoming("ADT^A08", "A08-1", "PRAXIS", "PID|1||12345^^^HOSP^PI||Doe^Janet\n")}, address);
  EXPECT_EQ(Replies(out), std::vector<std::string>{"AR A08-1"}) << out;
  EXPECT_EQ(varnel->Wait(), 1);
  EXPECT_THAT(varnel->Err(), HasSubstr(" ERR exit error=runner shutdown: no trelvo account with hl7_facility that "
                                       "matched MSH-6 of the received message: PRAXIS\n"));
}

// A hospital system resends a message answered "AE", never one answered
// "AR": a platform that fails for the time being gets "AE", one that
// refuses the message "AR". Either way the service ends, as before.
TEST_F(VarnelEndToEnd, APlatformFailingForNowIsAnsweredAEAndARefusalAR) {
  const std::string jane = "PID|1||12345^^^HOSP^PI||Doe^Janet\n";
  const std::string bulk = Platform().BaseURL() + "practices/acme-4711/patients/bulk.json";
  struct Case {
    int status;
    std::string code;
    std::string error;
  } cases[] = {
      {500, "AE", "max retries (1) exceeded: POST " + bulk + ": 500"},
      {503, "AE", "max retries (1) exceeded: POST " + bulk + ": 503"},
      {400, "AR", "permanent error: POST " + bulk + ": BadRequest, code: bad_request, message: scripted failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Platform().ClearFailures();
    Platform().AddFailure(::varnel::testing::Failure::Status("POST", "patients/bulk\\.json$", c.status, 5));
    Configure("127.0.0.1:0", "");
    auto varnel = Start();
    const std::string address = ListenAddress(*varnel);
    ASSERT_FALSE(address.empty()) << varnel->Err();
    const std::string out = Dovrin({Incoming("ADT^A08", "A08-" + std::to_string(c.status), "PRAXIS", jane)}, address);
    EXPECT_EQ(Replies(out), std::vector<std::string>{c.code + " A08-" + std::to_string(c.status)}) << out;
    EXPECT_THAT(out, HasSubstr("\nERR|||207|F||||" + c.error));
    EXPECT_EQ(varnel->Wait(), 1);
    EXPECT_THAT(varnel->Err(), HasSubstr(" ERR exit error=runner shutdown: " + c.error + "\n"));
  }
}

}  // namespace e2e_test
}  // namespace varnel::cmd::varnel
