#include "hl7/mllp/mllp.h"

#include <sys/syscall.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <thread>

#include "hl7/dumper/dumper.h"
#include "hl7/mllp/testutil.h"
#include "util/quote.h"

namespace varnel::hl7::mllp {
namespace {

using namespace std::chrono_literals;
using testing::Frame;
using testing::StringStream;

struct ReadCase {
  const char* name;
  std::string input;
  std::vector<std::string> messages;  // read in order
  const Error* error;                 // then this error
  const char* text;                   // with this text
};

class FrameRead : public ::testing::TestWithParam<size_t> {};

TEST_P(FrameRead, Table) {
  const ReadCase cases[] = {
      {"trailing carriage returns removed", Frame("MSH|^~\\&|A\r\r"), {"MSH|^~\\&|A"}, &ErrEOF, "EOF"},
      {"inner carriage returns kept", Frame("MSH|A\rPID|1\r"), {"MSH|A\rPID|1"}, &ErrEOF, "EOF"},
      {"two frames back to back", Frame("MSH|1\r") + Frame("MSH|2\r"), {"MSH|1", "MSH|2"}, &ErrEOF, "EOF"},
      {"no start byte", "MSH|^~\\&|A\r\x1c\r", {}, &ErrInvalidMessagePrefix, "mllp: invalid message prefix"},
      {"text between frames",
       Frame("MSH|1\r") + "\n" + Frame("MSH|2\r"),
       {"MSH|1"},
       &ErrInvalidMessagePrefix,
       "mllp: invalid message prefix"},
      {"bad end byte", "\x0bMSH|A\r\x1c\n", {}, &ErrInvalidMessageSuffix, "mllp: invalid message suffix"},
      {"stream ends inside the message", "\x0bMSH|A", {}, &ErrEOF, "EOF"},
      {"stream ends after 0x1C", "\x0bMSH|A\x1c", {}, &ErrEOF, "EOF"},
      {"empty stream", "", {}, &ErrEOF, "EOF"},
      {"empty frame", "\x0b\x1c\r", {""}, &ErrEOF, "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringStream stream(c.input, GetParam());
    auto rw = NewReadWriter(nullptr, stream);
    for (const auto& want : c.messages) EXPECT_EQ(rw->ReadMessageBytes({}), want);
    try {
      rw->ReadMessageBytes({});
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_TRUE(errors::IsExactly(e, *c.error)) << e.Text();
      EXPECT_EQ(e.Text(), c.text);
    }
  }
}

// One byte per read exercises every resumption point of the frame reader.
INSTANTIATE_TEST_SUITE_P(ChunkSizes, FrameRead, ::testing::Values(1, 3, 4096));

TEST(FrameWrite, Table) {
  const struct {
    std::string message;
    std::string wire;
  } cases[] = {
      {"MSH|a", "\x0bMSH|a\r\x1c\r"},
      {"MSH|a\r", "\x0bMSH|a\r\x1c\r"},
      {"MSH|a\r\r", "\x0bMSH|a\r\r\x1c\r"},
      {"\r", "\x0b\r\x1c\r"},
  };
  // Written whole and in pieces (empty ones among them, the trailing
  // carriage return in the last that holds anything), short and beyond
  // what the writer copies into one frame.
  for (const std::string& pad : {std::string(), std::string(70000, 'x')}) {
    for (const auto& c : cases) {
      const std::string message = pad + c.message;
      const std::string wire = "\x0b" + pad + c.wire.substr(1);
      SCOPED_TRACE(::testing::Message() << message.size() << " bytes " << util::Quote(c.message));
      StringStream whole("");
      NewReadWriter(nullptr, whole)->WriteMessageBytes(message, {});
      EXPECT_EQ(whole.written, wire);
      const size_t half = message.size() / 2;
      StringStream pieces("");
      NewReadWriter(nullptr, pieces)->WriteMessagePieces({message.substr(0, half), "", message.substr(half), ""}, {});
      EXPECT_EQ(pieces.written, wire);
    }
  }
}

TEST(FrameWrite, EmptyMessageWritesNothing) {
  StringStream stream("");
  try {
    NewReadWriter(nullptr, stream)->WriteMessageBytes("", {});
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.Text(), "mllp: attempting to write an empty message");
  }
  EXPECT_EQ(stream.written, "");
}

// A stream that, after the start byte, sends 'x' forever.
class Endless final : public Stream {
 public:
  size_t Read(char* data, size_t size, const util::Context&) override {
    size_t n = std::min<size_t>(size, 1000);
    std::fill_n(data, n, 'x');
    if (total == 0) data[0] = '\x0b';
    total += n;
    return n;
  }
  void Write(std::string_view, const util::Context&) override {}
  size_t total = 0;
};

TEST(FrameSizeLimit, EndlessFrameFailsWithBoundedMemory) {
  Endless stream;
  Configuration config = DefaultConfiguration();
  config.max_message_size = 100 * 1000;
  Reader reader(config, stream);
  try {
    reader.ReadMessageBytes({});
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(errors::Is(e, ErrMessageTooLarge)) << e.Text();
  }
  EXPECT_LE(stream.total, config.max_message_size + 3 * 4096);
  EXPECT_LE(reader.BufferCapacity(), config.max_message_size + 4 * 4096);
}

TEST(FrameSizeLimit, MessageAtTheLimitPasses) {
  Configuration config = DefaultConfiguration();
  config.max_message_size = 10000;
  for (size_t size : {size_t{10000}, size_t{10001}}) {
    StringStream stream(Frame(std::string(size, 'a')), 777);
    Reader reader(config, stream);
    if (size <= config.max_message_size) {
      EXPECT_EQ(reader.ReadMessageBytes({}).size(), size);
    } else {
      EXPECT_THROW(reader.ReadMessageBytes({}), Error);
    }
  }
}

// The buffer grows for a large frame and goes back to one chunk after it;
// the bytes it held beyond that count against the shared budget only while
// held.
TEST(FrameBuffer, SmallAgainAfterALargeFrameAndBudgetGivenBack) {
  auto budget = std::make_shared<BufferBudget>(8 << 20);
  Configuration config = DefaultConfiguration();
  config.budget = budget;
  const std::string big(3 << 20, 'a');
  {
    StringStream stream(Frame(big) + Frame("MSH|small"), 4096);
    Reader reader(config, stream);
    EXPECT_EQ(reader.ReadMessageBytes({}), big);
    EXPECT_EQ(reader.BufferCapacity(), 4096u);
    EXPECT_EQ(budget->Used(), 0u);
    EXPECT_EQ(reader.ReadMessageBytes({}), "MSH|small");
  }
  // Two readers holding unfinished frames: the second one past the budget
  // fails, and what the first held is given back when it goes.
  {
    StringStream first(std::string("\x0b") + std::string(5 << 20, 'b'), 1 << 20);
    StringStream second(std::string("\x0b") + std::string(5 << 20, 'c'), 1 << 20);
    Reader a(config, first);
    Reader b(config, second);
    EXPECT_THROW(a.ReadMessageBytes({}), Error);  // its stream ends inside the frame
    EXPECT_GT(budget->Used(), 4u << 20);
    auto err = testing::CatchError([&] { b.ReadMessageBytes({}); });
    ASSERT_TRUE(err);
    EXPECT_TRUE(errors::Is(*err, ErrBufferLimit)) << err->Text();
  }
  EXPECT_EQ(budget->Used(), 0u);
}

// The budget counts the bytes an unfinished frame has filled, not the room
// its buffer reserved by doubling (which costs no memory until filled).
TEST(FrameBuffer, BudgetCountsWhatAnUnfinishedFrameHoldsNotItsRoom) {
  auto budget = std::make_shared<BufferBudget>(64 << 20);
  Configuration config = DefaultConfiguration();
  config.budget = budget;
  const size_t part = (5 << 20) + 12345;
  StringStream stream(std::string("\x0b") + std::string(part, 'p'), 1 << 20);
  Reader reader(config, stream);
  EXPECT_THROW(reader.ReadMessageBytes({}), Error);  // the stream ends inside the frame
  EXPECT_GE(reader.BufferCapacity(), size_t{8} << 20);
  EXPECT_GE(budget->Used(), part + 1 - 4096);
  EXPECT_LE(budget->Used(), part + 1 + (256 << 10));
  EXPECT_EQ(reader.Charged(), budget->Used());
}

// Once a frame is read, the buffer kept for the next one holds nothing of
// the budget: idle connections must not use it up.
TEST(FrameBuffer, AReadFrameGivesItsBudgetBack) {
  auto budget = std::make_shared<BufferBudget>(64 << 20);
  Configuration config = DefaultConfiguration();
  config.budget = budget;
  StringStream stream("\x0b" + std::string(30 << 10, 'm') + "\x1c\r", 1 << 10);
  Reader reader(config, stream);
  EXPECT_EQ(reader.ReadMessageBytes({}).size(), size_t{30} << 10);
  EXPECT_EQ(reader.Charged(), 0u);
  EXPECT_EQ(budget->Used(), 0u);
}

TEST(FrameSizeLimit, DefaultLimitIs128MiB) { EXPECT_EQ(DefaultConfiguration().max_message_size, size_t{128} << 20); }

// Tens of megabytes pass over a real socket with the default limit.
TEST(FrameOverSocket, LargeDocument) {
  std::string document(24 << 20, 'd');
  for (size_t i = 0; i < document.size(); i += 4093) document[i] = '\r';
  document.back() = 'z';
  testing::ScriptedPeer peer([&](testing::PeerConn& conn, int) { conn.WriteMessage(document); });
  auto conn = testing::DialPlain(peer.Address());
  auto rw = NewReadWriter(nullptr, *conn);
  EXPECT_TRUE(rw->ReadMessageBytes({}) == document);
}

// A read cut off by its deadline keeps the partial frame; the next read
// finishes it.
TEST(FrameOverSocket, ReadResumesAfterTimeout) {
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  testing::ScriptedPeer peer([&](testing::PeerConn& conn, int) {
    conn.Write("\x0bMSH|ha");
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return go; });
    conn.Write("lf\r\x1c\r");
    char c;
    conn.Read(&c, 1);
  });
  auto conn = testing::DialPlain(peer.Address());
  auto rw = NewReadWriter(nullptr, *conn);
  try {
    rw->ReadMessageBytes(util::Context().WithTimeout(30ms));
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(errors::IsExactly(e, ErrTimeout)) << e.Text();
  }
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  EXPECT_EQ(rw->ReadMessageBytes({}), "MSH|half");
  conn->Shutdown();
}

TEST(Conn, StopWakesBlockedRead) {
  testing::ScriptedPeer peer([](testing::PeerConn& conn, int) {
    char c;
    conn.Read(&c, 1);
  });
  auto conn = testing::DialPlain(peer.Address());
  std::stop_source stop;
  const pid_t reader = testing::ThreadID();
  // The stop comes once the read is blocked, not before it starts.
  std::jthread stopper([&] {
    (void)testing::WaitUntil([&] { return testing::BlockedIn(reader, {SYS_recvfrom, SYS_read}); });
    stop.request_stop();
  });
  char buf[16];
  EXPECT_THROW(
      {
        try {
          conn->Read(buf, sizeof buf, util::Context(stop.get_token()));
        } catch (const Error& e) {
          EXPECT_TRUE(errors::IsExactly(e, util::ErrCanceled));
          throw;
        }
      },
      Error);
  stopper.join();
}

// The write progress limit against a peer that never reads. Without
// only_when_queued it cuts the first write that stalls; with it, a write
// that found the send queue empty is bounded only by its context (a large
// answer on a slow link), while the next one, behind the unread bytes, is
// cut by the limit.
TEST(Conn, WriteProgressLimit) {
  const std::string big(16 << 20, 'x');
  for (bool only_when_queued : {false, true}) {
    SCOPED_TRACE(only_when_queued ? "only when queued" : "always");
    ListenSocket listening("127.0.0.1:0");
    auto conn = testing::DialPlain(listening.Address());
    int peer = listening.Accept();
    ASSERT_GE(peer, 0);
    conn->SetWriteProgressLimit(50ms, only_when_queued);
    std::vector<const Error*> want = {only_when_queued ? &ErrTimeout : &ErrWriteStalled, &ErrWriteStalled};
    // The second write is large too: a few bytes may still find room.
    std::vector<std::string> writes = {big, std::string(4 << 20, 'y')};
    std::vector<util::Context> ctxs = {util::Context().WithTimeout(only_when_queued ? 300ms : 10s),
                                       util::Context().WithTimeout(10s)};
    for (size_t i = 0; i < writes.size(); ++i) {
      auto err = testing::CatchError([&] { conn->Write(writes[i], ctxs[i]); });
      ASSERT_TRUE(err) << "write " << i;
      EXPECT_TRUE(errors::IsExactly(*err, *want[i])) << "write " << i << ": " << err->Text();
    }
    ::close(peer);
  }
}

TEST(Conn, DialRefused) {
  std::string address;
  {
    ListenSocket closed("127.0.0.1:0");
    address = closed.Address();
  }
  try {
    Dial(address, nullptr, 1s, {});
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.Text(), "dial tcp " + address + ": Connection refused");
  }
}

TEST(Conn, SplitHostPort) {
  EXPECT_EQ(SplitHostPort("[::1]:2575").host, "::1");
  EXPECT_EQ(SplitHostPort(":2575").host, "");
  EXPECT_EQ(SplitHostPort("host:2575").port, "2575");
  for (const char* bad : {"host", "host:", "::1:2", "[::1]"}) {
    EXPECT_THROW(SplitHostPort(bad), Error) << bad;
  }
}

TEST(Conn, ListenOnEveryAddress) {
  ListenSocket any(":0");
  EXPECT_TRUE(any.Address().starts_with("[::]:") || any.Address().starts_with("0.0.0.0:")) << any.Address();
  std::string port = SplitHostPort(any.Address()).port;
  auto conn = testing::DialPlain("127.0.0.1:" + port);
  EXPECT_NE(conn, nullptr);
}

TEST(Dumper, DumpsOnlyWhenDebugIsOn) {
  for (bool debug : {false, true}) {
    StringStream stream(Frame("MSH|in\rPID|1\r"));
    auto framed = NewReadWriter(nullptr, stream);
    testing::RecordingLogger logger;
    logger.debug = debug;
    auto dump = dumper::NewReadWriter(*framed, "incoming", &logger);
    EXPECT_EQ(dump->ReadMessageBytes({}), "MSH|in\rPID|1");
    dump->WriteMessageBytes("MSH|out\rMSA|AA", {});
    EXPECT_EQ(stream.written, "\x0bMSH|out\rMSA|AA\r\x1c\r");
    std::vector<std::string> want;
    if (debug) want = {"DEBUG incoming HL7 message\nMSH|in\nPID|1\n", "DEBUG outgoing HL7 message\nMSH|out\nMSA|AA\n"};
    EXPECT_EQ(logger.Lines(), want);
  }
}

}  // namespace
}  // namespace varnel::hl7::mllp
