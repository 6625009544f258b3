// TLS on both sides: the listener's client-certificate switch, the sender's
// verification of the server, deadlines of the handshake, and a check of
// the listener against the openssl command.
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "hl7/mllp/listener/listener.h"
#include "hl7/mllp/sender/sender.h"
#include "hl7/mllp/testutil.h"
#include "hl7/mllp/tls_config.h"
#include "hl7/parser/parser.h"
#include "testing/scratch.h"

namespace varnel::hl7::mllp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ErrorText;

const char* kRequest = "MSH|^~\\&|SND|SFAC|RCV|RFAC|20240101120000||ADT^A08|M1|P|2.5\rPID|1||123";

// A listener that acknowledges with MSA|AA|<MSH-10>.
class TLSListener {
 public:
  explicit TLSListener(std::shared_ptr<const TLSSettings> tls, listener::Options options = {},
                       util::logging::Logger* logger = nullptr) {
    listener_ = listener::New(
        "127.0.0.1:0", logger,
        std::make_shared<listener::MessageHandlerFunc>([](const util::Context&, listener::MessageWriter& w, Message m) {
          w.WriteMessage(parser::ParseMessage("MSH|^~\\&|RCV|RFAC|SND|SFAC|20240101120001||ACK|A1|P|2.5\rMSA|AA|" +
                                              m.MessageID()));
        }),
        std::move(options));
    address_ = listener_->Listen(group_.Ctx(), group_, std::move(tls));
  }
  ~TLSListener() {
    run_.request_stop();
    listener_->Wait();
    group_.Wait();
  }
  const std::string& Address() const { return address_; }
  void Stop() { run_.request_stop(); }

 private:
  std::stop_source run_;
  util::TaskGroup group_{util::Context(run_.get_token())};
  std::unique_ptr<listener::Listener> listener_;
  std::string address_;
};

std::shared_ptr<const TLSSettings> ServerSettings(bool require, const std::string& cert, const std::string& key) {
  MLLPTLSConfig c;
  c.cert_file = cert;
  c.key_file = key;
  c.ca_roots_file = testing::Certs().ca;
  c.require_client_certificate = require;
  return ParseTLSConfig(c, TLSRole::Listener);
}

MLLPTLSConfig SenderTable(bool client_cert, std::string ca = testing::Certs().ca) {
  MLLPTLSConfig c;
  c.ca_roots_file = std::move(ca);
  if (client_cert) {
    c.cert_file = testing::Certs().client_cert;
    c.key_file = testing::Certs().client_key;
  }
  return c;
}

sender::Options Fast() {
  sender::Options o;
  o.reply_timeout = 1s;
  o.dial_timeout = 2s;
  o.retry_pause = 1ms;
  return o;
}

std::string Send(const std::string& address, const MLLPTLSConfig& table) {
  auto s = sender::MakeOutgoingHL7Connection(address, writer::DefaultEncoder, ParseTLSConfig(table, TLSRole::Sender),
                                             Fast());
  return s->SendMessage({}, parser::ParseMessage(kRequest)).GetString("MSA", 2, 1, 1, 1);
}

TEST(ListenerTLS, ClientCertificateSwitch) {
  const struct {
    std::optional<bool> require;
    bool client_cert;
    bool answered;
  } cases[] = {
      {std::nullopt, false, true},
      {false, false, true},
      {true, false, false},
      {true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "require=" << c.require.value_or(false) << " cert=" << c.client_cert);
    MLLPTLSConfig table;
    table.cert_file = testing::Certs().server_cert;
    table.key_file = testing::Certs().server_key;
    table.ca_roots_file = testing::Certs().ca;
    table.require_client_certificate = c.require;
    TLSListener l(ParseTLSConfig(table, TLSRole::Listener));
    if (c.answered) {
      EXPECT_EQ(Send(l.Address(), SenderTable(c.client_cert)), "M1");
    } else {
      EXPECT_NE(
          ErrorText([&] { Send(l.Address(), SenderTable(c.client_cert)); }).find("failed to send message after 3"),
          std::string::npos);
    }
  }
}

// Failed handshakes are logged with the peer and the reason, at most once
// per reason in ten seconds with how often they happened: a hospital's
// certificate problem is seen, and a peer that fails at will cannot flood
// the log.
TEST(ListenerTLS, FailedHandshakesAreLoggedOncePerReasonAndInterval) {
  testing::LogCapture logs;
  testing::RecordingLogger connections;
  util::ManualClock clock;
  listener::Options options;
  options.clock = &clock;
  TLSListener l(ServerSettings(true, testing::Certs().server_cert, testing::Certs().server_key), options, &connections);
  // Each failed handshake's connection is closed after its failure counted.
  auto closed = [&] {
    const auto lines = connections.Lines();
    return std::count(lines.begin(), lines.end(), "INFO closing connection");
  };
  auto failures = [&] {
    std::vector<util::logging::Record> out;
    for (const auto& r : logs.Records()) {
      if (r.message == "TLS handshake failed") out.push_back(r);
    }
    return out;
  };
  // Three attempts of the sender, without a client certificate.
  EXPECT_THROW(Send(l.Address(), SenderTable(false)), Error);
  ASSERT_TRUE(testing::WaitUntil([&] { return closed() == 3; }));
  ASSERT_EQ(failures().size(), 1u);
  auto first = failures()[0];
  EXPECT_TRUE(testing::AttrText(first, "peer").starts_with("127.0.0.1:"));
  EXPECT_NE(testing::AttrText(first, "reason").find("certificate"), std::string::npos)
      << testing::AttrText(first, "reason");
  EXPECT_EQ(testing::AttrText(first, "count"), "1");
  clock.Advance(10s);
  EXPECT_THROW(Send(l.Address(), SenderTable(false)), Error);
  ASSERT_TRUE(testing::WaitUntil([&] { return closed() == 6; }));
  ASSERT_EQ(failures().size(), 2u);
  EXPECT_EQ(testing::AttrText(failures()[1], "count"), "3");
}

// A client that opens a connection and never finishes the handshake is
// closed when the handshake limit passes.
TEST(ListenerTLS, UnfinishedHandshakeIsClosed) {
  listener::Options options;
  options.handshake_timeout = 100ms;
  TLSListener l(ServerSettings(false, testing::Certs().server_cert, testing::Certs().server_key), options);
  auto idle = testing::PeerConn::Dial(l.Address());
  char buf[64];
  size_t n = 1;
  try {
    n = idle->Read(buf, sizeof buf, 10s);
  } catch (const Error& e) {
    n = e.Text().find("reset") != std::string::npos ? 0 : 1;
  }
  EXPECT_EQ(n, 0u);
  // The listener goes on: a real client is answered.
  EXPECT_EQ(Send(l.Address(), SenderTable(false)), "M1");
}

TEST(SenderTLS, LogsTLSAndClientCertificate) {
  testing::LogCapture logs;
  TLSListener l(ServerSettings(true, testing::Certs().server_cert, testing::Certs().server_key));
  EXPECT_EQ(Send(l.Address(), SenderTable(true)), "M1");
  auto r = logs.Find("mllp connection established");
  ASSERT_TRUE(r);
  EXPECT_EQ(testing::AttrText(*r, "tls"), "true");
  EXPECT_EQ(testing::AttrText(*r, "sendClientCert"), "true");
  auto started = logs.Find("listening for incoming MLLP HL7 connections");
  ASSERT_TRUE(started);
  EXPECT_EQ(testing::AttrText(*started, "useTLS"), "true");
  EXPECT_EQ(testing::AttrText(*started, "requireClientCertificate"), "true");
}

TEST(SenderTLS, VerifiesTheServer) {
  TLSListener named(ServerSettings(false, testing::Certs().server_cert, testing::Certs().server_key));
  TLSListener ip_only(ServerSettings(false, testing::Certs().ip_only_cert, testing::Certs().ip_only_key));
  std::string port = SplitHostPort(ip_only.Address()).port;
  MLLPTLSConfig skip = SenderTable(false);
  skip.insecure_skip_verify = true;
  const struct {
    const char* name;
    std::string address;
    MLLPTLSConfig table;
    const char* error_part;  // nullptr: accepted
  } cases[] = {
      {"IP address in the certificate", named.Address(), SenderTable(false), nullptr},
      {"host name in the certificate", "localhost:" + SplitHostPort(named.Address()).port, SenderTable(false), nullptr},
      {"unknown CA", named.Address(), SenderTable(false, testing::Certs().other_ca), "certificate verify failed"},
      {"host name not in the certificate", "localhost:" + port, SenderTable(false), "certificate verify failed"},
      {"host name not in the certificate, verification off", "localhost:" + port, skip, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error_part == nullptr) {
      EXPECT_EQ(Send(c.address, c.table), "M1");
    } else {
      std::string text = ErrorText([&] { Send(c.address, c.table); });
      EXPECT_NE(text.find(c.error_part), std::string::npos) << text;
      EXPECT_NE(text.find("mllp connection to " + c.address + " failed: tls handshake with"), std::string::npos)
          << text;
    }
  }
}

// A peer that accepts TCP and never answers the handshake: the dial gives
// up at its deadline, and a stopped context ends it at once.
TEST(SenderTLS, SilentPeerCannotHangTheSender) {
  testing::ScriptedPeer silent([](testing::PeerConn& conn, int) {
    char buf[4096];
    while (conn.Read(buf, sizeof buf) > 0) {
    }
  });
  sender::Options options = Fast();
  options.dial_timeout = 50ms;
  auto s = sender::MakeOutgoingHL7Connection(silent.Address(), writer::DefaultEncoder,
                                             ParseTLSConfig(SenderTable(false), TLSRole::Sender), options);
  auto start = Clock::now();
  EXPECT_EQ(ErrorText([&] { s->SendMessage({}, parser::ParseMessage(kRequest)); }),
            "mllp/channel: failed to send message after 3 attempts: mllp connection to " + silent.Address() +
                " failed: tls handshake with " + silent.Address() + ": i/o timeout");
  EXPECT_LT(Clock::now() - start, 1s);

  options.dial_timeout = 10s;
  auto patient = sender::MakeOutgoingHL7Connection(silent.Address(), writer::DefaultEncoder,
                                                   ParseTLSConfig(SenderTable(false), TLSRole::Sender), options);
  std::stop_source stop;
  const pid_t sender = testing::ThreadID();
  // The stop comes once the handshake waits for the silent peer.
  std::jthread stopper([&] {
    (void)testing::WaitUntil([&] { return testing::BlockedIn(sender, {SYS_poll, SYS_ppoll}); });
    stop.request_stop();
  });
  start = Clock::now();
  EXPECT_NE(ErrorText([&] {
              patient->SendMessage(util::Context(stop.get_token()), parser::ParseMessage(kRequest));
            }).find("context canceled"),
            std::string::npos);
  EXPECT_LT(Clock::now() - start, 2s);
  stopper.join();
}

// Settings without CA roots (which the configuration refuses for a sender
// table, but a caller can still make) dial plain TCP and say so.
TEST(SenderTLS, SettingsWithoutRootsDialPlainTCP) {
  testing::LogCapture logs;
  TLSListener plain(nullptr);
  TLSOptions options;
  options.cert_file = testing::Certs().client_cert;
  options.key_file = testing::Certs().client_key;
  auto s =
      sender::MakeOutgoingHL7Connection(plain.Address(), writer::DefaultEncoder, TLSSettings::Make(options), Fast());
  EXPECT_EQ(s->SendMessage({}, parser::ParseMessage(kRequest)).GetString("MSA", 2, 1, 1, 1), "M1");
  auto r = logs.Find("mllp connection established");
  ASSERT_TRUE(r);
  EXPECT_EQ(testing::AttrText(*r, "tls"), "false");
  EXPECT_EQ(testing::AttrText(*r, "sendClientCert"), "false");
}

// The client names the server in its hello (SNI) when it dials a host
// name; an IP address is never sent there. Read from the raw bytes of the
// hello, which travel in the clear.
TEST(SenderTLS, SendsTheServerNameForHostNames) {
  std::mutex mu;
  std::vector<std::string> hellos;
  testing::ScriptedPeer peer([&](testing::PeerConn& conn, int) {
    std::string hello;
    char buf[4096];
    // One TLS record: five header bytes, its length in bytes 3 and 4.
    auto want = [&] {
      return hello.size() < 5
                 ? size_t{5}
                 : 5 + (size_t{static_cast<unsigned char>(hello[3])} << 8 | static_cast<unsigned char>(hello[4]));
    };
    while (hello.size() < want()) {
      size_t n = conn.Read(buf, sizeof buf, 5s);
      if (n == 0) break;
      hello.append(buf, n);
    }
    {
      std::lock_guard lock(mu);
      hellos.push_back(hello);
    }
    conn.Shutdown();
  });
  std::string port = SplitHostPort(peer.Address()).port;
  auto tls = ParseTLSConfig(SenderTable(false), TLSRole::Sender);
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    auto connect = sender::MakeConnectFunc(host + ":" + port, tls, Fast());
    EXPECT_THROW(connect({}), Error) << host;
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(hellos.size(), 2u);
  EXPECT_GT(hellos[0].size(), 5u);
  EXPECT_NE(hellos[0].find("localhost"), std::string::npos);
  EXPECT_GT(hellos[1].size(), 5u);
  EXPECT_EQ(hellos[1].find("127.0.0.1"), std::string::npos);
}

// Settings that leave a peer unchecked, or checked against roots nobody
// chose, are used but logged as a warning.
TEST(TLSWarnings, UncheckedPeersAreLogged) {
  const auto& certs = testing::Certs();
  const std::string skip = "the certificate of the MLLP peer is not verified: insecure_skip_verify is set";
  const std::string system_roots =
      "client certificates are verified against the system's trusted roots: no ca_roots_file given";
  const struct {
    const char* name;
    bool listener;
    MLLPTLSConfig table;
    std::string warning;  // empty: none
  } cases[] = {
      {"sender skips verification", false, {certs.ca, std::nullopt, std::nullopt, true, {}}, skip},
      {"sender verifies", false, {certs.ca, std::nullopt, std::nullopt, false, {}}, ""},
      {"listener without CA roots", true, {std::nullopt, certs.server_cert, certs.server_key, {}, true}, system_roots},
      {"listener with CA roots", true, {certs.ca, certs.server_cert, certs.server_key, {}, true}, ""},
      {"listener not asking for certificates",
       true,
       {std::nullopt, certs.server_cert, certs.server_key, {}, false},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    std::string address;
    if (c.listener) {
      TLSListener l(ParseTLSConfig(c.table, TLSRole::Listener));
      address = l.Address();
    } else {
      address = "127.0.0.1:1";
      sender::MakeOutgoingHL7Connection(address, writer::DefaultEncoder, ParseTLSConfig(c.table, TLSRole::Sender),
                                        Fast());
    }
    std::vector<std::string> warnings;
    for (const auto& r : logs.Records()) {
      if (r.level != util::logging::Level::Warn) continue;
      warnings.push_back(r.message);
      EXPECT_EQ(testing::AttrText(r, "addr"), address);
    }
    EXPECT_EQ(warnings, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
  }
}

// The openssl command as an independent client: TLS 1.2 with the server's
// certificate verified against the CA; TLS 1.1 refused.
TEST(ListenerTLS, OpenSSLClient) {
  TLSListener l(ServerSettings(false, testing::Certs().server_cert, testing::Certs().server_key));
  testing::ScratchDir dir;
  std::string input = dir.Write("request.bin", testing::Frame(std::string(kRequest) + "\r"));
  std::string reply = dir.Path("reply.bin");
  int status = -1;
  // The client ends when its input does: keep the input open until the
  // answer has come (or a few seconds passed), however slow the machine.
  std::string out = testing::RunCommand(
      "timeout 10 sh -c 'rm -f " + reply + "; (cat " + input +
          "; i=0; while [ $i -lt 160 ] && ! grep -aq \"MSA|AA|M1\" " + reply +
          " 2>/dev/null; do sleep 0.05; i=$((i+1)); done) | openssl s_client -quiet -no_ign_eof -tls1_2 "
          "-verify_return_error -CAfile " +
          testing::Certs().ca + " -connect " + l.Address() + " >" + reply + " 2>/dev/null; cat " + reply + "'",
      &status);
  EXPECT_NE(out.find("MSA|AA|M1\r\x1c\r"), std::string::npos) << out;

  std::string old =
      testing::RunCommand("timeout 10 openssl s_client -tls1_1 -connect " + l.Address() + " </dev/null 2>&1", &status);
  EXPECT_NE(status, 0) << old;
}

}  // namespace
}  // namespace varnel::hl7::mllp
