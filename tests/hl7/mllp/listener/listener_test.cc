#include "hl7/mllp/listener/listener.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "hl7/mllp/testutil.h"
#include "hl7/parser/parser.h"
#include "hl7/writer/writer.h"
#include "testing/threads.h"

namespace varnel::hl7::mllp::listener {
namespace {

using namespace std::chrono_literals;
using testing::Frame;

std::string Request(std::string_view id) {
  return "MSH|^~\\&|SND|SFAC|RCV|RFAC|20240101120000||ADT^A08|" + std::string(id) + "|P|2.5\rPID|1||123";
}

Message Ack(const Message& request) {
  return parser::ParseMessage("MSH|^~\\&|RCV|RFAC|SND|SFAC|20240101120001||ACK^A08|A" + request.MessageID() +
                              "|P|2.5\rMSA|AA|" + request.MessageID());
}

std::string AckWire(std::string_view id) {
  return Frame("MSH|^~\\&|RCV|RFAC|SND|SFAC|20240101120001||ACK^A08|A" + std::string(id) + "|P|2.5\rMSA|AA|" +
               std::string(id) + "\r");
}

// Reads one frame's bytes from the client side, MLLP framing included.
std::string ReadWire(Conn& conn, util::Context ctx = util::Context().WithTimeout(5s)) {
  std::string out;
  char buf[4096];
  while (out.size() < 2 || out.substr(out.size() - 2) != "\x1c\r") {
    size_t n = conn.Read(buf, sizeof buf, ctx);
    if (n == 0) throw ErrEOF;
    out.append(buf, n);
  }
  return out;
}

// True when the peer closed the connection without sending anything.
bool ClosedSilently(Conn& conn) {
  char buf[64];
  try {
    return conn.Read(buf, sizeof buf, util::Context().WithTimeout(5s)) == 0;
  } catch (const Error& e) {
    return e.Text().find("Connection reset") != std::string::npos;
  }
}

// A handler's gate: the message with the held id (every message, when the
// id is empty) waits in the handler until released or the run ends; every
// message is acknowledged. A test declares its gate before the tasks end.
class Gate {
 public:
  MessageHandlerFunc::Func Handler(std::string held = "") {
    return [this, held](const util::Context& ctx, MessageWriter& w, Message m) {
      if (held.empty() || m.MessageID() == held) {
        std::unique_lock lock(mu_);
        inside_ = true;
        cv_.notify_all();
        cv_.wait(lock, ctx.StopToken(), [&] { return released_; });
      }
      w.WriteMessage(Ack(m));
    };
  }
  // Whether a held message has reached the handler.
  bool WaitInside() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return inside_; });
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool released_ = false, inside_ = false;
};

class ListenerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    run_.request_stop();
    if (listener_) listener_->Wait();
    group_.Wait();
  }

  std::string Start(MessageHandlerFunc::Func func, Options options = {},
                    std::shared_ptr<const TLSSettings> tls = nullptr) {
    listener_ = New("127.0.0.1:0", &logger_, std::make_shared<MessageHandlerFunc>(std::move(func)), std::move(options));
    return listener_->Listen(group_.Ctx(), group_, std::move(tls));
  }

  // A handler that answers every message with an AA acknowledgement.
  static MessageHandlerFunc::Func Acknowledge(std::atomic<int>* count = nullptr) {
    return [count](const util::Context&, MessageWriter& w, Message m) {
      if (count != nullptr) ++*count;
      w.WriteMessage(Ack(m));
    };
  }

  // Ends the run and every task when it goes out of scope. A test whose
  // handler uses the test's locals declares one after them, so that no
  // handler runs on after they are gone, also when an assertion returns
  // early.
  struct EndTasks {
    ListenerTest* test;
    ~EndTasks() { test->TearDown(); }
  };

  std::stop_source run_;
  util::TaskGroup group_{util::Context(run_.get_token())};
  testing::RecordingLogger logger_;
  std::unique_ptr<Listener> listener_;
};

TEST_F(ListenerTest, AnswersEveryMessageOfAConnection) {
  testing::LogCapture logs;
  std::string address = Start(Acknowledge());
  auto conn = testing::DialPlain(address);
  for (const char* id : {"M1", "M2"}) {
    conn->Write(Frame(Request(id) + "\r"), {});
    EXPECT_EQ(ReadWire(*conn), AckWire(id));
  }
  conn.reset();
  EXPECT_TRUE(logger_.WaitFor("INFO closing connection"));
  EXPECT_EQ(logger_.Lines(), (std::vector<std::string>{"INFO new connection", "INFO closing connection"}));

  auto started = logs.Find("listening for incoming MLLP HL7 connections");
  ASSERT_TRUE(started);
  EXPECT_EQ(testing::AttrText(*started, "addr"), address);
  EXPECT_EQ(testing::AttrText(*started, "useTLS"), "false");
  EXPECT_EQ(testing::AttrText(*started, "requireClientCertificate"), "false");
}

TEST_F(ListenerTest, UnreadableFrameEndsOnlyItsConnection) {
  std::atomic<int> handled{0};
  EndTasks end{this};
  std::string address = Start(Acknowledge(&handled));
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"text not beginning with MSH", Frame("PID|1||123\r")},
      {"bytes before the start byte", "x" + Frame(Request("M1") + "\r")},
      {"bad end bytes", "\x0b" + Request("M1") + "\r\x1c\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = testing::DialPlain(address);
    conn->Write(c.bytes, {});
    EXPECT_TRUE(ClosedSilently(*conn));
  }
  EXPECT_EQ(handled.load(), 0);
  auto conn = testing::DialPlain(address);
  conn->Write(Frame(Request("OK") + "\r"), {});
  EXPECT_EQ(ReadWire(*conn), AckWire("OK"));
  EXPECT_FALSE(listener_->Done());
}

TEST_F(ListenerTest, MessagesOfAllConnectionsAreHandledOneAtATime) {
  std::mutex mu;
  std::condition_variable_any cv;
  bool release = false;
  std::atomic<int> inside{0}, most{0};
  std::vector<std::string> order;
  EndTasks end{this};
  std::string address = Start([&](const util::Context& ctx, MessageWriter& w, Message m) {
    int now = ++inside;
    most = std::max(most.load(), now);
    {
      std::unique_lock lock(mu);
      order.push_back(m.MessageID());
      cv.notify_all();
      // The end of the run also releases it, should the test stop early.
      if (m.MessageID() == "SLOW") cv.wait(lock, ctx.StopToken(), [&] { return release; });
    }
    --inside;
    w.WriteMessage(Ack(m));
  });
  auto slow = testing::DialPlain(address);
  slow->Write(Frame(Request("SLOW")), {});
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return order.size() == 1; }));
  }
  auto fast = testing::DialPlain(address);
  fast->Write(Frame(Request("FAST")), {});
  // The fast client waits behind the slow handler.
  EXPECT_THROW(ReadWire(*fast, util::Context().WithTimeout(50ms)), Error);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(order, std::vector<std::string>{"SLOW"});
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(ReadWire(*slow), AckWire("SLOW"));
  EXPECT_EQ(ReadWire(*fast), AckWire("FAST"));
  EXPECT_EQ(most.load(), 1);
}

TEST_F(ListenerTest, EndOfRunClosesSocketAndConnections) {
  std::string address = Start(Acknowledge());
  auto idle = testing::DialPlain(address);
  idle->Write(Frame(Request("M1")), {});
  EXPECT_EQ(ReadWire(*idle), AckWire("M1"));

  run_.request_stop();
  listener_->Wait();
  EXPECT_TRUE(listener_->Done());
  EXPECT_TRUE(ClosedSilently(*idle));
  EXPECT_EQ(group_.Wait(), nullptr);
  EXPECT_THROW(testing::DialPlain(address), Error);
  auto lines = logger_.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "ERROR accept: accept tcp " + address + ": use of closed network connection"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "INFO stopped listening on " + address), lines.end());
}

TEST_F(ListenerTest, HandlerErrorEndsTheRun) {
  std::string address = Start([](const util::Context&, MessageWriter&, Message) { throw Error("handler failed"); });
  auto conn = testing::DialPlain(address);
  conn->Write(Frame(Request("M1")), {});
  EXPECT_TRUE(ClosedSilently(*conn));
  auto err = group_.Wait();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), "handler failed");
  // The failure ended the group's context, which closes the listener.
  listener_->Wait();
}

TEST_F(ListenerTest, OversizedFrameClosesConnection) {
  std::atomic<int> handled{0};
  EndTasks end{this};
  Options options;
  options.max_message_size = 64 * 1024;
  std::string address = Start(Acknowledge(&handled), options);
  auto conn = testing::DialPlain(address);
  std::string chunk(16 * 1024, 'x');
  chunk[0] = '\x0b';
  size_t sent = 0;
  bool failed = false;
  // Without the limit the listener would buffer all of it.
  while (sent < (64u << 20)) {
    try {
      conn->Write(chunk, util::Context().WithTimeout(5s));
    } catch (const Error&) {
      failed = true;
      break;
    }
    sent += chunk.size();
    chunk[0] = 'x';
  }
  EXPECT_TRUE(failed);
  EXPECT_LT(sent, 16u << 20);
  EXPECT_EQ(handled.load(), 0);
  auto next = testing::DialPlain(address);
  next->Write(Frame(Request("OK")), {});
  EXPECT_EQ(ReadWire(*next), AckWire("OK"));
}

// Lowers the soft open-file limit to the lowest free descriptor, so that
// the next descriptor anybody asks for is refused with EMFILE.
bool LeaveNoFreeDescriptor(const rlimit& saved) {
  int probe = ::dup(0);
  ::close(probe);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(probe);
  return ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
}

// Connects a socket made beforehand (no descriptor needed) to the listener.
int ConnectLoopback(int fd, const std::string& address) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(SplitHostPort(address).port)));
  return ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

TEST_F(ListenerTest, ClientResetDuringAcceptLeavesListenerRunning) {
  std::string address = Start(Acknowledge());
  // Raw sockets with SO_LINGER 0 send RST on close.
  for (int i = 0; i < 20; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(ConnectLoopback(fd, address), 0);
    linger lg{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(fd);
  }
  auto conn = testing::DialPlain(address);
  conn->Write(Frame(Request("OK")), {});
  EXPECT_EQ(ReadWire(*conn), AckWire("OK"));
  EXPECT_FALSE(listener_->Done());
}

// With no descriptor left, accept fails with EMFILE; the listener pauses
// and takes the connection once a descriptor is free again. An accept that
// was already waiting holds its descriptor and takes the client; the next
// one then fails with nobody waiting, which must not end the connection
// just taken.
TEST_F(ListenerTest, AcceptSurvivesDescriptorExhaustion) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' own checks open descriptors and report false faults
  // when there are none left; the optimised build runs this test.
  GTEST_SKIP() << "needs free descriptors for the sanitizer runtime";
#endif
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::atomic<int> pauses{0};
  EndTasks end{this};
  Options options;
  options.accept_retry_pause = 1ms;
  options.pause = [&](const util::Context&, std::chrono::nanoseconds d) {
    EXPECT_EQ(d, 1ms);
    if (++pauses == 3) ::setrlimit(RLIMIT_NOFILE, &saved);
    std::this_thread::sleep_for(d);
  };
  std::string address = Start(Acknowledge(), options);

  // The client's socket exists before the limit drops; the listener's
  // accept then finds no free descriptor.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(LeaveNoFreeDescriptor(saved));
  ASSERT_EQ(ConnectLoopback(fd, address), 0);
  // Nothing more runs on this thread until the listener has given the
  // descriptors back: the sanitizers' own checks need a free descriptor.
  (void)testing::WaitUntil([&] { return pauses >= 3; }, 5s);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  Conn conn(fd, nullptr);
  conn.Write(Frame(Request("FD")), {});
  std::string answer = ReadWire(conn);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(answer, AckWire("FD"));
  EXPECT_GE(pauses.load(), 3);
  EXPECT_FALSE(listener_->Done());
}

// Clients that never read cannot hold the listener's lock: their answers
// are written after the handler has returned, so the next client is served
// at once although their writes would wait for an hour.
TEST_F(ListenerTest, StalledReadersCannotBlockOtherConnections) {
  const Message big_answer = parser::ParseMessage(
      "MSH|^~\\&|RCV|RFAC|SND|SFAC|20240101120001||ACK^A08|BIG|P|2.5\rOBX|1|TX|||" + std::string(16 << 20, 'b'));
  std::atomic<int> stalls{0};
  EndTasks end{this};
  Options options;
  options.write_timeout = std::chrono::hours(1);
  options.stalled_write_timeout = std::chrono::hours(1);
  std::string address = Start(
      [&](const util::Context&, MessageWriter& w, Message m) {
        if (!m.MessageID().starts_with("STALL")) return w.WriteMessage(Ack(m));
        ++stalls;
        w.WriteMessage(big_answer);
      },
      options);
  std::vector<std::unique_ptr<testing::RawClient>> stalled;
  for (int i = 0; i < 3; ++i) {
    stalled.push_back(std::make_unique<testing::RawClient>(address));
    stalled.back()->Write(Frame(Request("STALL" + std::to_string(i))));
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return stalls.load() == 3; }));
  auto next = testing::DialPlain(address);
  next->Write(Frame(Request("NEXT")), {});
  EXPECT_EQ(ReadWire(*next, util::Context().WithTimeout(20s)), AckWire("NEXT"));
}

// A connection whose thread cannot start is closed; the listener pauses and
// goes on accepting.
TEST_F(ListenerTest, FailedThreadStartEndsOnlyThatConnection) {
  std::atomic<int> spawns{0};
  std::atomic<int> pauses{0};
  EndTasks end{this};
  Options options;
  options.spawn = [&](util::TaskGroup& group, util::TaskGroup::Task task) {
    if (++spawns <= 2) throw std::system_error(EAGAIN, std::generic_category(), "thread start");
    group.Spawn(std::move(task));
  };
  options.pause = [&](const util::Context&, std::chrono::nanoseconds) { ++pauses; };
  std::string address = Start(Acknowledge(), options);
  for (int i = 0; i < 2; ++i) {
    auto refused = testing::DialPlain(address);
    EXPECT_TRUE(ClosedSilently(*refused));
  }
  auto served = testing::DialPlain(address);
  served->Write(Frame(Request("OK")), {});
  EXPECT_EQ(ReadWire(*served), AckWire("OK"));
  EXPECT_EQ(pauses.load(), 2);
  EXPECT_FALSE(listener_->Done());
  int logged = 0;
  for (const auto& line : logger_.Lines()) logged += line.find("ERROR closed a new connection: thread start") == 0;
  EXPECT_EQ(logged, 2);
}

// At the cap a new connection takes the place of the one idle longest (no
// complete frame for the longest time), which is closed with a log record;
// the others go on.
TEST_F(ListenerTest, AtTheCapTheConnectionIdleLongestMakesRoom) {
  testing::LogCapture logs;
  EndTasks end{this};
  Options options;
  options.max_connections = 3;
  std::string address = Start(Acknowledge(), options);
  std::vector<std::unique_ptr<testing::RawClient>> open;
  for (const char* id : {"C1", "C2", "C3"}) {
    open.push_back(std::make_unique<testing::RawClient>(address));
    open.back()->Write(Frame(Request(id)));
    EXPECT_EQ(open.back()->ReadFrame(), AckWire(id));
  }
  // C1 sends again: C2 is now idle longest.
  open[0]->Write(Frame(Request("C1B")));
  EXPECT_EQ(open[0]->ReadFrame(), AckWire("C1B"));

  testing::RawClient newcomer(address);
  newcomer.Write(Frame(Request("NEW")));
  EXPECT_EQ(newcomer.ReadFrame(), AckWire("NEW"));
  EXPECT_THROW(open[1]->ReadFrame(), Error);  // closed without an answer
  auto record = logs.Find("closed the connection idle longest to make room for a new one");
  ASSERT_TRUE(record);
  EXPECT_EQ(testing::AttrText(*record, "peer"), open[1]->LocalAddress());
  EXPECT_EQ(testing::AttrText(*record, "newPeer"), newcomer.LocalAddress());
  EXPECT_EQ(testing::AttrText(*record, "maxConnections"), "3");
  for (size_t i : {0u, 2u}) {
    open[i]->Write(Frame(Request("AGAIN" + std::to_string(i))));
    EXPECT_EQ(open[i]->ReadFrame(), AckWire("AGAIN" + std::to_string(i)));
  }
}

// A connection that never sent a frame is idle since it was accepted, and
// a connection whose frame is being handled never gives way: with every
// connection busy, the new one is closed.
TEST_F(ListenerTest, AtTheCapOnlyIdleConnectionsGiveWay) {
  Gate gate;
  EndTasks end{this};
  Options options;
  options.max_connections = 2;
  std::string address = Start(gate.Handler("SLOW"), options);
  testing::RawClient silent(address);
  testing::RawClient slow(address);
  slow.Write(Frame(Request("SLOW")));
  ASSERT_TRUE(gate.WaitInside());
  // The silent one gives way to the first newcomer ...
  testing::RawClient first(address);
  EXPECT_THROW(silent.ReadFrame(), Error);
  // ... which is idle itself when the next one comes, so it gives way in
  // turn; the slow one, being handled, never does.
  testing::RawClient second(address);
  EXPECT_THROW(first.ReadFrame(), Error);
  // The second one sends, and waits behind SLOW.
  second.Write(Frame(Request("SECOND")));
  gate.Release();
  EXPECT_EQ(slow.ReadFrame(), AckWire("SLOW"));
  EXPECT_EQ(second.ReadFrame(), AckWire("SECOND"));
}

TEST_F(ListenerTest, AtTheCapWithEveryConnectionBusyTheNewOneIsClosed) {
  Gate gate;
  EndTasks end{this};
  Options options;
  options.max_connections = 1;
  std::string address = Start(gate.Handler(), options);
  testing::RawClient busy(address);
  busy.Write(Frame(Request("BUSY")));
  ASSERT_TRUE(gate.WaitInside());
  auto extra = testing::DialPlain(address);
  EXPECT_TRUE(ClosedSilently(*extra));
  EXPECT_TRUE(logger_.WaitFor("ERROR closed a new connection: 1 connections are open, the most this listener serves"));
  gate.Release();
  EXPECT_EQ(busy.ReadFrame(), AckWire("BUSY"));
}

// An answer that cannot be written because the peer went away or stopped
// reading ends that connection only, with a record naming the peer and the
// message; the handler's error is not the run's, and others are served.
TEST_F(ListenerTest, AnswerThatCannotBeWrittenEndsOnlyItsConnection) {
  const std::string big =
      "MSH|^~\\&|RCV|RFAC|SND|SFAC|20240101120001||ACK^A08|BIG|P|2.5\rOBX|1|TX|||" + std::string(8 << 20, 'b');
  const Message big_answer = parser::ParseMessage(big);
  const Message medium_answer = parser::ParseMessage(big.substr(0, 1 << 20));
  std::mutex mu;
  std::condition_variable_any cv;
  std::string entered;
  bool go = false;
  EndTasks end{this};
  Options options;
  options.stalled_write_timeout = 50ms;
  // Like the service's handler, this one lets a write error pass.
  std::string address = Start(
      [&](const util::Context& ctx, MessageWriter& w, Message m) {
        if (m.MessageID().starts_with("RESET")) {
          std::unique_lock lock(mu);
          entered = m.MessageID();
          cv.notify_all();
          cv.wait(lock, ctx.StopToken(), [&] { return go; });
        }
        if (m.MessageID() == "NEXT") return w.WriteMessage(Ack(m));
        // Larger than any socket buffer: it cannot go out to a peer that is
        // gone. To one that does not read, the first answers go out into
        // the buffers, and then one finds them full.
        w.WriteMessage(m.MessageID().starts_with("RESET") ? big_answer : medium_answer);
      },
      options);
  const struct {
    const char* name;
    bool reset;  // else: sends many messages and never reads
    const char* error_part;
  } cases[] = {
      {"reset before reading the answer", true, "write: "},
      {"pipelines and never reads", false, "the peer accepted no data for 50ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    testing::RawClient client(address);
    const std::string peer = client.LocalAddress();
    std::string first_id;
    if (c.reset) {
      // A long id is cut in the record, not written whole.
      first_id = "RESET1" + std::string(300, 'i');
      client.Write(Frame(Request(first_id)));
      {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered == first_id; }));
      }
      client.Reset();
      {
        std::lock_guard lock(mu);
        go = true;
      }
      cv.notify_all();
    } else {
      std::string requests;
      for (int i = 0; i < 64; ++i) requests += Frame(Request("PIPE" + std::to_string(i)));
      client.Write(requests);
    }
    std::optional<util::logging::Record> record;
    ASSERT_TRUE(testing::WaitUntil([&] {
      record = logs.Find("closing connection: the answer could not be written");
      return record.has_value();
    }));
    EXPECT_EQ(testing::AttrText(*record, "peer"), peer);
    if (c.reset) {
      EXPECT_EQ(testing::AttrText(*record, "messageId"), first_id.substr(0, 256) + "... (306 bytes)");
    } else {
      // The first answers fill the socket; one of the later ones stalls.
      EXPECT_TRUE(testing::AttrText(*record, "messageId").starts_with("PIPE"));
    }
    EXPECT_NE(testing::AttrText(*record, "err").find(c.error_part), std::string::npos)
        << testing::AttrText(*record, "err");
    EXPECT_FALSE(group_.Ctx().Stopped());
    auto next = testing::DialPlain(address);
    next->Write(Frame(Request("NEXT")), {});
    EXPECT_EQ(ReadWire(*next), AckWire("NEXT"));
  }
  EXPECT_FALSE(listener_->Done());
}

// What a handler asks to follow its answers runs once they have gone out,
// outside the listener's lock: while it runs, its client has the answer and
// other connections are served; afterwards the connection goes on.
TEST_F(ListenerTest, WorkAfterTheAnswersRunsOnceTheyAreWrittenOutsideTheLock) {
  std::mutex mu;
  std::condition_variable_any cv;
  bool release = false, after = false;
  EndTasks end{this};
  std::string address = Start([&](const util::Context& ctx, MessageWriter& w, Message m) {
    w.WriteMessage(Ack(m));
    if (m.MessageID() != "FIRST") return;
    w.AfterWritten([&, ctx] {
      std::unique_lock lock(mu);
      after = true;
      cv.notify_all();
      cv.wait(lock, ctx.StopToken(), [&] { return release; });
    });
  });
  testing::RawClient first(address);
  first.Write(Frame(Request("FIRST")));
  EXPECT_EQ(first.ReadFrame(), AckWire("FIRST"));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return after; }));
  }
  testing::RawClient second(address);
  second.Write(Frame(Request("SECOND")));
  EXPECT_EQ(second.ReadFrame(), AckWire("SECOND"));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  first.Write(Frame(Request("AGAIN")));
  EXPECT_EQ(first.ReadFrame(), AckWire("AGAIN"));
}

// A handler error of its own still ends the run when the answer could not
// be written either; the answer is tried first.
TEST_F(ListenerTest, HandlerErrorAfterAFailedAnswerStillEndsTheRun) {
  const Message big_answer = parser::ParseMessage(
      "MSH|^~\\&|RCV|RFAC|SND|SFAC|20240101120001||ACK^A08|BIG|P|2.5\rOBX|1|TX|||" + std::string(8 << 20, 'b'));
  std::atomic<bool> entered{false};
  Options options;
  options.write_timeout = 50ms;
  std::string address = Start(
      [&](const util::Context&, MessageWriter& w, Message) {
        entered = true;
        w.WriteMessage(big_answer);  // the client reads nothing
        throw Error("handler failed");
      },
      options);
  auto conn = testing::DialPlain(address);
  conn->Write(Frame(Request("M1")), {});
  // Once the handler runs, its connection's task is there to wait for.
  ASSERT_TRUE(testing::WaitUntil([&] { return entered.load(); }));
  auto err = group_.Wait();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), "handler failed");
  listener_->Wait();
  // The part of the answer that went out came before the error.
  char byte = 0;
  EXPECT_EQ(conn->Read(&byte, 1, util::Context().WithTimeout(5s)), 1u);
  EXPECT_EQ(byte, '\x0b');
}

// Big answers to a client that stopped reading queue up in its socket; the
// next answer that makes no progress closes the connection after the short
// limit, not the long write limit, and the other clients are served.
TEST_F(ListenerTest, ReaderThatStoppedWithAnswersQueuedIsClosedQuickly) {
  std::string big =
      "MSH|^~\\&|RCV|RFAC|SND|SFAC|20240101120001||ACK^A08|BIG|P|2.5\rOBX|1|TX|||" + std::string(1 << 20, 'b');
  Message big_answer = parser::ParseMessage(big);
  testing::LogCapture logs;
  EndTasks end{this};
  Options options;
  options.write_timeout = 60s;
  options.stalled_write_timeout = 100ms;
  std::string address =
      Start([&](const util::Context&, MessageWriter& w,
                Message m) { w.WriteMessage(m.MessageID().starts_with("STALL") ? big_answer : Ack(m)); },
            options);
  testing::RawClient stalled(address);
  const std::string peer = stalled.LocalAddress();
  std::string requests;
  for (int i = 0; i < 64; ++i) requests += Frame(Request("STALL" + std::to_string(i)));
  stalled.Write(requests);
  std::optional<util::logging::Record> record;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        record = logs.Find("closing connection: the answer could not be written");
        return record.has_value();
      },
      20s));
  EXPECT_EQ(testing::AttrText(*record, "peer"), peer);
  EXPECT_TRUE(testing::AttrText(*record, "messageId").starts_with("STALL"));
  EXPECT_NE(testing::AttrText(*record, "err").find("the peer accepted no data for 100ms"), std::string::npos)
      << testing::AttrText(*record, "err");
  auto next = testing::DialPlain(address);
  next->Write(Frame(Request("NEXT")), {});
  EXPECT_EQ(ReadWire(*next), AckWire("NEXT"));
}

// A slow client that keeps reading gets large answers whole, even when they
// queue up behind each other.
TEST_F(ListenerTest, SlowButReadingClientGetsLargeAnswersWhole) {
  std::string big =
      "MSH|^~\\&|RCV|RFAC|SND|SFAC|20240101120001||ACK^A08|BIG|P|2.5\rOBX|1|TX|||" + std::string(4 << 20, 'b');
  Message big_answer = parser::ParseMessage(big);
  EndTasks end{this};
  Options options;
  // Reading takes longer in all than this limit (128 reads, 50 ms apart),
  // while no pause between two reads comes near it, even on a loaded
  // machine.
  options.stalled_write_timeout = 5s;
  std::string address =
      Start([&](const util::Context&, MessageWriter& w, Message) { w.WriteMessage(big_answer); }, options);
  auto slow = testing::DialPlain(address);
  slow->Write(Frame(Request("A")) + Frame(Request("B")), {});
  const std::string want = Frame(big + "\r");
  std::string got;
  std::vector<char> buf(64 * 1024);
  while (got.size() < 2 * want.size()) {
    size_t n = slow->Read(buf.data(), buf.size(), util::Context().WithTimeout(10s));
    if (n == 0) break;
    got.append(buf.data(), n);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(got.size(), 2 * want.size());
  EXPECT_TRUE(got == want + want);
}

// A client that reads nothing for much longer than the short limit while
// its one large answer is written (nothing earlier was queued) still gets
// it whole, and is served afterwards.
TEST_F(ListenerTest, PauseBeforeReadingALargeAnswerDoesNotCutIt) {
  std::string big =
      "MSH|^~\\&|RCV|RFAC|SND|SFAC|20240101120001||ACK^A08|BIG|P|2.5\rOBX|1|TX|||" + std::string(16 << 20, 'b');
  Message big_answer = parser::ParseMessage(big);
  std::atomic<int> failures{0};
  std::atomic<pid_t> writer{0};
  EndTasks end{this};
  Options options;
  options.stalled_write_timeout = 20ms;
  std::string address = Start(
      [&](const util::Context&, MessageWriter& w, Message m) {
        if (m.MessageID() != "BIG") return w.WriteMessage(Ack(m));
        writer = testing::ThreadID();
        try {
          w.WriteMessage(big_answer);
        } catch (const Error&) {
          ++failures;
        }
      },
      options);
  auto client = testing::DialPlain(address);
  client->Write(Frame(Request("BIG")), {});
  // The answer's write has filled the socket and waits for room.
  ASSERT_TRUE(testing::WaitUntil([&] { return writer != 0 && testing::BlockedIn(writer, {SYS_poll, SYS_ppoll}); }));
  // The client goes on reading nothing for ten times the limit.
  std::this_thread::sleep_for(200ms);
  const std::string want = Frame(big + "\r");
  std::string got;
  std::vector<char> buf(1 << 20);
  while (got.size() < want.size()) {
    size_t n = client->Read(buf.data(), buf.size(), util::Context().WithTimeout(10s));
    if (n == 0) break;
    got.append(buf.data(), n);
  }
  EXPECT_TRUE(got == want) << got.size() << " of " << want.size() << " bytes";
  client->Write(Frame(Request("AFTER")), {});
  EXPECT_EQ(ReadWire(*client), AckWire("AFTER"));
  EXPECT_EQ(failures.load(), 0);
}

// Unfinished frames of all connections together are bounded by what they
// hold, not by the room their buffers reserved. When a frame finds no room,
// the connection holding the most gives way: another's, when it holds more
// than this one would, else this one, which is closed and logged.
TEST_F(ListenerTest, UnfinishedFramesOfAllConnectionsAreBoundedAndTheOneHoldingMostGivesWay) {
  testing::LogCapture logs;
  EndTasks end{this};
  Options options;
  options.max_buffered = 256 * 1024;
  std::string address = Start(Acknowledge(), options);
  auto message = [](std::string_view id, size_t size) {
    return Request(id) + "\rOBX|1|TX|||" + std::string(size, 'x');
  };
  {
    SCOPED_TRACE("a large unfinished frame gives way to a smaller one");
    const std::string large = Frame(message("LARGE", 200 * 1024) + "\r");
    testing::RawClient holder(address);
    holder.Write(std::string_view(large).substr(0, large.size() - 10));
    ASSERT_TRUE(testing::WaitUntil([&] { return listener_->Buffered() >= 196u * 1024; }));
    testing::RawClient smaller(address);
    const std::string holder_peer = holder.LocalAddress();
    smaller.Write(Frame(message("SMALLER", 100 * 1024) + "\r"));
    EXPECT_EQ(smaller.ReadFrame(), AckWire("SMALLER"));
    EXPECT_THROW(holder.ReadFrame(), Error);
    auto record = logs.Find("closed the connection holding the most of an unfinished frame to make room for another");
    ASSERT_TRUE(record);
    EXPECT_EQ(testing::AttrText(*record, "peer"), holder_peer);
    EXPECT_EQ(testing::AttrText(*record, "forPeer"), smaller.LocalAddress());
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return listener_->Buffered() == 0; }));
  {
    SCOPED_TRACE("the frame that would hold the most is itself closed");
    const std::string small = Frame(message("SMALL", 50 * 1024) + "\r");
    testing::RawClient first(address);
    first.Write(std::string_view(small).substr(0, small.size() - 10));
    ASSERT_TRUE(testing::WaitUntil([&] { return listener_->Buffered() >= 46u * 1024; }));
    testing::RawClient greedy(address);
    const std::string huge = Frame(message("HUGE", 400 * 1024) + "\r");
    try {
      greedy.Write(std::string_view(huge).substr(0, 300 * 1024));
    } catch (const Error&) {
      // closed before it took all of it
    }
    EXPECT_TRUE(testing::WaitUntil([&] {
      for (const auto& line : logger_.Lines()) {
        if (line.starts_with("ERROR closing connection: mllp: unfinished frames of all connections would hold more "
                             "than 262144 bytes")) {
          return true;
        }
      }
      return false;
    }));
    EXPECT_THROW(greedy.ReadFrame(), Error);
    first.Write(std::string_view(small).substr(small.size() - 10));
    EXPECT_EQ(first.ReadFrame(), AckWire("SMALL"));
  }
  // What the connections held is given back once their frames are done.
  EXPECT_TRUE(testing::WaitUntil([&] { return listener_->Buffered() == 0; }));
}

// A handled message's frame goes back to the budget with its handling; its
// answer counts until it is written. A frame that then finds no room makes
// the connection whose unwritten answers hold the most give way (its
// message was handled), instead of waiting for a reader that may never
// read.
TEST_F(ListenerTest, UnwrittenAnswersCountAndGiveWayToAFrame) {
  testing::LogCapture logs;
  // Larger than any socket buffer: it waits for a reader.
  const Message big_answer = parser::ParseMessage(
      "MSH|^~\\&|RCV|RFAC|SND|SFAC|20240101120001||ACK^A08|BIG|P|2.5\rOBX|1|TX|||" + std::string(16 << 20, 'b'));
  const size_t charged = writer::DefaultEncoder.Encode(big_answer).size() - 4096;
  EndTasks end{this};
  Options options;
  // The frame and its answer fit together while it is handled; another
  // frame fits beside the answer only when the answer gives way.
  options.max_buffered = 48 << 20;
  options.write_timeout = std::chrono::hours(1);
  options.stalled_write_timeout = std::chrono::hours(1);
  std::string address = Start([&](const util::Context&, MessageWriter& w,
                                  Message m) { w.WriteMessage(m.MessageID() == "STALL" ? big_answer : Ack(m)); },
                              options);
  const auto message = [](const char* id, size_t size) {
    return Frame(Request(id) + "\rOBX|1|TX|||" + std::string(size, 'x') + "\r");
  };
  testing::RawClient stalled("127.0.0.3", address);
  stalled.Write(message("STALL", 24 << 20));
  ASSERT_TRUE(testing::WaitUntil([&] { return listener_->Buffered() == charged; })) << listener_->Buffered();
  testing::RawClient other("127.0.0.4", address);
  other.Write(message("OTHER", 36 << 20));
  EXPECT_EQ(other.ReadFrame(), AckWire("OTHER"));
  auto record = logs.Find("closed a connection with unwritten answers to make room for a frame");
  ASSERT_TRUE(record);
  EXPECT_EQ(testing::AttrText(*record, "peer"), stalled.LocalAddress());
  EXPECT_EQ(testing::AttrText(*record, "held"), std::to_string(charged));
  EXPECT_EQ(testing::AttrText(*record, "forPeer"), other.LocalAddress());
  EXPECT_TRUE(testing::WaitUntil([&] { return listener_->Buffered() == 0; }));
}

// An answer for which the budget has no room is not kept (nor one after
// it): the message was handled, its connection ends with a record once the
// answers before go out, and the others are served.
TEST_F(ListenerTest, AnAnswerThatFindsNoRoomEndsOnlyItsConnection) {
  const Message big_answer = parser::ParseMessage(
      "MSH|^~\\&|RCV|RFAC|SND|SFAC|20240101120001||ACK^A08|BIG|P|2.5\rOBX|1|TX|||" + std::string(2 << 20, 'b'));
  std::atomic<int> handled{0};
  EndTasks end{this};
  Options options;
  options.max_buffered = 1 << 20;
  std::string address = Start(
      [&](const util::Context&, MessageWriter& w, Message m) {
        ++handled;
        if (m.MessageID() == "NEXT") return w.WriteMessage(Ack(m));
        if (m.MessageID() == "AFTER") w.WriteMessage(Ack(m));
        w.WriteMessage(big_answer);
        w.WriteMessage(Ack(m));
      },
      options);
  const struct {
    const char* id;
    bool first_answered;
  } cases[] = {{"HUGE", false}, {"AFTER", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    testing::LogCapture logs;
    testing::RawClient client(address);
    client.Write(Frame(Request(c.id)));
    if (c.first_answered) {
      EXPECT_EQ(client.ReadFrame(), AckWire(c.id));
    }
    EXPECT_THROW(client.ReadFrame(), Error);
    std::optional<util::logging::Record> record;
    ASSERT_TRUE(testing::WaitUntil([&] {
      record = logs.Find("closing connection: the answer could not be written");
      return record.has_value();
    }));
    EXPECT_EQ(testing::AttrText(*record, "messageId"), c.id);
    EXPECT_EQ(testing::AttrText(*record, "err"),
              "mllp: frames and answers of all connections would hold more than 1048576 bytes");
    EXPECT_TRUE(testing::WaitUntil([&] { return listener_->Buffered() == 0; }));
  }
  EXPECT_EQ(handled.load(), 2);
  auto next = testing::DialPlain(address);
  next->Write(Frame(Request("NEXT")), {});
  EXPECT_EQ(ReadWire(*next), AckWire("NEXT"));
  EXPECT_FALSE(group_.Ctx().Stopped());
}

// A frame whose parsed form would pass the bound of bytes per byte closes
// its connection with a log record; the listener goes on.
TEST_F(ListenerTest, MessageWithTooManyPartsClosesItsConnection) {
  EndTasks end{this};
  std::string address = Start(Acknowledge());
  std::string body = "MSH|^~\\&|";
  for (int i = 0; i < 100000; ++i) body += "&&^";
  auto hostile = testing::DialPlain(address);
  hostile->Write(Frame(body + "\r"), {});
  EXPECT_TRUE(ClosedSilently(*hostile));
  EXPECT_TRUE(testing::WaitUntil([&] {
    for (const auto& line : logger_.Lines()) {
      if (line.starts_with("ERROR closing connection: message has too many parts")) return true;
    }
    return false;
  }));
  auto next = testing::DialPlain(address);
  next->Write(Frame(Request("NEXT")), {});
  EXPECT_EQ(ReadWire(*next), AckWire("NEXT"));
}

// A frame whose parsed form would be too large, with a readable header, is
// answered "AR" with the reason in ERR and logged; its connection goes on.
// Long runs of empty fields are well within the bound.
TEST_F(ListenerTest, FrameWhoseParsedFormIsTooLargeIsAnsweredAR) {
  std::atomic<int> handled{0};
  EndTasks end{this};
  Options options;
  options.max_parsed = 1 << 20;
  std::string address = Start(Acknowledge(&handled), options);
  auto repeat = [](const std::string& piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  const struct {
    const char* name;
    std::string segment;
    const char* error;  // nullptr: parsed and handled
  } cases[] = {
      {"5,000 empty fields", "ZZZ" + std::string(5000, '|'), nullptr},
      {"5,000 empty fields of an MSH with long texts", "ZZZ|" + repeat("LONGTEXT|", 20) + std::string(5000, '|'),
       nullptr},
      {"50,000 empty components", "ZZZ|" + std::string(50000, '^'), nullptr},
      {"more parts than 8 bytes per byte", "ZZZ|" + repeat("&&^", 20000),
       "message has too many parts: its parsed form would take more than 8 bytes per byte of its "},
      {"more parsed form than the listener holds", "ZZZ|" + repeat("A|", 200000),
       "the parsed form of the message would take more than the 1048576 bytes allowed for all messages"},
  };
  auto client = testing::DialPlain(address);
  int want_handled = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    const std::string id = std::string("ID") + std::to_string(&c - cases);
    client->Write(Frame(Request(id) + "\r" + c.segment + "\r"), {});
    const std::string answer = ReadWire(*client, util::Context().WithTimeout(10s));
    const std::string text = answer.substr(1, answer.size() - 3);
    if (c.error == nullptr) {
      EXPECT_EQ(answer, AckWire(id));
      EXPECT_EQ(handled.load(), ++want_handled);
      continue;
    }
    EXPECT_EQ(testing::FieldOf(text, "MSA", 1), "AR");
    EXPECT_EQ(testing::FieldOf(text, "MSA", 2), id);
    EXPECT_EQ(testing::FieldOf(text, "ERR", 8).find(c.error), 0u) << text;
    EXPECT_EQ(handled.load(), want_handled);
    auto record = logs.Find("refused a message: its parsed form is too large");
    ASSERT_TRUE(record);
    EXPECT_EQ(testing::AttrText(*record, "messageId"), id);
    EXPECT_EQ(testing::AttrText(*record, "err").find(c.error), 0u);
  }
  // The connection is still served.
  client->Write(Frame(Request("AFTER")), {});
  EXPECT_EQ(ReadWire(*client), AckWire("AFTER"));
  EXPECT_TRUE(testing::WaitUntil([&] { return listener_->Parsed() == 0 && listener_->Buffered() == 0; }));
}

// A complete frame's bytes and its parsed form count until its handling
// ends. A connection that finds no room for its frame stops reading while
// others are handled, and is served after them, not closed.
TEST_F(ListenerTest, FramesAndParsedFormsCountUntilHandledAndOthersWaitForRoom) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::vector<std::string> entered;
  bool release = false;
  EndTasks end{this};
  Options options;
  options.max_buffered = 3 << 19;
  options.max_parsed = 3 << 20;
  std::string address = Start(
      [&](const util::Context& ctx, MessageWriter& w, Message m) {
        std::unique_lock lock(mu);
        entered.push_back(m.MessageID());
        cv.notify_all();
        if (m.MessageID() == "FIRST") cv.wait(lock, ctx.StopToken(), [&] { return release; });
        lock.unlock();
        w.WriteMessage(Ack(m));
      },
      options);
  // 600 KiB of short fields each: the frames do not fit together, nor do
  // their parsed forms (four bytes per byte).
  std::string fields;
  while (fields.size() < 600 * 1024) fields += "|a";
  auto first = testing::DialPlain(address);
  first->Write(Frame(Request("FIRST") + "\rZZZ" + fields), {});
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !entered.empty(); }));
  }
  EXPECT_GE(listener_->Buffered(), 600u * 1024);
  EXPECT_GE(listener_->Parsed(), 600u * 1024);
  auto second = testing::DialPlain(address);
  second->Write(Frame(Request("SECOND") + "\rZZZ" + fields), {});
  // A small message needs nothing of either budget.
  auto normal = testing::DialPlain(address);
  normal->Write(Frame(Request("NORMAL")), {});
  EXPECT_THROW(ReadWire(*second, util::Context().WithTimeout(50ms)), Error);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(ReadWire(*first), AckWire("FIRST"));
  EXPECT_EQ(ReadWire(*second), AckWire("SECOND"));
  EXPECT_EQ(ReadWire(*normal), AckWire("NORMAL"));
  EXPECT_TRUE(testing::WaitUntil([&] { return listener_->Parsed() == 0 && listener_->Buffered() == 0; }));
  for (const auto& line : logger_.Lines()) EXPECT_FALSE(line.starts_with("ERROR")) << line;
}

// A frame that has begun and then receives nothing for the stall limit ends
// its connection with a record; a connection with no frame under way has no
// such limit.
TEST_F(ListenerTest, FrameThatMakesNoProgressEndsItsConnection) {
  EndTasks end{this};
  Options options;
  options.frame_stall_timeout = 50ms;
  std::string address = Start(Acknowledge(), options);
  testing::RawClient idle(address);
  testing::RawClient stalled(address);
  const std::string part = "\x0b" + Request("STALLED");
  stalled.Write(part);
  EXPECT_TRUE(logger_.WaitFor("ERROR closing connection: mllp: unfinished frame made no progress for 50ms (" +
                              std::to_string(part.size()) + " bytes received)"));
  EXPECT_THROW(stalled.ReadFrame(), Error);
  idle.Write(Frame(Request("IDLE")));
  EXPECT_EQ(idle.ReadFrame(), AckWire("IDLE"));
}

// Unfinished frames that others hold, a few large ones or many that each
// reach the most the budget can hold, do not keep a newcomer's messages
// out: the connections holding the most give way to them.
TEST_F(ListenerTest, UnfinishedFramesHeldByOthersDoNotStarveANewcomer) {
  EndTasks end{this};
  Options options;
  options.max_buffered = 1 << 20;
  std::string address = Start(Acknowledge(), options);
  const struct {
    const char* name;
    int holders;
    size_t each;
    size_t held;  // what the listener holds of them once they have arrived
  } attacks[] = {
      {"two frames of a quarter each", 2, 256 << 10, 500 << 10},
      {"eight frames of half each", 8, 500 << 10, 1000 << 10},
  };
  for (const auto& a : attacks) {
    SCOPED_TRACE(a.name);
    testing::LogCapture logs;
    std::vector<std::unique_ptr<testing::RawClient>> holders;
    for (int i = 0; i < a.holders; ++i) {
      holders.push_back(std::make_unique<testing::RawClient>(address));
      try {
        holders.back()->Write("\x0b" + Request("HOLD") + "\rOBX|1|TX|||" + std::string(a.each, 'h'));
      } catch (const Error&) {
        // it gave way to a later one before it could send all of it
      }
    }
    ASSERT_TRUE(testing::WaitUntil([&] { return listener_->Buffered() >= a.held; }));
    testing::RawClient newcomer(address);
    for (size_t size : {size_t{3000}, size_t{100} << 10, size_t{400} << 10}) {
      const std::string id = "SIZE" + std::to_string(size);
      newcomer.Write(Frame(Request(id) + "\rOBX|1|TX|||" + std::string(size, 'n') + "\r"));
      EXPECT_EQ(newcomer.ReadFrame(), AckWire(id));
    }
    if (a.holders > 2) {
      EXPECT_TRUE(logs.Find("closed the connection holding the most of an unfinished frame to make room for another"));
    }
    holders.clear();
    ASSERT_TRUE(testing::WaitUntil([&] { return listener_->Buffered() == 0; }));
  }
}

// Whether the client's message is answered.
bool ExchangeOn(testing::RawClient& client, const std::string& id) {
  client.Write(Frame(Request(id)));
  return client.ReadFrame() == AckWire(id);
}

// Lines of the listener's own log that begin with prefix.
size_t CountLines(const testing::RecordingLogger& logger, std::string_view prefix) {
  size_t n = 0;
  for (const auto& line : logger.Lines()) n += line.starts_with(prefix);
  return n;
}

// The hospital's working link (a message answered) and a document whose
// first half has arrived: the connections a newcomer must not cut.
struct LinkAndDocument {
  testing::RawClient working;
  testing::RawClient document;
  std::string doc = Frame(Request("DOC") + "\rOBX|1|TX|||" + std::string(64 << 10, 'd') + "\r");

  LinkAndDocument(const std::string& address, Listener& listener) : working(address), document(address) {
    const uint64_t completed = listener.Completed();
    working.Write(Frame(Request("W1")));
    EXPECT_EQ(working.ReadFrame(), AckWire("W1"));
    // The answer is on the wire a moment before the link stands as having
    // completed a message: a test that moves the clock meanwhile would have
    // it stamped after the move.
    EXPECT_TRUE(testing::WaitUntil([&] { return listener.Completed() == completed + 1; }));
    document.Write(std::string_view(doc).substr(0, doc.size() / 2));
    EXPECT_TRUE(testing::WaitUntil([&] { return listener.Buffered() > 0; }));
  }
};

// Newcomers at the cap take the places of connections that never completed
// a message; the hospital's working link and a document under way stay,
// and are served afterwards.
TEST_F(ListenerTest, NewcomersTakeThePlacesOfConnectionsThatHaveDoneLeast) {
  testing::LogCapture logs;
  EndTasks end{this};
  Options options;
  options.max_connections = 4;
  std::string address = Start(Acknowledge(), options);
  LinkAndDocument held(address, *listener_);
  auto& [working, document, doc] = held;
  std::vector<std::unique_ptr<testing::RawClient>> churn;
  for (size_t i = 0; i < 10; ++i) {
    churn.push_back(std::make_unique<testing::RawClient>(address));
    ASSERT_TRUE(testing::WaitUntil([&] { return CountLines(logger_, "INFO new connection") == i + 3; }));
  }
  testing::RawClient probe(address);
  probe.Write(Frame(Request("PROBE")));
  EXPECT_EQ(probe.ReadFrame(), AckWire("PROBE"));
  document.Write(std::string_view(doc).substr(doc.size() / 2));
  EXPECT_EQ(document.ReadFrame(), AckWire("DOC"));
  working.Write(Frame(Request("W2")));
  EXPECT_EQ(working.ReadFrame(), AckWire("W2"));
  // Two of the ten fill the cap; the others and the probe each made room.
  const auto records = logs.Named("closed the connection idle longest to make room for a new one");
  EXPECT_EQ(records.size(), 9u);
  for (const auto& r : records) EXPECT_EQ(testing::AttrText(r, "standing"), "no message completed");
}

// One address holding many connections cannot buy the working link's
// standing with a message each: at the cap its own connections give way to
// its newcomers and to those of a third address, not the hospital's link
// idle longest.
TEST_F(ListenerTest, AtTheCapTheAddressHoldingMostConnectionsGivesWay) {
  EndTasks end{this};
  Options options;
  options.max_connections = 4;
  std::string address = Start(Acknowledge(), options);
  testing::RawClient hospital("127.0.0.2", address);
  ASSERT_TRUE(ExchangeOn(hospital, "H1"));
  std::vector<std::unique_ptr<testing::RawClient>> others;
  for (int i = 0; i < 3; ++i) {
    others.push_back(std::make_unique<testing::RawClient>("127.0.0.3", address));
    ASSERT_TRUE(ExchangeOn(*others.back(), "X" + std::to_string(i)));
  }
  // Each sends again: the hospital's link is the working link idle longest.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ExchangeOn(*others[i], "X" + std::to_string(i) + "B"));
  // Inside the address, the connection idle longest gives way.
  const struct {
    const char* from;
    size_t gives_way;
  } newcomers[] = {{"127.0.0.3", 0}, {"127.0.0.4", 1}};
  for (const auto& n : newcomers) {
    SCOPED_TRACE(n.from);
    testing::LogCapture logs;
    auto newcomer = std::make_unique<testing::RawClient>(n.from, address);
    EXPECT_TRUE(ExchangeOn(*newcomer, "NEW"));
    auto record = logs.Find("closed the connection idle longest to make room for a new one");
    ASSERT_TRUE(record);
    EXPECT_EQ(testing::AttrText(*record, "peer"), others[n.gives_way]->LocalAddress());
    EXPECT_EQ(testing::AttrText(*record, "standing"), "recent message");
    EXPECT_TRUE(ExchangeOn(hospital, std::string("H-") + n.from));
    others.push_back(std::move(newcomer));
  }
}

// A newcomer of the address holding the most connections, none of which
// can give way (one is handled), is closed itself rather than take the
// place of another address's connection.
TEST_F(ListenerTest, ANewcomerOfTheAddressHoldingMostIsClosedWhenNoneOfItsOwnCanGiveWay) {
  testing::LogCapture logs;
  Gate gate;
  EndTasks end{this};
  Options options;
  options.max_connections = 3;
  std::string address = Start(gate.Handler("BUSY"), options);
  testing::RawClient hospital("127.0.0.2", address);
  ASSERT_TRUE(ExchangeOn(hospital, "H1"));
  testing::RawClient third("127.0.0.4", address);
  testing::RawClient busy("127.0.0.3", address);
  busy.Write(Frame(Request("BUSY")));
  ASSERT_TRUE(gate.WaitInside());
  testing::RawClient refused("127.0.0.3", address);
  EXPECT_THROW(refused.ReadFrame(), Error);
  // Logged once the newcomer is closed.
  std::optional<util::logging::Record> record;
  ASSERT_TRUE(testing::WaitUntil([&] {
    record = logs.Find("closed a new connection: its address holds more connections than those that could make room");
    return record.has_value();
  }));
  EXPECT_EQ(testing::AttrText(*record, "newPeer"), refused.LocalAddress());
  EXPECT_EQ(testing::AttrText(*record, "addressConnections"), "2");
  gate.Release();
  EXPECT_EQ(busy.ReadFrame(), AckWire("BUSY"));
  EXPECT_TRUE(ExchangeOn(hospital, "H2"));
  EXPECT_TRUE(ExchangeOn(third, "THIRD"));
}

// Unfinished frames of one address, working links all, give way to the
// frame of another address that holds less: a newcomer's, and the
// hospital's link's frame larger than any one of them.
TEST_F(ListenerTest, UnfinishedFramesOfTheAddressHoldingMostGiveWayWhateverTheirStanding) {
  EndTasks end{this};
  Options options;
  options.max_buffered = 1 << 20;
  std::string address = Start(Acknowledge(), options);
  testing::RawClient hospital("127.0.0.2", address);
  hospital.Write(Frame(Request("H1")));
  ASSERT_EQ(hospital.ReadFrame(), AckWire("H1"));
  const struct {
    const char* name;
    bool from_hospital;
    size_t size;
  } cases[] = {
      {"a newcomer of a third address", false, 300 << 10},
      {"the hospital's working link", true, 400 << 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    std::vector<std::unique_ptr<testing::RawClient>> holders;
    for (int i = 0; i < 3; ++i) {
      holders.push_back(std::make_unique<testing::RawClient>("127.0.0.3", address));
      holders.back()->Write(Frame(Request("T" + std::to_string(i))));
      ASSERT_EQ(holders.back()->ReadFrame(), AckWire("T" + std::to_string(i)));
      holders.back()->Write("\x0b" + Request("HOLD") + "\rOBX|1|TX|||" + std::string(200 << 10, 'h'));
    }
    ASSERT_TRUE(testing::WaitUntil([&] { return listener_->Buffered() >= 3 * (196u << 10); }));
    std::optional<testing::RawClient> newcomer;
    if (!c.from_hospital) newcomer.emplace("127.0.0.4", address);
    testing::RawClient& sender = c.from_hospital ? hospital : *newcomer;
    sender.Write(Frame(Request("BIG") + "\rOBX|1|TX|||" + std::string(c.size, 'b') + "\r"));
    EXPECT_EQ(sender.ReadFrame(), AckWire("BIG"));
    auto record = logs.Find("closed the connection holding the most of an unfinished frame to make room for another");
    ASSERT_TRUE(record);
    EXPECT_TRUE(testing::AttrText(*record, "peer").starts_with("127.0.0.3:"));
    holders.clear();
    ASSERT_TRUE(testing::WaitUntil([&] { return listener_->Buffered() == 0; }));
  }
}

// Unfinished frames that trickle (a byte now and then, never long enough
// apart for the stall limit) give way, while the budget is short, to a
// frame that keeps its pace: of working links of the same address, and of
// many addresses each holding less than that frame.
TEST_F(ListenerTest, FramesThatTrickleGiveWayToOneThatKeepsItsPace) {
  util::ManualClock clock;
  EndTasks end{this};
  Options options;
  options.max_buffered = 1 << 20;
  options.clock = &clock;
  std::string address = Start(Acknowledge(), options);
  const struct {
    const char* name;
    const char* holders[3];
    const char* requester;
  } cases[] = {
      {"working links of one address, and one more of it", {"127.0.0.3", "127.0.0.3", "127.0.0.3"}, "127.0.0.3"},
      {"one holder each of many addresses", {"127.0.0.4", "127.0.0.5", "127.0.0.6"}, "127.0.0.7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RawClient requester(c.requester, address);
    ASSERT_TRUE(ExchangeOn(requester, "R1"));
    std::vector<std::unique_ptr<testing::RawClient>> holders;
    for (const char* from : c.holders) {
      holders.push_back(std::make_unique<testing::RawClient>(from, address));
      ASSERT_TRUE(ExchangeOn(*holders.back(), "T"));
      holders.back()->Write("\x0b" + Request("HOLD") + "\rOBX|1|TX|||" + std::string(200 << 10, 'h'));
    }
    ASSERT_TRUE(testing::WaitUntil([&] { return listener_->Buffered() >= 3 * (196u << 10); }));
    // They send nothing more for longer than the pace limit.
    clock.Advance(2s);
    requester.Write(Frame(Request("BIG") + "\rOBX|1|TX|||" + std::string(400 << 10, 'b') + "\r"));
    EXPECT_EQ(requester.ReadFrame(), AckWire("BIG"));
    holders.clear();
    ASSERT_TRUE(testing::WaitUntil([&] { return listener_->Buffered() == 0; }));
  }
}

// A working link keeps its standing for a while after its last message;
// later it gives way before a connection receiving a frame.
TEST_F(ListenerTest, AWorkingLinkGivesWayOnceItsLastMessageIsLongAgo) {
  testing::LogCapture logs;
  util::ManualClock clock;
  EndTasks end{this};
  Options options;
  options.max_connections = 2;
  options.clock = &clock;
  std::string address = Start(Acknowledge(), options);
  LinkAndDocument held(address, *listener_);
  auto& [working, document, doc] = held;
  clock.Advance(std::chrono::minutes(10));
  testing::RawClient newcomer(address);
  newcomer.Write(Frame(Request("NEW")));
  EXPECT_EQ(newcomer.ReadFrame(), AckWire("NEW"));
  EXPECT_THROW(working.ReadFrame(), Error);
  auto record = logs.Find("closed the connection idle longest to make room for a new one");
  ASSERT_TRUE(record);
  EXPECT_EQ(testing::AttrText(*record, "standing"), "no recent message");
  document.Write(std::string_view(doc).substr(doc.size() / 2));
  EXPECT_EQ(document.ReadFrame(), AckWire("DOC"));
}

// A newcomer whose thread cannot start takes the place of a connection that
// has done least, as at the cap, instead of being closed.
TEST_F(ListenerTest, NoThreadForANewcomerMakesAConnectionThatHasDoneLeastGiveWay) {
  testing::LogCapture logs;
  std::atomic<bool> fail_next{false};
  std::atomic<int> pauses{0};
  EndTasks end{this};
  Options options;
  options.spawn = [&](util::TaskGroup& group, util::TaskGroup::Task task) {
    if (fail_next.exchange(false)) throw std::system_error(EAGAIN, std::generic_category(), "thread start");
    group.Spawn(std::move(task));
  };
  options.pause = [&](const util::Context&, std::chrono::nanoseconds) { ++pauses; };
  std::string address = Start(Acknowledge(), options);
  testing::RawClient idle(address);
  ASSERT_TRUE(logger_.WaitFor("INFO new connection"));
  fail_next = true;
  testing::RawClient newcomer(address);
  newcomer.Write(Frame(Request("NEW")));
  EXPECT_EQ(newcomer.ReadFrame(), AckWire("NEW"));
  EXPECT_THROW(idle.ReadFrame(), Error);
  auto record = logs.Find("closed a connection to make room for a new one");
  ASSERT_TRUE(record);
  EXPECT_EQ(testing::AttrText(*record, "peer"), idle.LocalAddress());
  EXPECT_EQ(testing::AttrText(*record, "newPeer"), newcomer.LocalAddress());
  EXPECT_EQ(testing::AttrText(*record, "standing"), "no message completed");
  EXPECT_NE(testing::AttrText(*record, "err").find("thread start"), std::string::npos);
  EXPECT_EQ(pauses.load(), 1);
}

// With no descriptor left for a newcomer that waits, a connection that has
// done least gives way, as at the cap; with nobody waiting, none does.
TEST_F(ListenerTest, NoDescriptorForANewcomerMakesAConnectionThatHasDoneLeastGiveWay) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "needs free descriptors for the sanitizer runtime";
#endif
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  testing::LogCapture logs;
  EndTasks end{this};
  Options options;
  options.accept_retry_pause = 1ms;
  options.pause = [](const util::Context&, std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  std::string address = Start(Acknowledge(), options);
  testing::RawClient idle(address);
  ASSERT_TRUE(logger_.WaitFor("INFO new connection"));
  // The waiting accept takes the first newcomer with the descriptor it
  // holds; the second finds none free but the idle connection's, and once
  // it is in, the next accept fails with nobody waiting.
  ASSERT_TRUE(testing::WaitUntil([] { return testing::AThreadIsIn(SYS_accept4); }));
  int first = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int second = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  ASSERT_TRUE(LeaveNoFreeDescriptor(saved));
  const int first_connected = ConnectLoopback(first, address);
  const int second_connected = ConnectLoopback(second, address);
  const bool made_room = testing::WaitUntil([&] { return CountLines(logger_, "INFO new connection") == 3; });
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_EQ(first_connected, 0);
  ASSERT_EQ(second_connected, 0);
  ASSERT_TRUE(made_room);
  Conn first_conn(first, nullptr);
  Conn second_conn(second, nullptr);
  for (Conn* conn : {&first_conn, &second_conn}) {
    conn->Write(Frame(Request("FD")), {});
    EXPECT_EQ(ReadWire(*conn), AckWire("FD"));
  }
  EXPECT_THROW(idle.ReadFrame(), Error);
  EXPECT_EQ(logs.Named("closed a connection to make room for a new one").size(), 1u);
  auto record = logs.Find("closed a connection to make room for a new one");
  ASSERT_TRUE(record);
  EXPECT_EQ(testing::AttrText(*record, "peer"), idle.LocalAddress());
  EXPECT_EQ(testing::AttrText(*record, "err"), "accept: Too many open files");
}

}  // namespace
}  // namespace varnel::hl7::mllp::listener
