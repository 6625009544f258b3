// The built varnel against careless and hostile hospital clients on its
// MLLP listener: clients that go away before their answer or never read,
// idle connections at the cap and under a low open-file limit, large
// messages from several clients at once, messages whose parsed form would
// be too large, and messages whose log form is several times their size.
// The service goes on and a normal client is served; a value of megabytes
// in an error is reported cut.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "testing/mllp.h"
#include "testing/platform_double.h"
#include "testing/process.h"
#include "testing/scratch.h"
#include "testing/sockets.h"
#include "testing/wait.h"

namespace varnel::cmd::varnel {
namespace hostile_e2e_test {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::varnel::testing::FieldOf;
using ::varnel::testing::FileLimitSetting;
using ::varnel::testing::PeerConn;
using ::varnel::testing::Process;
using ::varnel::testing::WaitUntil;
using Json = ::varnel::testing::Json;

const std::string kJane = "PID|1||12345^^^HOSP^PI||Doe^Janet";

// How long a client waits for an answer that only a stuck service never
// gives. Generous: built with ThreadSanitizer, varnel takes most of a minute
// on a loaded machine to take in a thousand connections before the one
// that waits, or to parse the large messages of others.
constexpr std::chrono::seconds kAnswerLimit{120};

// A message of the hospital for PRAXIS, segments ending in carriage
// returns.
std::string Message(const std::string& type, const std::string& id, const std::string& rest) {
  return "MSH|^~\\&|KIS|KLINIKUM|VARNEL|PRAXIS|20240305091500||" + type + "|" + id + "|P|2.5\r" + rest;
}

std::string Repeat(const std::string& piece, size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

class HostileClients : public ::varnel::testing::PlatformDoubleTest {
 protected:
  void SetUp() override {
    PlatformDoubleTest::SetUp();
    Platform().Seed(Json::parse(R"({
      "practices": [{
        "id": "4711", "uri": "practices/acme-4711",
        "resources": [{"id": "301", "xref": "R1", "name": "One", "is_owner": true}],
        "patients": [{"ref": "jane", "id": "3001", "xref": "12345", "lsn": 0,
                      "identifiers": [{"system": "urn:oid:1.2.276.0.76.3.1.123.2", "value": "12345"}],
                      "attributes": {"last_name": "Doe", "first_name": "Jane"}}],
        "events": [], "audits": []
      }],
      "accounts": [{"user": "alice", "password": "secret", "practice": "4711"}]
    })"));
    scratch_.Write("varnel.toml",
                   fmt::format("[trelvo]\nendpoint = \"{}\"\nstate_file = \"state.json\"\n"
                               "[trelvo.accounts.alice]\npassword = \"secret\"\nhl7_facility = \"PRAXIS\"\n"
                               "max_retries = 1\npatients_polling_enabled = false\n"
                               "appointments_polling_enabled = false\n"
                               "[mllp.connections.default]\nlisten_address = \"127.0.0.1:0\"\n",
                               Platform().BaseURL()));
  }

  // Starts varnel, under the open-file limit when one is given (see
  // CannotApply), and returns its listener's address (logged in the text
  // or the JSON form).
  std::string Start(const std::optional<FileLimitSetting>& files = std::nullopt) {
    const std::vector<std::string> env{"SENTRY_DSN="};
    varnel_ = files ? std::make_unique<Process>(::varnel::testing::kPrlimit,
                                                UnderFileLimit(*files, VARNEL_PATH, {"run"}), scratch_.Dir(), env)
                    : std::make_unique<Process>(VARNEL_PATH, std::vector<std::string>{"run"}, scratch_.Dir(), env);
    static const std::regex bound("listening for incoming MLLP HL7 connections(?: addr=|\",\"addr\":\")([0-9.:]+)");
    std::smatch m;
    std::string err;
    EXPECT_TRUE(WaitUntil([&] {
      err = varnel_->Err();
      return std::regex_search(err, m, bound) || !varnel_->Running();
    }));
    return m.empty() ? "" : m[1].str();
  }

  // The answer to one message on a connection of its own: "code id".
  static std::string Probe(const std::string& address, const std::string& id) {
    auto conn = PeerConn::Dial(address);
    conn->WriteMessage(Message("ADT^A08", id, kJane));
    const std::string answer = conn->ReadMessage(kAnswerLimit);
    return FieldOf(answer, "MSA", 1) + " " + FieldOf(answer, "MSA", 2);
  }

  // A connection to varnel's listener from a chosen loopback address: a
  // peer of its own, as the listener counts them.
  static std::unique_ptr<PeerConn> From(const char* source, const std::string& address) {
    const int fd = ::varnel::testing::DialFrom(source, std::stoi(address.substr(address.rfind(':') + 1)),
                                               std::chrono::seconds(kAnswerLimit));
    if (fd < 0) throw Error(std::string("connect from ") + source + " failed");
    return std::make_unique<PeerConn>(fd);
  }

  // "code id" of the answer to a small message on the connection; the
  // error's text when there is none.
  static std::string Small(PeerConn& conn, const std::string& id) {
    try {
      conn.WriteMessage(Message("ORU^R01", id, "OBX|1|ST|X||Y"));
      const std::string answer = conn.ReadMessage(kAnswerLimit);
      return FieldOf(answer, "MSA", 1) + " " + FieldOf(answer, "MSA", 2);
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  // The log line that holds every part, once it is there.
  std::string LogLine(const std::vector<std::string>& parts,
                      std::chrono::milliseconds limit = ::varnel::testing::kWaitLimit) {
    std::string found;
    (void)WaitUntil(
        [&] {
          const std::string err = varnel_->Err();
          size_t at = 0;
          while (at < err.size()) {
            const size_t end = std::min(err.find('\n', at), err.size());
            const std::string line = err.substr(at, end - at);
            bool all = true;
            for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
            if (all) {
              found = line;
              return true;
            }
            at = end + 1;
          }
          return !varnel_->Running();
        },
        limit);
    return found;
  }

  ::varnel::testing::ScratchDir scratch_;
  std::unique_ptr<Process> varnel_;
};

// A client that resets its connection before its acknowledgement is
// written, or one that sends and never reads, loses only its connection;
// the message was carried out, the error record names the peer and the
// message, and the service goes on.
TEST_F(HostileClients, AClientThatGoesAwayOrNeverReadsLosesOnlyItsConnection) {
  const std::string address = Start();
  ASSERT_FALSE(address.empty()) << varnel_->Err();
  const std::string record = "closing connection: the answer could not be written";
  {
    SCOPED_TRACE("reset before reading the acknowledgement");
    // The platform holds its first answer, so the reset comes while the
    // message is being carried out.
    ::varnel::testing::Failure hold;
    hold.path = "/";
    hold.delay_ms = 3000;
    Platform().AddFailure(hold);
    const size_t before = Platform().Requests().size();
    auto client = PeerConn::Dial(address);
    const std::string peer = client->LocalAddress();
    client->WriteMessage(Message("ADT^A08", "RESET-1", kJane));
    ASSERT_TRUE(WaitUntil([&] { return Platform().Requests().size() > before; }));
    client->Reset();
    const std::string line = LogLine({record, "peer=" + peer, "messageId=RESET-1"});
    EXPECT_FALSE(line.empty()) << varnel_->Err();
    EXPECT_TRUE(varnel_->Running()) << varnel_->Err();
    EXPECT_EQ(Probe(address, "PROBE-1"), "AA PROBE-1");
  }
  {
    SCOPED_TRACE("sends and never reads");
    auto client = PeerConn::Dial(address);
    const std::string peer = client->LocalAddress();
    // Answers that are never read fill the socket; the next one cannot go.
    std::string frames;
    for (int i = 0; i < 10000; ++i) {
      // Ids of a kilobyte make answers of one each: a few thousand fill the
      // socket buffers.
      frames += ::varnel::testing::Frame(
          Message("ORU^R01", "PIPE-" + std::to_string(i) + std::string(1000, 'p'), "OBX|1|ST|X||Y") + "\r");
    }
    std::jthread sender([&] {
      try {
        client->Write(frames);
      } catch (const std::exception&) {
        // varnel closed the connection before it took every message
      }
    });
    // How long the buffers take to fill depends on the machine's speed.
    const std::string line =
        LogLine({record, "peer=" + peer, "messageId=PIPE-", "the peer accepted no data for 1s"}, 60s);
    EXPECT_FALSE(line.empty()) << varnel_->Err().substr(0, 4000);
    EXPECT_TRUE(varnel_->Running());
    EXPECT_EQ(Probe(address, "PROBE-2"), "AA PROBE-2");
    client->Shutdown();
  }
  EXPECT_THAT(varnel_->Err(), ::testing::Not(HasSubstr("runner shutdown")));
}

// With every one of the 1,000 connections held idle, a new client still gets
// its acknowledgement: the connection idle longest gives way.
TEST_F(HostileClients, IdleConnectionsAtTheCapDoNotLockANewClientOut) {
  // The test's descriptors and varnel's, which inherits the limit.
  ::varnel::testing::ScopedFileLimit files(2500);
  if (!files.Raised()) GTEST_SKIP() << files.Why();
  const std::string address = Start();
  ASSERT_FALSE(address.empty()) << varnel_->Err();
  std::vector<std::unique_ptr<PeerConn>> idle;
  for (int i = 0; i < 1001; ++i) idle.push_back(PeerConn::Dial(address));
  EXPECT_EQ(Probe(address, "NEWCOMER"), "AA NEWCOMER");
  EXPECT_FALSE(
      LogLine({"closed the connection idle longest to make room for a new one", "maxConnections=1000"}).empty())
      << varnel_->Err().substr(0, 4000);
  // The connections that gave way are the first ones.
  char byte;
  EXPECT_EQ(idle[0]->Read(&byte, 1, kAnswerLimit), 0u);
  EXPECT_TRUE(varnel_->Running());
}

// Under a low soft open-file limit varnel raises it to the hard one and
// keeps its cap of 1,000 connections; under a low hard limit it lowers the
// cap to fit and warns. Either way 1,100 idle connections leave room for
// the platform calls of a newcomer's ADT A08, and the service goes on.
TEST_F(HostileClients, IdleConnectionsLeaveDescriptorsForThePlatformCalls) {
  // The test's own descriptors.
  ::varnel::testing::ScopedFileLimit own(2500);
  if (!own.Raised()) GTEST_SKIP() << own.Why();
  const struct {
    FileLimitSetting files;
    std::vector<std::string> record;  // parts of the start record about the limit
  } cases[] = {
      {{512, 512},
       {"open-file limit too low for the default connection caps: lowered them", "limit=512",
        "mllpMaxConnections=", "LimitNOFILE=2048"}},
      // Last: it needs a hard limit that not every machine grants.
      {{512, 20000}, {"open-file limit", "soft=20000 hard=20000 softAtStart=512"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "limit " << c.files.soft << ":" << c.files.hard);
    if (std::string why = CannotApply(c.files); !why.empty()) GTEST_SKIP() << why;
    const std::string address = Start(c.files);
    ASSERT_FALSE(address.empty()) << varnel_->Err();
    const std::string record = LogLine(c.record);
    ASSERT_FALSE(record.empty()) << varnel_->Err();
    std::smatch lowered;
    const std::string cap =
        std::regex_search(record, lowered, std::regex("mllpMaxConnections=([0-9]+)")) ? lowered[1].str() : "1000";

    std::vector<std::unique_ptr<PeerConn>> idle;
    for (int i = 0; i < 1100; ++i) idle.push_back(PeerConn::Dial(address));
    EXPECT_EQ(Probe(address, "A08-" + std::to_string(c.files.hard)), "AA A08-" + std::to_string(c.files.hard));
    EXPECT_FALSE(
        LogLine({"closed the connection idle longest to make room for a new one", "maxConnections=" + cap}).empty())
        << varnel_->Err().substr(0, 4000);
    EXPECT_TRUE(varnel_->Running()) << varnel_->Err().substr(0, 4000);
    EXPECT_THAT(varnel_->Err(), ::testing::Not(HasSubstr("Too many open files")));
    varnel_.reset();
  }
}

// One address holding every connection but the hospital's, each with
// messages answered more recently than the hospital's last, cannot close
// the hospital's link at the cap; while it keeps opening connections, each
// sending a message, fresh connections of a third address are served.
TEST_F(HostileClients, AnAddressHoldingManyConnectionsGivesWayBeforeTheHospital) {
  // A low limit lowers the cap to a few dozen connections.
  const FileLimitSetting files{512, 512};
  if (std::string why = CannotApply(files); !why.empty()) GTEST_SKIP() << why;
  const std::string address = Start(files);
  ASSERT_FALSE(address.empty()) << varnel_->Err();
  std::smatch lowered;
  const std::string record = LogLine({"open-file limit too low for the default connection caps: lowered them"});
  ASSERT_TRUE(std::regex_search(record, lowered, std::regex("mllpMaxConnections=([0-9]+)"))) << varnel_->Err();
  const int cap = std::stoi(lowered[1].str());

  auto hospital = From("127.0.0.2", address);
  ASSERT_EQ(Small(*hospital, "H-1"), "AR H-1");
  std::vector<std::unique_ptr<PeerConn>> others;
  for (int i = 0; i < cap - 1; ++i) {
    others.push_back(From("127.0.0.3", address));
    ASSERT_EQ(Small(*others.back(), "X-" + std::to_string(i)), "AR X-" + std::to_string(i));
  }
  for (int i = 0; i < cap - 1; ++i) ASSERT_EQ(Small(*others[i], "Y-" + std::to_string(i)), "AR Y-" + std::to_string(i));
  others.push_back(From("127.0.0.3", address));
  EXPECT_EQ(Small(*others.back(), "X-LAST"), "AR X-LAST");
  EXPECT_EQ(Small(*hospital, "H-2"), "AR H-2");

  std::atomic<bool> churning{true};
  std::jthread churn([&] {
    for (int i = 0; churning; ++i) {
      try {
        others.push_back(From("127.0.0.3", address));
        (void)Small(*others.back(), "C-" + std::to_string(i));
      } catch (const std::exception&) {
        // closed to make room before it was answered
      }
      if (others.size() > static_cast<size_t>(cap) * 2) others.erase(others.begin());
    }
  });
  for (size_t size : {size_t{3000}, size_t{100} * 1000, size_t{10} * 1000 * 1000}) {
    const std::string id = "FRESH-" + std::to_string(size);
    std::string answer;
    try {
      auto fresh = From("127.0.0.4", address);
      fresh->WriteMessage(Message("ORU^R01", id, "OBX|1|ST|X||" + std::string(size, 's')));
      answer = fresh->ReadMessage(kAnswerLimit);
    } catch (const std::exception& e) {
      answer = e.what();
    }
    EXPECT_EQ(FieldOf(answer, "MSA", 1) + " " + FieldOf(answer, "MSA", 2), "AR " + id) << answer.substr(0, 200);
  }
  churning = false;
  churn.join();
  EXPECT_EQ(Small(*hospital, "H-3"), "AR H-3");
  EXPECT_TRUE(varnel_->Running());
}

// Large messages from several clients at once are all answered, and a
// normal client is served meanwhile.
TEST_F(HostileClients, LargeMessagesFromSeveralClientsAreAllAnswered) {
  const std::string address = Start();
  ASSERT_FALSE(address.empty()) << varnel_->Err();
  const std::string fields = Repeat("|a", 4 << 20);  // 8 MiB of short fields
  std::vector<std::string> answers(3);
  {
    std::vector<std::jthread> senders;
    for (size_t i = 0; i < answers.size(); ++i) {
      senders.emplace_back([&, i] {
        try {
          auto conn = PeerConn::Dial(address);
          conn->WriteMessage(Message("ORU^R01", "BIG-" + std::to_string(i), "OBX|1|ST" + fields));
          const std::string answer = conn->ReadMessage(60s);
          answers[i] = FieldOf(answer, "MSA", 1) + " " + FieldOf(answer, "MSA", 2);
        } catch (const std::exception& e) {
          answers[i] = e.what();
        }
      });
    }
    EXPECT_EQ(Probe(address, "NORMAL"), "AA NORMAL");
  }
  for (size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i], "AR BIG-" + std::to_string(i));
  EXPECT_TRUE(varnel_->Running());
}

// A message whose parsed form would pass the bound per byte is answered AR
// with the reason, and its connection goes on; long runs of empty fields
// are read as they are.
TEST_F(HostileClients, AMessageWithTooManyPartsIsAnsweredARAndTheConnectionGoesOn) {
  const std::string address = Start();
  ASSERT_FALSE(address.empty()) << varnel_->Err();
  auto conn = PeerConn::Dial(address);
  const struct {
    const char* id;
    std::string extra;
    const char* code;
    const char* err;
  } cases[] = {
      {"PARTS-1", "\rZZZ|" + Repeat("&&^", 20000), "AR",
       "message has too many parts: its parsed form would take more than 8 bytes per byte of its "},
      {"EMPTY-1", "\rZBE" + std::string(5000, '|'), "AA", ""},
      {"AFTER-1", "", "AA", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    conn->WriteMessage(Message("ADT^A08", c.id, kJane + c.extra));
    const std::string answer = conn->ReadMessage(kAnswerLimit);
    EXPECT_EQ(FieldOf(answer, "MSA", 1), c.code) << answer.substr(0, 500);
    EXPECT_EQ(FieldOf(answer, "MSA", 2), c.id);
    EXPECT_EQ(FieldOf(answer, "ERR", 8).find(c.err), 0u) << answer.substr(0, 500);
  }
  EXPECT_FALSE(LogLine({"refused a message: its parsed form is too large", "messageId=PARTS-1"}).empty())
      << varnel_->Err().substr(0, 4000);
  EXPECT_TRUE(varnel_->Running());
}

// Clients that send a message whose answer cannot fit the socket buffers
// (its id is 16 MiB and the answer echoes it) and never read hold up only
// themselves: another client is answered while they wait.
TEST_F(HostileClients, ClientsThatNeverReadTheirLargeAnswersHoldUpOnlyThemselves) {
  const std::string address = Start();
  ASSERT_FALSE(address.empty()) << varnel_->Err();
  const std::string id(16 << 20, 'i');
  std::vector<std::unique_ptr<PeerConn>> stalled;
  for (int i = 0; i < 3; ++i) {
    stalled.push_back(PeerConn::Dial(address));
    stalled.back()->WriteMessage(Message("ORU^R01", std::to_string(i) + id, "OBX|1|ST|X||Y"));
  }
  EXPECT_EQ(Probe(address, "PROBE"), "AA PROBE");
  EXPECT_TRUE(varnel_->Running());
}

// Unfinished frames that other clients hold do not keep a client's
// messages out, whatever their size.
TEST_F(HostileClients, UnfinishedFramesOfOthersDoNotStarveAClient) {
  const std::string address = Start();
  ASSERT_FALSE(address.empty()) << varnel_->Err();
  std::vector<std::unique_ptr<PeerConn>> holders;
  for (int i = 0; i < 2; ++i) {
    holders.push_back(PeerConn::Dial(address));
    // Returns once varnel has taken nearly all of it.
    holders.back()->Write("\x0b" + Message("ORU^R01", "HOLD", "OBX|1|ST|X||") + std::string(65 << 20, 'h'));
  }
  auto client = PeerConn::Dial(address);
  for (size_t size : {size_t{3000}, size_t{100} * 1000, size_t{10} * 1000 * 1000}) {
    SCOPED_TRACE(size);
    const std::string id = "SIZE-" + std::to_string(size);
    client->WriteMessage(Message("ORU^R01", id, "OBX|1|ST|X||" + std::string(size, 's')));
    const std::string answer = client->ReadMessage(kAnswerLimit);
    EXPECT_EQ(FieldOf(answer, "MSA", 1) + " " + FieldOf(answer, "MSA", 2), "AR " + id);
  }
  EXPECT_TRUE(varnel_->Running());
}

// Unfinished frames of one address's working links, holding nearly all of
// the frame budget (and then trickling), give way to a message of 20 MB
// from a new connection of another address and from the hospital's
// working link.
TEST_F(HostileClients, UnfinishedFramesOfOneAddressGiveWayToTheMessagesOfOthers) {
  const std::string address = Start();
  ASSERT_FALSE(address.empty()) << varnel_->Err();
  auto hospital = From("127.0.0.2", address);
  ASSERT_EQ(Small(*hospital, "H-1"), "AR H-1");
  std::vector<std::unique_ptr<PeerConn>> holders;
  for (int i = 0; i < 24; ++i) {
    holders.push_back(From("127.0.0.3", address));
    ASSERT_EQ(Small(*holders.back(), "T-" + std::to_string(i)), "AR T-" + std::to_string(i));
    holders.back()->Write("\x0b" + Message("ORU^R01", "HOLD", "OBX|1|ST|X||") + std::string(10 << 20, 'h'));
  }
  auto newcomer = From("127.0.0.4", address);
  for (PeerConn* sender : {newcomer.get(), hospital.get()}) {
    const std::string id = "BIG-" + sender->LocalAddress();
    std::string answer;
    try {
      sender->WriteMessage(Message("ORU^R01", id, "OBX|1|ST|X||" + std::string(20 * 1000 * 1000, 'b')));
      answer = sender->ReadMessage(kAnswerLimit);
    } catch (const std::exception& e) {
      answer = e.what();
    }
    EXPECT_EQ(FieldOf(answer, "MSA", 1) + " " + FieldOf(answer, "MSA", 2), "AR " + id) << answer.substr(0, 200);
  }
  EXPECT_FALSE(LogLine({"closed the connection holding the most of an unfinished frame to make room for another",
                        "peer=127.0.0.3:"})
                   .empty())
      << varnel_->Err().substr(0, 4000);
  EXPECT_TRUE(varnel_->Running());
}

// What an answer holds counts in the frame budget: with the budget nearly
// held by unfinished frames of others, a message whose answer would be three
// times its size (an id of a separator of its own that the answer escapes)
// is handled, but its answer finds no room: its connection ends with a
// record, and a client's next message is answered.
TEST_F(HostileClients, AnAnswerThatFindsNoRoomInTheBudgetEndsOnlyItsConnection) {
  const std::string address = Start();
  ASSERT_FALSE(address.empty()) << varnel_->Err();
  std::vector<std::unique_ptr<PeerConn>> holders;
  for (int i = 0; i < 24; ++i) {
    holders.push_back(From("127.0.0.3", address));
    holders.back()->Write("\x0b" + Message("ORU^R01", "HOLD", "OBX|1|ST|X||") + std::string(10 << 20, 'h'));
  }
  auto tripled = From("127.0.0.4", address);
  tripled->WriteMessage("MSH|!~\\&|KIS|KLINIKUM|VARNEL|PRAXIS|20240305091500||ORU!R01|TRIPLE" +
                        std::string(4 << 20, '^') + "|P|2.5\rOBX|1|ST|X||Y");
  char byte;
  EXPECT_EQ(tripled->Read(&byte, 1, kAnswerLimit), 0u);
  EXPECT_FALSE(LogLine({"closing connection: the answer could not be written", "messageId=TRIPLE",
                        "err=mllp: frames and answers of all connections would hold more than 268435456 bytes"})
                   .empty())
      << varnel_->Err().substr(0, 4000);
  EXPECT_EQ(Probe(address, "AFTER"), "AA AFTER");
  EXPECT_TRUE(varnel_->Running());
}

// A flood of new connections, and connections opened and closed as fast as
// a client can, make room among themselves: the hospital's working link and
// a large document under way stay, and a newcomer is still answered.
TEST_F(HostileClients, TheWorkingLinkAndADocumentUnderWaySurviveAConnectionFlood) {
  ::varnel::testing::ScopedFileLimit files(2500);
  if (!files.Raised()) GTEST_SKIP() << files.Why();
  const std::string address = Start();
  ASSERT_FALSE(address.empty()) << varnel_->Err();
  auto working = PeerConn::Dial(address);
  working->WriteMessage(Message("ADT^A08", "WORK-1", kJane));
  EXPECT_EQ(FieldOf(working->ReadMessage(kAnswerLimit), "MSA", 1), "AA");

  // 20 MiB on its way; while the flood lasts, a byte now and then (a frame
  // that makes progress), the rest once it is over.
  const std::string document = Message("ORU^R01", "DOC", "OBX|1|ST|X||" + std::string(20 << 20, 'd')) + "\r";
  const std::string frame = ::varnel::testing::Frame(document);
  auto doc = PeerConn::Dial(address);
  doc->Write(std::string_view(frame).substr(0, frame.size() - 1000));
  std::atomic<bool> flooding{true};
  size_t sent = frame.size() - 1000;
  std::jthread trickle([&] {
    while (flooding && sent < frame.size() - 1) {
      doc->Write(std::string_view(frame).substr(sent++, 1));
      std::this_thread::sleep_for(200ms);
    }
  });

  std::vector<std::unique_ptr<PeerConn>> flood;
  for (int i = 0; i < 1001; ++i) flood.push_back(PeerConn::Dial(address));
  for (int i = 0; i < 2000; ++i) PeerConn::Dial(address).reset();
  EXPECT_EQ(Probe(address, "NEWCOMER"), "AA NEWCOMER");

  flooding = false;
  trickle.join();
  doc->Write(std::string_view(frame).substr(sent));
  const std::string doc_answer = doc->ReadMessage(kAnswerLimit);
  EXPECT_EQ(FieldOf(doc_answer, "MSA", 1) + " " + FieldOf(doc_answer, "MSA", 2), "AR DOC");
  working->WriteMessage(Message("ADT^A08", "WORK-2", kJane));
  EXPECT_EQ(FieldOf(working->ReadMessage(kAnswerLimit), "MSA", 1), "AA");
  EXPECT_TRUE(varnel_->Running());
}

// A message of megabytes of control bytes, four bytes each in its log form
// (five once JSON escapes it), is answered and logged whole, as one record
// in the text and the JSON form, and the service goes on.
TEST_F(HostileClients, AMessageOfControlBytesIsAnsweredAndLoggedWhole) {
  const size_t size = size_t{16} << 20;
  const std::string message = Message("ORU^R01", "CTRL-1", "OBX|1|ST|X||" + std::string(size, '\x01'));
  const std::string logged =
      "MSH|^~\\\\&|KIS|KLINIKUM|VARNEL|PRAXIS|20240305091500||ORU^R01|CTRL-1|P|2.5\n"
      "OBX|1|ST|X||" +
      Repeat("\\x01", size);
  const std::string config = ::varnel::testing::ReadFile(scratch_.Path("varnel.toml")).value_or("");
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    const std::string log = json ? "json.log" : "text.log";
    scratch_.Write("varnel.toml", std::regex_replace(config, std::regex("\\[trelvo\\]\n"),
                                                     fmt::format("[trelvo]\nlog_file = \"{}\"\nlog_format = \"{}\"\n",
                                                                 log, json ? "json" : "text")));
    const std::string address = Start();
    ASSERT_FALSE(address.empty()) << varnel_->Err().substr(0, 4000);
    {
      auto conn = PeerConn::Dial(address);
      conn->WriteMessage(message);
      const std::string answer = conn->ReadMessage(60s);
      EXPECT_EQ(FieldOf(answer, "MSA", 1) + " " + FieldOf(answer, "MSA", 2), "AR CTRL-1");
    }
    EXPECT_EQ(Probe(address, "AFTER-CTRL"), "AA AFTER-CTRL");
    EXPECT_TRUE(varnel_->Running());
    // The record was written before the answer.
    const std::string written = ::varnel::testing::ReadFile(scratch_.Path(log)).value_or("");
    std::string want;
    if (json) {
      want = "\"msg\":\"Incoming HL7 message. Type: ORU, Message:\\n";
      for (const char c : logged) {
        if (c == '\\' || c == '\n') want += '\\';
        want += c == '\n' ? 'n' : c;
      }
      want += "\"}\n";
    } else {
      // Each segment on a line of its own, indented.
      want = " INF Incoming HL7 message. Type: ORU, Message:\n\t" +
             std::regex_replace(logged, std::regex("\n"), "\n\t") + "\n";
    }
    EXPECT_NE(written.find(want), std::string::npos) << written.substr(0, 2000);
    varnel_.reset();
  }
}

// A facility of a megabyte that no account has: the answer's ERR-8 names
// it whole; the status ping, the logger's line and the exit record (the
// service ends on such an error) take the error cut to 256 bytes around
// the middle.
TEST_F(HostileClients, AHugeValueOfThePeerIsAnsweredWholeAndReportedCut) {
  const std::string address = Start();
  ASSERT_FALSE(address.empty()) << varnel_->Err();
  const std::string facility(1 << 20, 'F');
  const std::string error =
      "no trelvo account with hl7_facility that matched MSH-6 of the received message: " + facility;
  const std::string cut =
      error.substr(0, 128) + "... (" + std::to_string(error.size()) + " bytes) ..." + error.substr(error.size() - 128);
  {
    auto conn = PeerConn::Dial(address);
    conn->WriteMessage("MSH|^~\\&|KIS|KLINIKUM|VARNEL|" + facility + "|20240305091500||ADT^A08|HUGE-1|P|2.5\r" + kJane);
    const std::string answer = conn->ReadMessage(60s);
    EXPECT_EQ(FieldOf(answer, "MSA", 1), "AR");
    EXPECT_TRUE(FieldOf(answer, "ERR", 8) == error);
  }
  EXPECT_EQ(varnel_->Wait(), 1);
  const auto pings = Platform().Requests({.path = "/ping$", .full = true});
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0].json.value("error_message", ""), cut);
  const std::string err = varnel_->Err();
  EXPECT_NE(err.find(" INF " + cut + "\n"), std::string::npos);
  EXPECT_NE(err.find(" ERR exit error=runner shutdown: " + cut + "\n"), std::string::npos);
}

}  // namespace hostile_e2e_test
}  // namespace varnel::cmd::varnel
