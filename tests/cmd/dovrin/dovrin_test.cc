/*
 * Runs dovrin, which sends the HL7 messages found in files to an MLLP server, and checks its exit
 * status, its output, its error text and often the bytes on the wire. Messages are built with
 * carriage returns, and small converters turn them into file contents and into the text expected
 * in print. Most tests start the built program with RunProgram; where a time limit must run out,
 * Main is called in this process with short Settings, an output file and a capture of standard
 * error. The servers range from recording and scripted peers to a real kelmar and a Python
 * program.
 */
#include "cmd/dovrin/dovrin.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/tools.h"
#include "hl7/mllp/conn.h"
#include "testing/log_capture.h"
#include "testing/wait.h"
#include "util/logging/slog.h"
#include "util/quote.h"
#include "util/version.h"

namespace varnel::cmd::dovrin {
namespace {

using namespace testing;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;

// Goes in front of other patterns. The ^ ties the date and time to the very start of standard
// error, so text printed before them fails the match.
const std::string kStamp = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// The id lands in MSH-10, which an acknowledgement repeats in MSA-2, so a reply can be matched to
// its message. There is no final carriage return: callers add the line end their case needs.
std::string Message(const std::string& id) {
  return "MSH|^~\\&|DOVRIN|FAC|PEER|PFAC|20240301101500||ADT^A08^ADT_A01|" + id +
         "|P|2.5\rPID|1||4711^^^&1.2.3&ISO^PI||Muster^Hans";
}

// Swaps bytes one for one. It serves both to write input files and to build the text expected on
// standard output.
std::string LF(std::string text) {
  for (char& c : text) {
    if (c == '\r') c = '\n';
  }
  return text;
}

std::string CRLF(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\r' ? std::string("\r\n") : std::string(1, c);
  return out;
}

// Normalizing leaves carriage returns as the sole line end; splitting then cuts at pairs of them
// from the left. "a\n\n\nb" becomes "a\r\r\rb" and leaves "\rb" after the cut, while a fourth line
// end completes a second pair and gives an empty part between. A single line end at the close
// stays in its part.
TEST(SplitMessages, LineEndsAndSeparators) {
  struct Case {
    std::string file;
    std::vector<std::string> parts;
  } cases[] = {
      {"a\r\nb\nc\rd", {"a\rb\rc\rd"}},
      {"a\n\nb\n", {"a", "b\r"}},
      {"a\r\n\r\nb", {"a", "b"}},
      {"a\n\r\nb", {"a", "b"}},
      {"a\n\n\nb", {"a", "\rb"}},
      {"a\n\n\n\nb", {"a", "", "b"}},
      {"a\n\n", {"a", ""}},
      {"\n\r", {"", ""}},
      {"", {""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitMessages(NormalizeLineEnds(c.file)), c.parts) << util::Quote(c.file);
  }
  // A line feed followed by a carriage return counts as two line ends, while the reverse order is
  // one. Hence "\n\r" splits into two empty parts.
  EXPECT_EQ(NormalizeLineEnds("\n\r"), "\r\r");
}

// Looks at each run from both sides, the printed text and the bytes the peer received. Messages
// sent before a bad part must show up in both although the run fails.
TEST(Dovrin, SplitsFilesAndSendsEachMessageAsWritten) {
  // MSH-18 declares 8859/1 and the name holds the single bytes \xfc and \xf6. Print must show them
  // as \xc3\xbc and \xc3\xb6 while the wire carries them unchanged, so this message needs an
  // expectation of its own for each.
  const std::string latin1 =
      "MSH|^~\\&|DOVRIN|FAC|PEER|PFAC|20240301101500||ADT^A08^ADT_A01|L1|P|2.5||||||8859/1\r"
      "PID|1||1||M\xfcller^J\xf6rg";
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::vector<std::string> sent;     // each message as it must arrive (before the added carriage return)
    std::vector<std::string> printed;  // empty: the sent text with line feeds
    int status;
    // Looked for when status is not 0. An empty text is found in any output, so such a case checks
    // the time stamp alone.
    std::string err;
  } cases[] = {
      {"two messages separated by an empty line",
       {Message("A") + "\r\r" + Message("B") + "\r"},
       {Message("A"), Message("B")},
       {},
       0,
       ""},
      {"line feeds", {LF(Message("A")) + "\n"}, {Message("A")}, {}, 0, ""},
      {"carriage return and line feed", {CRLF(Message("A")) + "\r\n"}, {Message("A")}, {}, 0, ""},
      {"no final line end", {Message("A")}, {Message("A")}, {}, 0, ""},
      {"files in the order given",
       {LF(Message("A")) + "\n", Message("B") + "\r\r" + Message("C")},
       {Message("A"), Message("B"), Message("C")},
       {},
       0,
       ""},
      {"a final empty line stops after the messages were sent",
       {LF(Message("A")) + "\n\n"},
       {Message("A")},
       {},
       1,
       "message must be at least eight bytes long; instead was 0"},
      {"a part that does not parse stops the files that follow",
       {Message("A") + "\r\rPID|1||2\r", Message("B")},
       {Message("A")},
       {},
       1,
       ""},
      {"ISO 8859-1 printed decoded, sent as read",
       {latin1 + "\n"},
       {latin1},
       {"MSH|^~\\&|DOVRIN|FAC|PEER|PFAC|20240301101500||ADT^A08^ADT_A01|L1|P|2.5||||||8859/1\n"
        "PID|1||1||M\xc3\xbcller^J\xc3\xb6rg"},
       0,
       ""},
  };
  for (const auto& c : cases) {
    // New for each case, so that file names can repeat and the peer's first stream holds the bytes
    // of this case alone.
    ScratchDir dir;
    RecordingPeer peer;
    std::vector<std::string> args{"-address", peer.Address()};
    for (size_t i = 0; i < c.files.size(); ++i) args.push_back(dir.Write("m" + std::to_string(i) + ".hl7", c.files[i]));
    ProcessResult r = RunProgram(DOVRIN_PATH, args);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;

    std::string out, wire;
    // Builds both expectations in step. For message A the output is its text, an empty line, the
    // acknowledgement naming A and one more line feed; the wire gets A plus one carriage return,
    // in a frame.
    for (size_t i = 0; i < c.sent.size(); ++i) {
      std::string printed = i < c.printed.size() ? c.printed[i] : LF(c.sent[i]);
      out += printed + "\n\n" + LF(PeerAck(FieldOf(c.sent[i], "MSH", 10))) + "\n";
      wire += Frame(c.sent[i] + "\r");
    }
    EXPECT_EQ(r.out, out) << c.name;
    // All files of a run share one connection. Being an assertion, it also stops the test before
    // Streams()[0] is read when there was no connection.
    ASSERT_EQ(peer.Connections(), 1) << c.name;
    EXPECT_EQ(peer.Streams()[0], wire) << c.name;
    if (c.status == 0) {
      EXPECT_EQ(r.err, "") << c.name;
    } else {
      EXPECT_THAT(r.err, ContainsRegex(kStamp)) << c.name;
      EXPECT_THAT(r.err, HasSubstr(c.err)) << c.name;
    }
  }
}

// Compared as a whole with the text -h prints, so a change to a flag, a default or a help line
// must be repeated here.
const char kUsage[] =
    "Usage of dovrin:\n"
    "  -address string\n"
    "    \twhere to send HL7 messages (default \"localhost:2021\")\n"
    "  -caRoots string\n"
    "    \tcertificate roots to trust in X509 PEM format (default \"server.pem\")\n"
    "  -clientCert string\n"
    "    \tclient certificate in X509 PEM format (default \"client.pem\")\n"
    "  -clientKey string\n"
    "    \tclient key in X509 PEM format (default \"client.key\")\n"
    "  -tls\n"
    "    \tuse TLS\n"
    "  -tlsAllowInsecure\n"
    "    \tallow insecure TLS connections\n"
    "  -version\n"
    "    \tprint version and exit\n";

// Help and version end with status 0, an unknown flag with 2 and the other failures with 1. Help
// goes to standard error, the version to standard output.
TEST(Dovrin, CommandLineAndFailuresBeforeSending) {
  ScratchDir dir;
  std::string closed;
  {
    // Port 0 lets the system choose a free port. The socket is destroyed at the end of the block,
    // which leaves an address where a dial is refused.
    hl7::mllp::ListenSocket socket("127.0.0.1:0");
    closed = socket.Address();
  }
  RecordingPeer peer;
  std::string message = dir.Write("m.hl7", Message("A"));
  // No such file is written. It stands in turn for the CA file, the client key and the message
  // file, and the patterns look for its name in the error.
  std::string missing = dir.Dir() + "/none.hl7";
  const Certificates& certs = Certs();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err_regex;  // "usage": exactly the usage
  } cases[] = {
      {"version", {"-version"}, 0, fmt::format("dovrin {}\n", kVersion), ""},
      {"version with other flags and files",
       {"-tls", "-address", closed, "-version=true", message},
       0,
       fmt::format("dovrin {}\n", kVersion),
       ""},
      {"help", {"-h"}, 0, "", "usage"},
      {"unknown flag", {"-port", "1"}, 2, "", "^flag provided but not defined: -port\nUsage of dovrin:\n"},
      {"dial refused",
       {"-address", closed, message},
       1,
       "",
       kStamp + "MLLP connection to " + closed + " failed: .+\n$"},
      {"TLS dial refused",
       {"-tls", "-caRoots", certs.ca, "-clientCert=", "-address", closed, message},
       1,
       "",
       kStamp + "mTLS MLLP connection to " + closed + " failed: .+\n$"},
      {"CA file missing",
       {"-tls", "-caRoots", missing, "-clientCert=", "-address", peer.Address(), message},
       1,
       "",
       kStamp + ".*none\\.hl7"},
      {"client certificate missing under its default name",
       {"-tls", "-caRoots", certs.ca, "-address", peer.Address(), message},
       1,
       "",
       kStamp + ".*client\\.pem"},
      {"client key missing",
       {"-tls", "-caRoots", certs.ca, "-clientCert", certs.client_cert, "-clientKey", missing, "-address",
        peer.Address(), message},
       1,
       "",
       kStamp + ".*none\\.hl7"},
      {"message file missing", {"-address", peer.Address(), missing}, 1, "", kStamp + "open .*none\\.hl7: .+\n$"},
      // Taken modulo 65536 it would dial port 45385.
      {"port past 65535",
       {"-address", "127.0.0.1:110921", message},
       1,
       "",
       kStamp + "MLLP connection to 127\\.0\\.0\\.1:110921 failed: address 127\\.0\\.0\\.1:110921: invalid port "
                "\"110921\": it must be a number from 0 to 65535 or a service name\n$"},
  };
  for (const auto& c : cases) {
    ProcessResult r = RunProgram(DOVRIN_PATH, c.args);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
    if (c.err_regex == "usage") {
      EXPECT_EQ(r.err, kUsage) << c.name;
    } else if (c.err_regex.empty()) {
      EXPECT_EQ(r.err, "") << c.name;
    } else {
      EXPECT_THAT(r.err, ContainsRegex(c.err_regex)) << c.name;
    }
  }
  // Nothing reached the peer: the failures came before any message.
  for (const auto& s : peer.Streams()) EXPECT_EQ(s, "");
}

// Calls Main directly because the reply limit is shortened through Settings, which the command
// line has no flag for.
TEST(Dovrin, SilentPeerStopsTheProgramWithTheReplyTimeout) {
  ScratchDir dir;
  RecordingPeer silent(false);
  // Two messages in one file: the missing reply to A must keep B from being printed or sent, which
  // the last two checks confirm.
  std::string file = dir.Write("m.hl7", LF(Message("A")) + "\n\n" + LF(Message("B")) + "\n");
  std::string out_path = dir.Dir() + "/out.txt";
  std::FILE* out = std::fopen(out_path.c_str(), "w");
  ASSERT_NE(out, nullptr);
  Settings settings;
  settings.reply_timeout = std::chrono::milliseconds(200);
  std::string err;
  int status;
  {
    // Captures for the length of this block, so the text has to be fetched before the closing
    // brace.
    StandardErrorCapture capture;
    status = Main({"-address", silent.Address(), file}, out, settings);
    err = capture.Text();
  }
  // Closing flushes what is still buffered; reading the file before this could miss the end of the
  // output.
  std::fclose(out);

  EXPECT_EQ(status, 1);
  EXPECT_THAT(err, ContainsRegex(kStamp + "mllp/channel: timeout waiting for HL7 message reply\n$"));
  EXPECT_EQ(ReadFile(out_path).value_or("<missing>"), LF(Message("A")) + "\n\n");
  EXPECT_EQ(silent.Streams().at(0), Frame(Message("A") + "\r"));
}

struct MainRun {
  int status;
  std::string out, err;
};

// The output file lies in a scratch folder owned by this call, so its text is copied into the
// result after closing and before the folder goes away.
MainRun RunMain(const std::vector<std::string>& args, const Settings& settings) {
  ScratchDir dir;
  std::string out_path = dir.Dir() + "/out.txt";
  std::FILE* out = std::fopen(out_path.c_str(), "w");
  MainRun r;
  {
    StandardErrorCapture capture;
    r.status = Main(args, out, settings);
    r.err = capture.Text();
  }
  std::fclose(out);
  r.out = ReadFile(out_path).value_or("<missing>");
  return r;
}

// Servers that hang dovrin: one that never reads, one that never finishes
// the TLS handshake, one whose replies name another message. Each ends the
// program with a clear error once its (here short) limit has passed.
TEST(Dovrin, HostileServersEndTheProgramWithClearErrors) {
  ScratchDir dir;
  // Declared before the peer whose handlers read it by reference, so it is destroyed after that
  // peer.
  std::atomic<bool> stop{false};
  // Accepts and never reads nor answers.
  ScriptedPeer mute([&](PeerConn&, int) { (void)WaitUntil([&] { return stop.load(); }); });
  // Reads and answers each message with the acknowledgement of another one.
  ScriptedPeer other([](PeerConn& conn, int) {
    // The loop has no exit of its own; an exception from the read or the write is what leaves it.
    for (;;) {
      conn.ReadMessage();
      conn.WriteMessage("MSH|^~\\&|P|F|D|F|20240101||ACK^A08|X1|P|2.5\rMSA|AA|SOMETHING-ELSE");
    }
  });
  // A document far larger than the socket buffers, so that its send stalls.
  std::string big = Message("BIG") + "\rOBX|1|ED|PDF||" + std::string(24 << 20, 'A');
  // The last field alone is 24 << 20 = 25,165,824 bytes.
  std::string big_file = dir.Write("big.hl7", big);
  std::string small_file = dir.Write("m.hl7", LF(Message("A")) + "\n");

  Settings settings;
  // All three limits are equal, so it is the error text, not the time taken, that shows which of
  // them ended a run.
  settings.reply_timeout = std::chrono::milliseconds(200);
  settings.dial_timeout = std::chrono::milliseconds(200);
  settings.send_progress_timeout = std::chrono::milliseconds(200);

  MainRun stalled = RunMain({"-address", mute.Address(), big_file}, settings);
  EXPECT_EQ(stalled.status, 1);
  EXPECT_THAT(stalled.err, ContainsRegex(kStamp + "write: the peer accepted no data for 200ms\n$"));

  // The TCP connection succeeds, but the peer sends nothing back, so the dial limit has to cover
  // the TLS handshake too. The small file is enough, as no message gets that far.
  MainRun handshake =
      RunMain({"-address", mute.Address(), "-tls", "-tlsAllowInsecure", "-caRoots", "", "-clientCert", "", small_file},
              settings);
  EXPECT_EQ(handshake.status, 1);
  EXPECT_THAT(handshake.err, ContainsRegex(kStamp + "mTLS MLLP connection to " + mute.Address() +
                                           " failed: tls handshake with " + mute.Address() + ": i/o timeout\n$"));

  MainRun mismatch = RunMain({"-address", other.Address(), small_file}, settings);
  EXPECT_EQ(mismatch.status, 1);
  EXPECT_THAT(mismatch.err, HasSubstr("mllp/channel: timeout waiting for HL7 message reply: the replies named message "
                                      "\"SOMETHING-ELSE\", not the sent message \"A\""));
  // The message was printed, its wrong reply was not.
  EXPECT_EQ(mismatch.out, LF(Message("A")) + "\n\n");
  // Lets the waiting handlers of the mute peer return before the peers are destroyed at the end of
  // the test.
  stop = true;
}

// Test files in kelmar's working folder under its default names.
std::unique_ptr<ScratchDir> KelmarFolder(const std::string& server_cert, const std::string& server_key) {
  // The caller owns the folder and must keep it for as long as the kelmar started in it runs.
  auto dir = std::make_unique<ScratchDir>();
  const Certificates& certs = Certs();
  std::filesystem::copy_file(server_cert, dir->Dir() + "/server.pem");
  std::filesystem::copy_file(server_key, dir->Dir() + "/server.key");
  // The CA certificate goes under the name client.pem because that is kelmar's default for
  // -caRoots, the roots it checks client certificates against.
  std::filesystem::copy_file(certs.ca, dir->Dir() + "/client.pem");
  return dir;
}

TEST(Dovrin, SendsToKelmarOverTCPAndTLS) {
  const Certificates& certs = Certs();
  ScratchDir files;
  std::string message = files.Write("m.hl7", LF(Message("T1")) + "\n\n" + LF(Message("T2")) + "\n");
  const std::vector<std::string> trusted{"-caRoots", certs.ca};
  const std::vector<std::string> client{"-clientCert", certs.client_cert, "-clientKey", certs.client_key};
  // An empty value switches the client certificate off. Leaving the flag out would make dovrin
  // look for client.pem and fail for that reason instead.
  const std::vector<std::string> no_client{"-clientCert="};
  struct Case {
    std::string name;
    bool host_only_cert;  // the server certificate names only "localhost"
    std::vector<std::string> kelmar;
    std::string host;
    std::vector<std::vector<std::string>> dovrin;
    bool ok;
    // Empty where kelmar turns the client away: those cases check the stamp and the status, not
    // the wording.
    std::string err;
  } cases[] = {
      {"plain TCP", false, {}, "127.0.0.1", {}, true, ""},
      {"client certificate of the CA", false, {"-tls"}, "127.0.0.1", {{"-tls"}, trusted, client}, true, ""},
      {"host name checked against the certificate", true, {"-tls"}, "localhost", {{"-tls"}, trusted, client}, true, ""},
      {"no client certificate", false, {"-tls"}, "127.0.0.1", {{"-tls"}, trusted, no_client}, false, ""},
      {"client certificate of another CA",
       false,
       {"-tls"},
       "127.0.0.1",
       {{"-tls", "-clientCert", certs.stranger_cert, "-clientKey", certs.stranger_key}, trusted},
       false,
       ""},
      {"client certificate not required",
       false,
       {"-tls", "-requireClientCert=false"},
       "127.0.0.1",
       {{"-tls"}, trusted, no_client},
       true,
       ""},
      {"server certificate for another name",
       true,
       {"-tls"},
       "127.0.0.1",
       {{"-tls"}, trusted, client},
       false,
       "mTLS MLLP connection to 127.0.0.1:"},
      {"server certificate for another name, insecure allowed",
       true,
       {"-tls"},
       "127.0.0.1",
       {{"-tls", "-tlsAllowInsecure"}, trusted, client},
       true,
       ""},
      {"server not signed by the trusted roots",
       false,
       {"-tls"},
       "127.0.0.1",
       {{"-tls", "-caRoots", certs.stranger_cert}, client},
       false,
       "mTLS MLLP connection to 127.0.0.1:"},
      {"system roots",
       false,
       {"-tls"},
       "127.0.0.1",
       {{"-tls", "-caRoots="}, client},
       false,
       "mTLS MLLP connection to 127.0.0.1:"},
  };
  for (const auto& c : cases) {
    auto dir = c.host_only_cert ? KelmarFolder(certs.host_only_cert, certs.host_only_key)
                                : KelmarFolder(certs.server_cert, certs.server_key);
    std::string address;
    auto kelmar = StartKelmar(c.kelmar, &address, dir->Dir());
    std::string port = address.substr(address.rfind(':') + 1);
    std::vector<std::string> args{"-address", c.host + ":" + port};
    for (const auto& a : c.dovrin) args.insert(args.end(), a.begin(), a.end());
    args.push_back(message);
    ProcessResult r = RunProgram(DOVRIN_PATH, args);
    if (c.ok) {
      EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
      std::vector<std::string> msa;
      for (std::string id : {"T1", "T2"}) {
        EXPECT_THAT(r.out, HasSubstr("\nMSA|AA|" + std::string(id) + "\n")) << c.name;
        // The message was sent without MSH-18; kelmar prints it with UNICODE UTF-8 there. Its
        // output comes through a pipe at its own pace, hence the wait.
        const std::string printed = "|" + std::string(id) + "|P|2.5||||||UNICODE UTF-8\n";
        EXPECT_TRUE(WaitUntil([&] { return kelmar->Out().find(printed) != std::string::npos; }))
            << c.name << ": " << kelmar->Out();
      }
    } else {
      EXPECT_EQ(r.status, 1) << c.name;
      EXPECT_THAT(r.err, ContainsRegex(kStamp)) << c.name;
      EXPECT_THAT(r.err, HasSubstr(c.err)) << c.name;
      EXPECT_THAT(r.out, ::testing::Not(HasSubstr("MSA|AA"))) << c.name;
    }
    // A failed handshake ends only that connection.
    EXPECT_TRUE(kelmar->Running()) << c.name;
  }
}

TEST(Dovrin, SampleMessagesAreAcknowledgedByKelmar) {
  std::string address;
  auto kelmar = StartKelmar({}, &address);
  const std::string samples = VARNEL_SOURCE_DIR "/samples/";
  ProcessResult r = RunProgram(DOVRIN_PATH, {"-address", address, samples + "adt_a08.hl7", samples + "siu_s12.hl7"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Two files give three acknowledgements, so this also covers a sample file with more than one
  // message.
  for (const char* id : {"ADT000123", "SIU000045", "SIU000046"}) {
    EXPECT_THAT(r.out, HasSubstr("\nMSA|AA|" + std::string(id) + "\n"));
  }
  // The ISO 8859-1 sample reaches kelmar decoded.
  const std::string decoded =
      "|Hauptstra\xc3\x9f"
      "e 5^^K\xc3\xb6ln^^50667^DE|";
  // The literal above is cut in two after \x9f because the "e" that follows is a hex digit and
  // would become part of the escape.
  EXPECT_TRUE(WaitUntil([&] { return kelmar->Out().find(decoded) != std::string::npos; })) << kelmar->Out();
}

TEST(Dovrin, GetsTheAcknowledgementsOfAPythonHL7Server) {
  ASSERT_TRUE(std::filesystem::exists(kPython));
  Process server(kPython, {VARNEL_SOURCE_DIR "/tests/cmd/dovrin/hl7_server.py"});
  std::string port = server.WaitForLine("port ");
  ScratchDir dir;
  std::string file = dir.Write("m.hl7", LF(Message("P1")) + "\n\n" + LF(Message("P2")) + "\n\n" + LF(Message("P3")));
  ProcessResult r = RunProgram(DOVRIN_PATH, {"-address", "127.0.0.1:" + port, file});
  ASSERT_EQ(r.status, 0) << r.err;

  // Each message is followed by its reply: the message, an empty line, the reply.
  std::vector<std::string> ids{"P1", "P2", "P3"};
  size_t at = 0;
  for (const auto& id : ids) {
    std::string printed = LF(Message(id)) + "\n\n";
    size_t found = r.out.find(printed, at);
    // The message must start exactly where the previous reply ended; finding it further on would
    // mean stray text between them.
    ASSERT_EQ(found, at) << r.out;
    at = found + printed.size();
    // Searching from at + 1 skips the reply's own header and finds the next printed message. After
    // the last reply there is none, and the rest of the output is taken.
    size_t end = r.out.find("MSH|", at + 1);
    std::string reply = r.out.substr(at, end == std::string::npos ? end : end - at);
    EXPECT_EQ(FieldOf(reply, "MSA", 1), "AA") << reply;
    EXPECT_EQ(FieldOf(reply, "MSA", 2), id) << reply;
    EXPECT_EQ(FieldOf(reply, "MSH", 9), "ACK^A08^ACK") << reply;
    at += reply.size();
  }
  // The server's output may lag behind dovrin's exit, so its last line is awaited before the whole
  // text is compared.
  server.WaitForLine("received P3");
  EXPECT_EQ(server.Out(), "port " + port + "\nreceived P1\nreceived P2\nreceived P3\n");
}

}  // namespace
}  // namespace varnel::cmd::dovrin
