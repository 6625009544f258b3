/*
 * Runs kelmar, an MLLP listener that prints each message it receives, acknowledges it and can
 * answer patient identifier queries from a file. StartKelmar starts it as a child process and
 * fills in the address it listens on; the tests then talk to it through Exchange or PeerConn and
 * read its output with Out and Err. That output arrives through pipes at its own pace, so checks
 * on it often wait first. Other tests lower the limits of the child to see connections give way,
 * start it with bad arguments, or call the identifier file reader directly.
 */
#include "cmd/kelmar/kelmar.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/tools.h"
#include "hl7/mllp/conn.h"
#include "hl7/mllp/mllp.h"
#include "testing/wait.h"

namespace varnel::cmd::kelmar {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Has no QPD segment, so it is acknowledged but not looked up. Its id MSG00001 is what MSA-2 of
// the reply must repeat.
const std::string kADT =
    "MSH|^~\\&|SENDAPP|SENDFAC|RECVAPP|RECVFAC|20240301101500||ADT^A08^ADT_A01|MSG00001|P|2.5\r"
    "EVN|A08|20240301101500\r"
    "PID|1||4711^^^&1.2.3&ISO^PI||Muster^Hans||19700101|M";

// The id goes into both MSH-10 and QPD-2, and qpd3 is inserted as it stands. Query("Q1",
// "5^^^&1.2&ISO^PI") has the segment "QPD|IHE PDQ Query|Q1|5^^^&1.2&ISO^PI".
std::string Query(const std::string& id, const std::string& qpd3) {
  return "MSH|^~\\&|SENDAPP|SENDFAC|RECVAPP|RECVFAC|20240301101500||QBP^Q22^QBP_Q21|" + id +
         "|P|2.5\rQPD|IHE PDQ Query|" + id + "|" + qpd3 + "\rRCP|I";
}

// A final carriage return adds no empty segment: "a\rb\r" gives "a" and "b". Tests rely on this
// when they count segments.
std::vector<std::string> Segments(const std::string& message) {
  std::vector<std::string> out;
  std::istringstream in(message);
  for (std::string line; std::getline(in, line, '\r');) out.push_back(line);
  return out;
}

// The acknowledgement without its time (MSH-7) and its own id (MSH-10).
std::string WithoutTimeAndID(const std::string& ack) {
  std::vector<std::string> segs = Segments(ack);
  std::vector<std::string> fields;
  // Splitting this way drops an empty field at the very end, so a header with one trailing "|"
  // compares equal to the same header without it.
  std::istringstream in(segs.at(0));
  for (std::string f; std::getline(in, f, '|');) fields.push_back(f);
  // MSH-1 is the separator itself, so field n of this segment sits at index n - 1: MSH-7 at 6 and
  // MSH-10 at 9. With too few fields, at() throws and the test fails.
  fields.at(6) = "<time>";
  fields.at(9) = "<id>";
  std::string msh;
  for (size_t i = 0; i < fields.size(); ++i) msh += (i > 0 ? "|" : "") + fields[i];
  segs[0] = msh;
  std::string out;
  for (size_t i = 0; i < segs.size(); ++i) out += (i > 0 ? "\r" : "") + segs[i];
  return out;
}

// Lines are groups, spaces separate the parts, and a part counts as a pair if it has a comma. What
// follows a second comma is dropped, so "urn:oid:9,5,extra" has the value "5".
TEST(PatientIdentifiers, FileTable) {
  // The prefix is 12 characters long, so this line exceeds the limit by 12. The case at the limit
  // takes 12 off its filler to meet it exactly. The filler has no comma and so forms no pair.
  std::string long_line = "urn:oid:4,4 " + std::string(kMaxLineLength, 'x');
  struct Case {
    std::string name;
    std::string file;
    // Each pair is a key of its own whose value is the whole group, itself included, in the order
    // of the line.
    std::vector<std::pair<Identifier, std::vector<Identifier>>> want;
    // Pairs that must not be in the map, such as a value with the carriage return still attached
    // or pairs behind an overlong line.
    std::vector<Identifier> absent;
  } cases[] = {
      {"pairs of a line form one group",
       "urn:oid:1.2.3,42 urn:uuid:ab,7\n",
       {{{"urn:oid:1.2.3", "42"}, {{"urn:oid:1.2.3", "42"}, {"urn:uuid:ab", "7"}}},
        {{"urn:uuid:ab", "7"}, {{"urn:oid:1.2.3", "42"}, {"urn:uuid:ab", "7"}}}},
       {}},
      {"the last line naming a pair wins",
       "urn:oid:1,1\nurn:oid:1,1 urn:oid:2,2",
       {{{"urn:oid:1", "1"}, {{"urn:oid:1", "1"}, {"urn:oid:2", "2"}}}},
       {}},
      {"carriage return before line feed, parts without comma, a second comma",
       "junk urn:oid:9,5,extra  urn:oid:8,6\r\n\r\n\n",
       {{{"urn:oid:9", "5"}, {{"urn:oid:9", "5"}, {"urn:oid:8", "6"}}},
        {{"urn:oid:8", "6"}, {{"urn:oid:9", "5"}, {"urn:oid:8", "6"}}}},
       {{"urn:oid:8", "6\r"}, {"junk", ""}}},
      {"system and value taken as written", ",v s, a,b", {{{"", "v"}, {{"", "v"}, {"s", ""}, {"a", "b"}}}}, {}},
      {"a line longer than the limit ends reading",
       "urn:oid:3,3\n" + long_line + "\nurn:oid:5,5\n",
       {{{"urn:oid:3", "3"}, {{"urn:oid:3", "3"}}}},
       {{"urn:oid:4", "4"}, {"urn:oid:5", "5"}}},
      {"a line at the limit is read",
       std::string("urn:oid:6,6 ") + std::string(kMaxLineLength - 12, 'x') + "\nurn:oid:7,7\n",
       {{{"urn:oid:6", "6"}, {{"urn:oid:6", "6"}}}, {{"urn:oid:7", "7"}, {{"urn:oid:7", "7"}}}},
       {}},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.file);
    patientIdentifierMap map = ReadPatientIdentifiers(in);
    for (const auto& [id, group] : c.want) {
      auto it = map.find(id);
      // Stops the test before the iterator is dereferenced when the pair is missing.
      ASSERT_NE(it, map.end()) << c.name << ": " << id.System << "," << id.Value;
      EXPECT_EQ(it->second, group) << c.name;
    }
    for (const auto& id : c.absent) EXPECT_FALSE(map.contains(id)) << c.name << ": " << id.System;
  }
  // A file that cannot be opened counts as one without identifiers instead of raising an error.
  EXPECT_TRUE(LoadPatientIdentifiers("/nonexistent/ids.txt").empty());
}

TEST(Kelmar, PrintsEveryMessageAndAcknowledgesItWithoutQueryAnswer) {
  std::string address;
  auto kelmar = StartKelmar({}, &address);
  std::string query = Query("Q0001", "42^^^&1.2.3&ISO^PI");
  std::vector<std::string> replies = Exchange(address, {kADT, query});

  ASSERT_EQ(replies.size(), 2u);
  // The acknowledgement swaps sender and receiver, keeps the trigger A08 from the message type and
  // names the message's id in MSA-2.
  EXPECT_EQ(WithoutTimeAndID(replies[0]),
            "MSH|^~\\&|RECVAPP|RECVFAC|SENDAPP|SENDFAC|<time>||ACK^A08^ACK|<id>|P|2.5\rMSA|AA|MSG00001");
  // Without -patientIdentifiers the query gets a plain acknowledgement, with no PID.
  EXPECT_EQ(WithoutTimeAndID(replies[1]),
            "MSH|^~\\&|RECVAPP|RECVFAC|SENDAPP|SENDFAC|<time>||ACK^Q22^ACK|<id>|P|2.5\rMSA|AA|Q0001");
  // The pattern must match the whole field: fourteen digits and a zone offset, as in
  // 20240301101500+0100.
  EXPECT_THAT(FieldOf(replies[0], "MSH", 7), ::testing::MatchesRegex("[0-9]{14}[+-][0-9]{4}"));
  EXPECT_NE(FieldOf(replies[0], "MSH", 10), FieldOf(replies[1], "MSH", 10));

  // What kelmar prints reaches its two pipes on its own time: wait for all
  // of it before comparing.
  const std::string printed = "listening on \"" + address +
                              "\"\n"
                              "MSH|^~\\&|SENDAPP|SENDFAC|RECVAPP|RECVFAC|20240301101500||ADT^A08^ADT_A01|MSG00001|P|"
                              "2.5||||||UNICODE UTF-8\n"
                              "EVN|A08|20240301101500\n"
                              "PID|1||4711^^^&1.2.3&ISO^PI||Muster^Hans||19700101|M\n"
                              "\n"
                              "MSH|^~\\&|SENDAPP|SENDFAC|RECVAPP|RECVFAC|20240301101500||QBP^Q22^QBP_Q21|Q0001|P|"
                              "2.5||||||UNICODE UTF-8\n"
                              "QPD|IHE PDQ Query|Q0001|42^^^&1.2.3&ISO^PI\n"
                              "RCP|I\n"
                              "\n";
  const std::string logged = "INFO listening for incoming MLLP HL7 connections addr=" + address +
                             " useTLS=false requireClientCertificate=false";
  (void)WaitUntil([&] { return kelmar->Out().size() >= printed.size(); });
  (void)WaitUntil([&] { return kelmar->Err().find(logged) != std::string::npos; });
  // The results of both waits are ignored on purpose: if one runs out, these checks fail and show
  // the text that did arrive.
  EXPECT_EQ(kelmar->Out(), printed);
  EXPECT_THAT(kelmar->Err(), HasSubstr(logged));
  EXPECT_TRUE(kelmar->Running());
}

// The listener's own records (a connection opened and closed, one closed
// for a limit) reach standard error, as varnel's reach its log.
TEST(Kelmar, TheListenersRecordsReachStandardError) {
  std::string address;
  auto kelmar = StartKelmar({}, &address);
  std::string header = "MSH|^~\\&|";
  // Adds 300,000 separators, enough for the listener to close the connection with "message has too
  // many parts".
  for (int i = 0; i < 100000; ++i) header += "&&^";
  auto conn = PeerConn::Dial(address);
  conn->WriteMessage(header);
  // Asks for the three records in this order and allows whole other lines between them. The
  // leading line feed means the first of them follows an earlier line.
  const std::regex lines(
      "\n[0-9/]{10} [0-9:]{8} new connection\n(.*\n)*"
      "[0-9/]{10} [0-9:]{8} closing connection: message has too many parts[^\n]*\n(.*\n)*"
      "[0-9/]{10} [0-9:]{8} closing connection\n");
  EXPECT_TRUE(WaitUntil([&] { return std::regex_search(kelmar->Err(), lines); })) << kelmar->Err();
  EXPECT_TRUE(kelmar->Running());
}

TEST(Kelmar, AnswersQueriesFromTheIdentifierFileReadForEachQuery) {
  ScratchDir dir;
  std::string ids = dir.Dir() + "/ids.txt";
  std::string address;
  // The file does not exist yet at this point; kelmar must start without it and pick it up when a
  // query comes.
  auto kelmar = StartKelmar({"-patientIdentifiers", ids}, &address);
  struct Case {
    std::string name;
    std::optional<std::string> file;  // absent: no file
    // The authority decides the system looked up: "42^^^&1.2.3&ISO^PI" asks for urn:oid:1.2.3,42
    // and "7^^^&ab&UUID^PI" for urn:uuid:ab,7.
    std::string qpd3;
    std::optional<std::string> pid3;  // absent: no PID in the answer
  } cases[] = {
      {"ISO query lists the group in line order", "urn:oid:1.2.3,42 urn:uuid:ab,7\n", "42^^^&1.2.3&ISO^PI",
       "42^^^&1.2.3&ISO^PI~7^^^&ab&UUID^PI"},
      {"UUID query of the same group", "urn:oid:1.2.3,42 urn:uuid:ab,7\n", "7^^^&ab&UUID^PI",
       "42^^^&1.2.3&ISO^PI~7^^^&ab&UUID^PI"},
      {"empty type code is accepted", "urn:oid:1.2.3,42 urn:uuid:ab,7\n", "42^^^&1.2.3&ISO",
       "42^^^&1.2.3&ISO^PI~7^^^&ab&UUID^PI"},
      {"type code MR is not", "urn:oid:1.2.3,42 urn:uuid:ab,7\n", "42^^^&1.2.3&ISO^MR", std::nullopt},
      {"unknown value", "urn:oid:1.2.3,42 urn:uuid:ab,7\n", "43^^^&1.2.3&ISO^PI", std::nullopt},
      {"authority without universal id type", "urn:oid:1.2.3,42\n", "42^^^&1.2.3^PI", std::nullopt},
      {"the last line of a pair wins", "urn:oid:1,1\nurn:oid:1,1 urn:oid:2,2\n", "1^^^&1&ISO^PI",
       "1^^^&1&ISO^PI~2^^^&2&ISO^PI"},
      {"the file is read anew", "urn:oid:5,5 urn:oid:6,6\r\n", "5^^^&5&ISO^PI", "5^^^&5&ISO^PI~6^^^&6&ISO^PI"},
      {"a group from the old content is gone", "urn:oid:5,5\n", "6^^^&6&ISO^PI", std::nullopt},
      {"no file", std::nullopt, "5^^^&5&ISO^PI", std::nullopt},
  };
  int n = 0;
  // The order of the cases matters. One kelmar serves them all, and the case of the group that is
  // gone asks for a pair that the case before it had in the file.
  for (const auto& c : cases) {
    if (c.file) {
      dir.Write("ids.txt", *c.file);
    } else {
      std::filesystem::remove(ids);
    }
    // A new id for each case ties the reply to this query through MSA-2.
    std::string id = "Q" + std::to_string(++n);
    std::vector<std::string> reply = Exchange(address, {Query(id, c.qpd3)});
    std::vector<std::string> segs = Segments(reply.at(0));
    ASSERT_GE(segs.size(), 2u) << c.name;
    EXPECT_EQ(segs[1], "MSA|AA|" + id) << c.name;
    if (c.pid3) {
      ASSERT_EQ(segs.size(), 3u) << c.name;
      EXPECT_EQ(segs[2], "PID|||" + *c.pid3) << c.name;
    } else {
      // A query without a match is still acknowledged with AA; just the PID segment is absent.
      EXPECT_EQ(segs.size(), 2u) << c.name;
    }
  }
  // A message without QPD is not looked up.
  dir.Write("ids.txt", "urn:oid:1.2.3,4711\n");
  // The pair now in the file is the one in this message's PID-3, so a lookup by PID would add a
  // third segment.
  EXPECT_EQ(Segments(Exchange(address, {kADT}).at(0)).size(), 2u);
  EXPECT_TRUE(kelmar->Running());
}

// The address space a process may use, from /proc; 0 when unknown.
rlim_t AddressSpaceOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The figure is the size in use, given in kB. The number starts after the 7 characters of the
    // name, with blanks before it skipped and the unit after it ignored: "VmSize: 20000 kB" gives
    // 20,480,000.
    if (line.starts_with("VmSize:")) return static_cast<rlim_t>(std::stoull(line.substr(7))) * 1024;
  }
  return 0;
}

// With an address-space limit that leaves room for only a few more threads,
// a connection whose thread cannot start takes the place of an earlier one
// that gives way; kelmar keeps accepting and serving.
TEST(Kelmar, ConnectionsWithoutRoomForAThreadTakeThePlaceOfOthers) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer runtime needs an unlimited address space";
#endif
  std::string address;
  auto kelmar = StartKelmar({}, &address);
  const rlim_t used = AddressSpaceOf(kelmar->Pid());
  ASSERT_GT(used, 0u);
  rlimit saved{};
  // A null new limit makes this call read the present one, which is needed later to put it back.
  ASSERT_EQ(::prlimit(kelmar->Pid(), RLIMIT_AS, nullptr, &saved), 0) << std::strerror(errno);
  // A thread takes its stack (8 MiB) and often a heap arena of its own.
  const rlimit tight{used + (32u << 20), saved.rlim_max};
  // 32 << 20 is 33,554,432 bytes, room for at most four more stacks of 8 MiB, far fewer than the
  // 12 connections below. The hard limit stays, so the soft one can be raised again.
  ASSERT_EQ(::prlimit(kelmar->Pid(), RLIMIT_AS, &tight, nullptr), 0) << std::strerror(errno);
  // Holds the connections open, so that each keeps its claim on a thread while the next one dials.
  std::vector<std::unique_ptr<PeerConn>> conns;
  int answered = 0, refused = 0;
  for (int i = 0; i < 12; ++i) {
    conns.push_back(PeerConn::Dial(address));
    std::string id = "T" + std::to_string(i);
    try {
      conns.back()->WriteMessage(Query(id, id + "^^^&1.2&ISO^PI"));
      // The comparison adds 1 or 0, so a reply that names another message counts neither as
      // answered nor as refused.
      answered += FieldOf(conns.back()->ReadMessage(10s), "MSA", 2) == id;
    } catch (const Error&) {
      ++refused;
    }
  }
  // Shows that the limit really was reached. If every thread had found room, the count of answers
  // below would prove nothing about making room.
  EXPECT_NE(kelmar->Err().find("closed a connection to make room for a new one"), std::string::npos)
      << "the limit left room for every thread: " << kelmar->Err().substr(0, 2000);
  EXPECT_EQ(answered, 12);
  conns.clear();
  ASSERT_EQ(::prlimit(kelmar->Pid(), RLIMIT_AS, &saved, nullptr), 0) << std::strerror(errno);
  std::vector<std::string> reply;
  // Tries again until an exchange succeeds, since kelmar may still be winding down the closed
  // connections.
  EXPECT_TRUE(WaitUntil([&] {
    try {
      reply = Exchange(address, {kADT});
      return true;
    } catch (const Error&) {
      return false;
    }
  }));
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(FieldOf(reply[0], "MSA", 2), "MSG00001");
  EXPECT_TRUE(kelmar->Running()) << kelmar->Err();
  EXPECT_EQ(answered + refused, 12);
}

// Idle connections at the cap of 1,000 do not lock a new client out: the
// one idle longest gives way, with a line on standard error.
TEST(Kelmar, IdleConnectionsAtTheCapDoNotLockANewClientOut) {
  // The test's descriptors and kelmar's, which inherits the limit.
  ::varnel::testing::ScopedFileLimit files(2500);
  // Where the limit cannot be raised, the test is skipped, because it could not open enough
  // connections to reach the cap.
  if (!files.Raised()) GTEST_SKIP() << files.Why();
  std::string address;
  auto kelmar = StartKelmar({}, &address);
  std::vector<std::unique_ptr<PeerConn>> idle;
  for (int i = 0; i < 1001; ++i) idle.push_back(PeerConn::Dial(address));
  // The 1,001st already makes the first give way. kelmar takes them all in
  // before the newcomer, starting a thread for each, which under
  // ThreadSanitizer takes longer than the newcomer's wait for its answer.
  EXPECT_TRUE(WaitUntil(
      [&] {
        return kelmar->Err().find("closed the connection idle longest to make room for a new one") != std::string::npos;
      },
      120s))
      << kelmar->Err().substr(0, 2000);
  std::vector<std::string> reply = Exchange(address, {kADT});
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(FieldOf(reply[0], "MSA", 2), "MSG00001");
  char byte;
  // A read of 0 bytes is the end of the stream: the connection opened first, and so idle longest,
  // is the one kelmar closed.
  EXPECT_EQ(idle[0]->Read(&byte, 1, 20s), 0u);
  EXPECT_TRUE(kelmar->Running()) << kelmar->Err();
}

// Started with a soft open-file limit that leaves room for about 60
// connections, kelmar raises it to the hard limit, says so, and serves 150
// connections at once.
TEST(Kelmar, RaisesItsOpenFileLimitToTheHardOne) {
  // The test's own descriptors.
  ::varnel::testing::ScopedFileLimit own(1000);
  if (!own.Raised()) GTEST_SKIP() << own.Why();
  // The first number is the soft limit and the second the hard one, as the record below shows
  // them.
  const FileLimitSetting files{64, 4096};
  if (std::string why = CannotApply(files); !why.empty()) GTEST_SKIP() << why;
  std::string address;
  auto kelmar = StartKelmar({}, &address, "", files);
  EXPECT_TRUE(WaitUntil([&] {
    return kelmar->Err().find(" INFO open-file limit soft=4096 hard=4096 softAtStart=64\n") != std::string::npos;
  })) << kelmar->Err();

  std::vector<std::unique_ptr<PeerConn>> conns;
  // The first round opens the connections and the second uses them all again, which shows that
  // none was closed in favour of a later one.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 150; ++i) {
      SCOPED_TRACE(::testing::Message() << "round " << round << ", connection " << i);
      if (round == 0) conns.push_back(PeerConn::Dial(address));
      const std::string id = "N" + std::to_string(round) + "-" + std::to_string(i);
      conns[i]->WriteMessage(Query(id, id + "^^^&1.2&ISO^PI"));
      ASSERT_EQ(FieldOf(conns[i]->ReadMessage(20s), "MSA", 2), id) << kelmar->Err().substr(0, 2000);
    }
  }
  EXPECT_TRUE(kelmar->Running()) << kelmar->Err();
}

TEST(Kelmar, GroupThatCannotBeWrittenEndsTheProgramWithoutAnswer) {
  ScratchDir dir;
  // The query names the first pair, which is a valid one. The failure comes from the second member
  // of its group when the answer is written, so kelmar starts normally.
  std::string ids = dir.Write("ids.txt", "urn:oid:1.2,5 http://example.org/ids,9\n");
  std::string address;
  auto kelmar = StartKelmar({"-patientIdentifiers", ids}, &address);
  EXPECT_THROW(Exchange(address, {Query("Q1", "5^^^&1.2&ISO^PI")}), Error);
  // Waiting for the exit comes before reading standard error, so that the pattern's $ is tested
  // against the complete text.
  EXPECT_EQ(kelmar->Wait(), 1);
  std::string err = kelmar->Err();
  EXPECT_THAT(err, ::testing::ContainsRegex(
                       "\n[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} unable map PID system to HL7 "
                       "message. Only 'urn:oid:' or 'urn:uuid:' are supported, got: http://example.org/ids\n$"));
}

// Must match the text of -h exactly. The default of -requireClientCert is true, which is why the
// TLS cases below need a file of CA roots.
const char kUsage[] =
    "Usage of kelmar:\n"
    "  -address string\n"
    "    \taddress to listen on (default \":2020\")\n"
    "  -caRoots string\n"
    "    \tclient CA roots in x509 PEM format (default \"client.pem\")\n"
    "  -patientIdentifiers string\n"
    "    \tfile containing groups of patient identifiers. Each row must contain a group of 'system,value' pairs "
    "separated by spaces.\n"
    "  -privateKey string\n"
    "    \tprivate key in x509 PEM format (default \"server.key\")\n"
    "  -publicKey string\n"
    "    \tpublic key in x509 PEM format (default \"server.pem\")\n"
    "  -requireClientCert\n"
    "    \trequire client certificate (default true)\n"
    "  -tls\n"
    "    \tuse TLS\n";

TEST(Kelmar, CommandLineAndStartUpFailures) {
  // Serves as the working folder of each run, so the default names server.pem, server.key and
  // client.pem are not found there.
  ScratchDir empty;
  const Certificates& certs = Certs();
  // Stays open until the end of the test, which keeps its port occupied for the case of the
  // address in use.
  hl7::mllp::ListenSocket taken("127.0.0.1:0");
  const std::string stamp = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    // Applies when status is not 0; with status 0 standard error must be exactly the usage.
    std::string err_regex;
  } cases[] = {
      {"help", {"-h"}, 0, ""},
      {"unknown flag", {"-nope"}, 2, "^flag provided but not defined: -nope\nUsage of kelmar:\n"},
      {"TLS with the default key pair missing", {"-tls"}, 1, stamp + ".*server\\.pem.*\n$"},
      {"CA file missing",
       {"-tls", "-publicKey", certs.server_cert, "-privateKey", certs.server_key, "-caRoots", empty.Dir() + "/x.pem"},
       1,
       stamp + ".*x\\.pem.*\n$"},
      {"key not matching the certificate",
       {"-tls", "-publicKey", certs.server_cert, "-privateKey", certs.client_key},
       1,
       stamp + ".*\n$"},
      {"address in use", {"-address", taken.Address()}, 1, stamp + ".*\n$"},
      // Taken modulo 65536 it would listen on port 0, some free port.
      {"port past 65535",
       {"-address", "127.0.0.1:65536"},
       1,
       stamp + ".*address 127\\.0\\.0\\.1:65536: invalid port \"65536\": it must be a number from 0 to 65535 or a "
               "service name\n$"},
      {"CA file without a certificate while client certificates are required",
       {"-tls", "-publicKey", certs.server_cert, "-privateKey", certs.server_key, "-caRoots",
        empty.Write("empty.pem", "not a certificate\n")},
       1,
       stamp + "mllp: CA roots file .*empty\\.pem holds no certificate.*\n$"},
  };
  for (const auto& c : cases) {
    ProcessResult r = RunProgram(KELMAR_PATH, c.args, empty.Dir());
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    // Nothing may appear on standard output in any case, not even the line "listening on".
    EXPECT_EQ(r.out, "") << c.name;
    if (c.status == 0) {
      EXPECT_EQ(r.err, kUsage);
    } else {
      EXPECT_THAT(r.err, ::testing::ContainsRegex(c.err_regex)) << c.name;
    }
  }
}

// python-hl7's mllp_send prints each raw reply frame on a line of its own.
std::vector<std::string> RepliesOf(const std::string& out) {
  // Cuts the text between the bytes \x0b and \x1c out of each frame and passes over what lies
  // between frames. A frame without its end byte is left out, so the caller's count of replies
  // comes up short.
  std::vector<std::string> replies;
  size_t start = 0;
  while ((start = out.find('\x0b', start)) != std::string::npos) {
    size_t end = out.find('\x1c', start);
    if (end == std::string::npos) break;
    replies.push_back(out.substr(start + 1, end - start - 1));
    start = end;
  }
  return replies;
}

TEST(Kelmar, AcknowledgesEveryMessageOfPythonHL7MllpSend) {
  ASSERT_TRUE(std::filesystem::exists(kMllpSend)) << "python3-hl7 is not installed";
  ScratchDir dir;
  std::string address;
  auto kelmar = StartKelmar({}, &address);
  std::string port = address.substr(address.rfind(':') + 1);
  auto lf = [](std::string m) {
    for (char& ch : m) {
      if (ch == '\r') ch = '\n';
    }
    return m;
  };
  struct Case {
    std::string name;
    std::vector<std::string> ids;
    // True for plain text with line feeds, which the script must split itself and which needs
    // --loose; false for a file that already holds MLLP frames.
    bool loose;
  } cases[] = {
      {"one message", {"PY1"}, true},
      {"several messages over one connection", {"PY2", "PY3", "PY4"}, true},
      {"framed messages", {"PY5", "PY6"}, false},
  };
  for (const auto& c : cases) {
    std::string file;
    for (const auto& id : c.ids) {
      std::string m = Query(id, id + "^^^&1.2&ISO^PI");
      // Loose messages follow one another with a single line feed and no empty line between them.
      file += c.loose ? lf(m) + "\n" : Frame(m);
    }
    std::vector<std::string> args{kMllpSend, "-p", port, "-f", dir.Write("send.hl7", file)};
    if (c.loose) args.push_back("--loose");
    args.push_back("127.0.0.1");
    ProcessResult r = RunProgram(kPython, args);
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
    std::vector<std::string> replies = RepliesOf(r.out);
    // An assertion, because the loop below uses the index of a reply to look up the id it must
    // name.
    ASSERT_EQ(replies.size(), c.ids.size()) << c.name << ": " << r.out;
    for (size_t i = 0; i < replies.size(); ++i) {
      EXPECT_EQ(FieldOf(replies[i], "MSA", 1), "AA") << c.name;
      EXPECT_EQ(FieldOf(replies[i], "MSA", 2), c.ids[i]) << c.name;
    }
  }
  // The same kelmar has served all runs of the script by now and must still be up.
  EXPECT_TRUE(kelmar->Running());
}

}  // namespace
}  // namespace varnel::cmd::kelmar
