#include "hl7/mllp/sender/sender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "hl7/charset/charset.h"
#include "hl7/mllp/mllp.h"
#include "hl7/mllp/testutil.h"
#include "hl7/parser/parser.h"
#include "hl7base/hl7base.h"

namespace varnel::hl7::mllp::sender {
namespace {

using namespace std::chrono_literals;
using testing::Frame;
using Clock = std::chrono::steady_clock;
using testing::ErrorText;

std::string Request(std::string_view id) {
  return "MSH|^~\\&|SND|SFAC|RCV|RFAC|20240101120000||ADT^A08|" + std::string(id) + "|P|2.5\rPID|1||123";
}
std::string AckText(std::string_view id) {
  return "MSH|^~\\&|RCV|RFAC|SND|SFAC|20240101120001||ACK^A08|A" + std::string(id) + "|P|2.5\rMSA|AA|" +
         std::string(id);
}
// MSH-10 of a message text.
std::string IdOf(const std::string& text) { return parser::ParseMessage(text).MessageID(); }

using testing::PeerConn;

// A peer that records what it reads and answers per connection index.
struct Peer {
  using Answer = std::function<bool(PeerConn&, const std::string& message, int index)>;
  explicit Peer(Answer answer)
      : server([this, answer](PeerConn& conn, int index) {
          for (;;) {
            std::string message = conn.ReadMessage();
            {
              std::lock_guard lock(mu);
              received.push_back(message);
            }
            if (!answer(conn, message, index)) return;
          }
        }) {}
  std::vector<std::string> Received() {
    std::lock_guard lock(mu);
    return received;
  }
  std::mutex mu;
  std::vector<std::string> received;
  testing::ScriptedPeer server;
};

bool AckIt(PeerConn& conn, const std::string& message, int) {
  conn.WriteMessage(AckText(IdOf(message)));
  return true;
}

// Short pauses; a reply time-out that a loaded machine still meets (tests
// that need a reply to time out set their own).
Options Fast() {
  Options o;
  o.reply_timeout = 2s;
  o.dial_timeout = 1s;
  o.retry_pause = 20ms;
  return o;
}

TEST(Sender, DialsOnceReusesAndRedialsAfterPeerClose) {
  testing::LogCapture logs;
  Peer peer([](PeerConn& conn, const std::string& message, int index) {
    AckIt(conn, message, index);
    // The first connection serves two messages, then the peer closes it.
    if (index == 0 && IdOf(message) == "M2") {
      conn.Shutdown();
      return false;
    }
    return true;
  });
  auto sender = MakeOutgoingHL7Connection(peer.server.Address(), writer::DefaultEncoder, nullptr, Fast());
  EXPECT_EQ(peer.server.Accepted(), 0);
  for (const char* id : {"M1", "M2"}) {
    EXPECT_EQ(sender->SendMessage({}, parser::ParseMessage(Request(id))).GetString("MSA", 2, 1, 1, 1), id);
  }
  EXPECT_EQ(peer.server.Accepted(), 1);
  auto start = Clock::now();
  EXPECT_EQ(sender->SendMessage({}, parser::ParseMessage(Request("M3"))).GetString("MSA", 2, 1, 1, 1), "M3");
  EXPECT_GE(Clock::now() - start, 20ms);
  EXPECT_EQ(peer.server.Accepted(), 2);

  auto records = logs.Records();
  int established = 0;
  for (auto& r : records) {
    if (r.message != "mllp connection established") continue;
    ++established;
    EXPECT_EQ(testing::AttrText(r, "addr"), peer.server.Address());
    EXPECT_EQ(testing::AttrText(r, "tls"), "false");
    EXPECT_EQ(testing::AttrText(r, "sendClientCert"), "false");
  }
  EXPECT_EQ(established, 2);
  auto writing = logs.Find("writing message");
  ASSERT_TRUE(writing);
  EXPECT_EQ(testing::AttrText(*writing, "message"), Request("M1"));
  auto reply = logs.Find("received reply");
  ASSERT_TRUE(reply);
  EXPECT_EQ(testing::AttrText(*reply, "reply"), AckText("M1"));
}

TEST(Sender, PeerNotListeningFailsThreeDialsWithoutPause) {
  std::string address;
  {
    ListenSocket closed("127.0.0.1:0");
    address = closed.Address();
  }
  Options options = Fast();
  options.retry_pause = 1s;
  auto sender = MakeOutgoingHL7Connection(address, writer::DefaultEncoder, nullptr, options);
  auto start = Clock::now();
  EXPECT_EQ(ErrorText([&] { sender->SendMessage({}, parser::ParseMessage(Request("M1"))); }),
            "mllp/channel: failed to send message after 3 attempts: mllp connection to " + address +
                " failed: dial tcp " + address + ": Connection refused");
  EXPECT_LT(Clock::now() - start, 500ms);
}

TEST(Sender, LateReplyIsSentAgainOnANewConnection) {
  // The first connection answers only once the message came again on a
  // second one, so the first attempt has surely timed out; the second
  // attempt has the whole reply time-out for its answer (Fast's, which a
  // loaded machine meets).
  std::atomic<bool> again{false};
  Peer peer([&again](PeerConn& conn, const std::string& message, int index) {
    if (index == 0) {
      (void)testing::WaitUntil([&] { return again.load(); });
    } else {
      again = true;
    }
    return AckIt(conn, message, index);
  });
  auto sender = MakeOutgoingHL7Connection(peer.server.Address(), writer::DefaultEncoder, nullptr, Fast());
  EXPECT_EQ(sender->SendMessage({}, parser::ParseMessage(Request("M1"))).GetString("MSA", 2, 1, 1, 1), "M1");
  EXPECT_EQ(peer.server.Accepted(), 2);
  EXPECT_EQ(peer.Received(), (std::vector<std::string>{Request("M1"), Request("M1")}));
}

TEST(Sender, FailedExchangesAreRetried) {
  const struct {
    const char* name;
    Peer::Answer first;  // how the first connection answers
    std::string want;    // the error after three attempts, or "" for success on the second
  } cases[] = {
      {"silent peer", [](PeerConn&, const std::string&, int) { return true; },
       "mllp/channel: failed to send message after 3 attempts: mllp/channel: timeout waiting for HL7 message reply"},
      {"bad reply frame",
       [](PeerConn& conn, const std::string&, int) {
         conn.Write("garbage");
         return true;
       },
       ""},
      {"peer closes",
       [](PeerConn& conn, const std::string&, int) {
         conn.Shutdown();
         return false;
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool always = std::string(c.name) == "silent peer";
    auto first = c.first;
    Peer peer([&, first, always](PeerConn& conn, const std::string& message, int index) {
      if (index == 0 || always) return first(conn, message, index);
      return AckIt(conn, message, index);
    });
    Options options = Fast();
    // Only the silent peer needs the time-out to pass; the others fail at
    // once and must get their answer on the second connection.
    if (always) options.reply_timeout = 50ms;
    auto sender = MakeOutgoingHL7Connection(peer.server.Address(), writer::DefaultEncoder, nullptr, options);
    if (c.want.empty()) {
      EXPECT_EQ(sender->SendMessage({}, parser::ParseMessage(Request("M1"))).GetString("MSA", 2, 1, 1, 1), "M1");
      EXPECT_EQ(peer.server.Accepted(), 2);
    } else {
      EXPECT_EQ(ErrorText([&] { sender->SendMessage({}, parser::ParseMessage(Request("M1"))); }), c.want);
      EXPECT_EQ(peer.server.Accepted(), 3);
    }
  }
}

TEST(Sender, UnparseableReplyIsNotRetried) {
  Peer peer([](PeerConn& conn, const std::string&, int) {
    conn.WriteMessage("XYZ|not a message");
    return true;
  });
  auto sender = MakeOutgoingHL7Connection(peer.server.Address(), writer::DefaultEncoder, nullptr, Fast());
  try {
    sender->SendMessage({}, parser::ParseMessage(Request("M1")));
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(errors::Is(e, hl7base::ErrInvalidHeader) || errors::Is(e, hl7base::ErrTooShort)) << e.Text();
  }
  EXPECT_EQ(peer.Received().size(), 1u);
}

// The message goes out on the held connection; the reply wait ends at once;
// the pause before the next attempt ends with the context, and later dials
// see the stopped context.
TEST(Sender, CancelledContextWritesThenFails) {
  Peer peer([](PeerConn& conn, const std::string& message, int index) {
    if (IdOf(message) == "M2") return true;  // never answered
    return AckIt(conn, message, index);
  });
  Options options = Fast();
  options.retry_pause = 60s;  // a stopping sender must not wait it out
  auto sender = MakeOutgoingHL7Connection(peer.server.Address(), writer::DefaultEncoder, nullptr, options);
  sender->SendMessage({}, parser::ParseMessage(Request("M1")));
  std::stop_source stop;
  stop.request_stop();
  auto start = Clock::now();
  EXPECT_EQ(
      ErrorText([&] { sender->SendMessage(util::Context(stop.get_token()), parser::ParseMessage(Request("M2"))); }),
      "mllp/channel: failed to send message after 3 attempts: mllp connection to " + peer.server.Address() +
          " failed: dial tcp " + peer.server.Address() + ": context canceled");
  // Well below the reply time-out and the pause: both ended at once.
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_TRUE(testing::WaitUntil([&] { return peer.Received().size() >= 2; }));
  EXPECT_EQ(peer.Received(), (std::vector<std::string>{Request("M1"), Request("M2")}));
  EXPECT_EQ(peer.server.Accepted(), 1);
}

TEST(Sender, CharacterSetBothWays) {
  Peer peer([](PeerConn& conn, const std::string&, int) {
    conn.WriteMessage("MSH|^~\\&|RCV|RFAC|SND|SFAC|20240101120001||ACK^A08|A1|P|2.5||||||8859/1\rMSA|AA|M1|M\xfcller");
    return true;
  });
  auto sender = MakeOutgoingHL7Connection(
      peer.server.Address(), writer::Encoder{writer::DefaultDelimiters, charset::Iso8859_1}, nullptr, Fast());
  Message reply = sender->SendMessage({}, parser::ParseMessage(Request("M1") + "|M\xc3\xbcller"));
  EXPECT_EQ(reply.GetString("MSA", 3, 1, 1, 1), "M\xc3\xbcller");
  ASSERT_EQ(peer.Received().size(), 1u);
  Message sent = parser::ParseMessage(peer.Received()[0]);
  EXPECT_EQ(sent.GetString("MSH", 18, 1, 1, 1), "8859/1");
  EXPECT_NE(peer.Received()[0].find("|M\xfcller"), std::string::npos);
}

TEST(Sender, ConcurrentCallersGetTheirOwnReplies) {
  Peer peer(AckIt);
  auto sender = MakeOutgoingHL7Connection(peer.server.Address(), writer::DefaultEncoder, nullptr, Fast());
  std::atomic<int> mismatches{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::string id = "T" + std::to_string(t) + "N" + std::to_string(i);
        if (sender->SendMessage({}, parser::ParseMessage(Request(id))).GetString("MSA", 2, 1, 1, 1) != id) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(peer.server.Accepted(), 1);
  EXPECT_EQ(peer.Received().size(), 200u);
}

// On one channel, a reply time-out closes the connection: a reply that
// comes late can never be read as the answer to a later message, and a
// reply that never comes does not make every later exchange time out.
TEST(Channel, ReplyTimeOutClosesTheConnection) {
  std::atomic<bool> peer_saw_end{false};
  Peer peer([&](PeerConn& conn, const std::string& message, int) {
    // Never answers M1; the channel must hang up on its own.
    if (IdOf(message) == "M1") {
      try {
        conn.ReadMessage(5s);
      } catch (const Error&) {
        peer_saw_end = true;
      }
      return false;
    }
    conn.WriteMessage(AckText(IdOf(message)));
    return true;
  });
  auto conn = testing::DialPlain(peer.server.Address());
  ReadWriter rw(DefaultConfiguration(), *conn);
  auto ch = channel::NewOutgoingChannel(rw, 100ms, [c = conn.get()] { c->Shutdown(); });
  EXPECT_EQ(ErrorText([&] { ch->WriteMessageWaitForReply({}, Request("M1")); }),
            "mllp/channel: timeout waiting for HL7 message reply");
  EXPECT_TRUE(testing::WaitUntil([&] { return peer_saw_end.load(); }));
  auto err = testing::CatchError([&] { ch->WriteMessageWaitForReply({}, Request("M2")); });
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(*err, channel::ErrChannelClosed)) << err->Text();
  EXPECT_EQ(peer.Received(), (std::vector<std::string>{Request("M1")}));
}

// A reply naming another message (an unsolicited acknowledgement, or one
// for an earlier message) is logged with both ids and dropped; the answer
// to the sent message is the one taken.
TEST(Channel, ReplyForAnotherMessageIsDropped) {
  Peer peer([&](PeerConn& conn, const std::string& message, int) {
    conn.WriteMessage(AckText("OTHER"));
    conn.WriteMessage("MSH|^~\\&|RCV|RFAC|SND|SFAC|20240101120001||ACK^A08|X|P|2.5\rMSA|AA| " + IdOf(message) + " ");
    return true;
  });
  testing::LogCapture logs;
  auto conn = testing::DialPlain(peer.server.Address());
  ReadWriter rw(DefaultConfiguration(), *conn);
  auto ch = channel::NewOutgoingChannel(rw, 5s);
  std::string reply = ch->WriteMessageWaitForReply({}, Request("M1"));
  EXPECT_NE(reply.find("MSA|AA| M1 "), std::string::npos) << reply;
  auto dropped = logs.Find("dropped a reply that names another message");
  ASSERT_TRUE(dropped);
  EXPECT_EQ(testing::AttrText(*dropped, "sent"), "M1");
  EXPECT_EQ(testing::AttrText(*dropped, "reply"), "OTHER");
  conn->Shutdown();
}

TEST(Channel, OnlyRepliesForAnotherMessageFailWithBothIds) {
  Peer peer([&](PeerConn& conn, const std::string&, int) {
    conn.WriteMessage(AckText("M0"));
    return true;
  });
  auto conn = testing::DialPlain(peer.server.Address());
  ReadWriter rw(DefaultConfiguration(), *conn);
  auto ch = channel::NewOutgoingChannel(rw, 200ms, [c = conn.get()] { c->Shutdown(); });
  auto err = testing::CatchError([&] { ch->WriteMessageWaitForReply({}, Request("M1")); });
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(*err, channel::ErrReplyTimeout));
  EXPECT_EQ(err->Text(),
            "mllp/channel: timeout waiting for HL7 message reply: the replies named message \"M0\", not the sent "
            "message \"M1\"");
}

// The id a peer chose for a reply to another message may be of any size:
// the record of the dropped reply and the error cut it.
TEST(Channel, AHugeIdOfAnotherMessageIsCutInTheRecordAndTheError) {
  const std::string huge(64 << 10, 'O');
  Peer peer([&](PeerConn& conn, const std::string&, int) {
    conn.WriteMessage(AckText(huge));
    return true;
  });
  testing::LogCapture logs;
  auto conn = testing::DialPlain(peer.server.Address());
  ReadWriter rw(DefaultConfiguration(), *conn);
  auto ch = channel::NewOutgoingChannel(rw, 1s, [c = conn.get()] { c->Shutdown(); });
  auto err = testing::CatchError([&] { ch->WriteMessageWaitForReply({}, Request("M1")); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "mllp/channel: timeout waiting for HL7 message reply: the replies named message \"" +
                             huge.substr(0, 256) + "\"... (65536 bytes), not the sent message \"M1\"");
  auto dropped = logs.Find("dropped a reply that names another message");
  ASSERT_TRUE(dropped);
  EXPECT_EQ(testing::AttrText(*dropped, "reply"), huge.substr(0, 256) + "... (65536 bytes)");
}

// An "AA" that answers another message never counts as the answer: the
// sender tries again and fails, naming both ids.
TEST(Sender, UnsolicitedAcceptanceIsNotTakenAsTheAnswer) {
  Peer peer([&](PeerConn& conn, const std::string&, int) {
    conn.WriteMessage(AckText("UNSENT"));
    return true;
  });
  // Each attempt waits out the reply time-out after the wrong reply, which
  // must come within it: Fast's is one that a loaded machine meets.
  auto sender = MakeOutgoingHL7Connection(peer.server.Address(), writer::DefaultEncoder, nullptr, Fast());
  std::string text = ErrorText([&] { sender->SendMessage({}, parser::ParseMessage(Request("M1"))); });
  EXPECT_NE(text.find("the replies named message \"UNSENT\", not the sent message \"M1\""), std::string::npos) << text;
  EXPECT_EQ(peer.server.Accepted(), 3);
}

}  // namespace
}  // namespace varnel::hl7::mllp::sender
