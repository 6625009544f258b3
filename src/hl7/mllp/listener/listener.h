// The MLLP listener: accepts TCP (or TLS) connections and hands every
// received message to a handler, one message at a time per listener.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "hl7/message.h"
#include "hl7/mllp/mllp.h"
#include "hl7/mllp/tls.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/logging/logger.h"
#include "util/taskgroup.h"

namespace varnel::hl7::mllp::listener {

// How a handler answers on the connection its message came from.
class MessageWriter {
 public:
  virtual ~MessageWriter() = default;
  // Encodes the message with the default encoder. The listener writes it,
  // framed, once the handler has returned and the listener's lock is free;
  // a failed write ends only that connection, with an error record, and so
  // does an answer for which the listener's memory budget has no room.
  virtual void WriteMessage(const Message& message) = 0;
  // Runs `then` once the answers written so far have gone out (or could
  // not), on the connection's thread and outside the listener's lock: for
  // work of the handler that must not delay them, such as flushing what it
  // printed. By default at once. An error it throws ends the connection's
  // task as the handler's own would.
  virtual void AfterWritten(std::function<void()> then) { then(); }
};

class MessageReadWriter : public MessageWriter {
 public:
  virtual Message ReadMessage() = 0;
};

class MessageHandler {
 public:
  virtual ~MessageHandler() = default;
  // Called under the listener's lock. A thrown error ends the connection's
  // task with that error (and so fails the task group), after the answers
  // written so far have been sent.
  virtual void HandleMessage(const util::Context& ctx, MessageWriter& writer, Message message) = 0;
};

class MessageHandlerFunc final : public MessageHandler {
 public:
  using Func = std::function<void(const util::Context&, MessageWriter&, Message)>;
  explicit MessageHandlerFunc(Func func) : func_(std::move(func)) {}
  void HandleMessage(const util::Context& ctx, MessageWriter& writer, Message message) override {
    func_(ctx, writer, std::move(message));
  }

 private:
  Func func_;
};

// Time-outs and pauses, replaceable in tests.
struct Options {
  // Limit of writing one message's answers. The answers are written after
  // the handler has returned and released the listener's lock, so a peer
  // that reads slowly or not at all holds up only its own connection,
  // which is closed when the limit passes.
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(30);
  // When earlier answers still wait unread in the connection's send queue,
  // an answer whose write makes no progress for this long closes the
  // connection.
  std::chrono::nanoseconds stalled_write_timeout = std::chrono::seconds(1);
  // Limit of the TLS handshake of an accepted connection.
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(10);
  // A frame that has begun and then receives nothing for this long closes
  // its connection.
  std::chrono::nanoseconds frame_stall_timeout = std::chrono::seconds(30);
  // While the frame budget is short, a frame under way that has taken
  // longer than this for its last 64 KiB (a trickle, which the stall limit
  // does not end) gives way before every other connection.
  std::chrono::nanoseconds frame_pace_limit = std::chrono::seconds(1);
  // A connection that completed a message this recently is the hospital's
  // working link: it gives way to a newcomer only when no other connection
  // can, and never to a frame of a connection that is not one.
  std::chrono::nanoseconds working_link_for = std::chrono::minutes(10);
  // Pause after accept ran out of descriptors or memory, or a connection's
  // thread could not start, with nothing to make room with.
  std::chrono::nanoseconds accept_retry_pause = std::chrono::milliseconds(100);
  size_t max_message_size = kMaxMessageSize;
  // Connections served at once. A newcomer past it, or one that finds no
  // free descriptor or no thread, takes the place of a connection that
  // gives way (see listener_internal.h: one of the peer address holding the
  // most connections, of those first one that never completed a message,
  // idle longest first); with every connection busy handling a message, or
  // its own address holding more, the newcomer is closed.
  size_t max_connections = 1000;
  // Bytes of frames that all connections together may hold: unfinished
  // ones, complete ones until their handling ends, and answers until they
  // are written (beyond 4 KiB per connection). A frame that finds no room
  // makes a connection give way (one that trickles or whose answers wait
  // for their reader, else one of the address holding the most), waits for
  // complete frames to be handled, or else closes its connection; an
  // answer that finds none ends its connection.
  size_t max_buffered = size_t{256} << 20;
  // Bytes of parsed forms of messages (beyond a small allowance each) that
  // all connections together may hold until their handling ends. A parse
  // that finds no room waits for others to be handled; a message that
  // would need more than all of it is answered "AR".
  size_t max_parsed = size_t{512} << 20;
  // Tells when a message was completed, for the working link's standing
  // (nullptr: the system's clock).
  const util::Clock* clock = nullptr;
  // How the accept loop pauses; the default sleeps unless the context ends.
  std::function<void(const util::Context&, std::chrono::nanoseconds)> pause;
  // How a connection's task starts; the default spawns it in the group.
  std::function<void(util::TaskGroup&, util::TaskGroup::Task)> spawn;
};

class Listener {
 public:
  // No logger means the silent one.
  Listener(std::string listen_address, util::logging::Logger* logger, std::shared_ptr<MessageHandler> handler,
           Options options = {});
  // Stops accepting when the accept loop still runs and waits for it;
  // connection tasks belong to the task group and are not waited for.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds and listens, then accepts in the background until the run
  // context ends or accepting fails. Each connection runs as a task of
  // the group. No TLS settings means plain TCP. Returns the bound address;
  // throws when the socket cannot listen.
  std::string Listen(const util::Context& ctx, util::TaskGroup& group,
                     std::shared_ptr<const TLSSettings> tls = nullptr);

  // Blocks until the accept loop has ended.
  void Wait();
  bool Done() const;
  // Bytes of frames that the connections hold now, counted against
  // Options::max_buffered.
  size_t Buffered() const;
  // Bytes of parsed forms held now, counted against Options::max_parsed.
  size_t Parsed() const;
  // Messages handled and answered so far, each counted once its
  // connection stands as having completed it.
  uint64_t Completed() const;

  util::logging::Logger& Logger() const { return *logger_; }

 private:
  struct Shared;
  struct Connection;
  class ConnWriter;
  // The task of one accepted connection: reads and serves its frames until
  // it ends.
  static void ServeConnection(Shared& shared, Connection& self, int fd);
  // One complete frame: parse, handling and answer. False ends the
  // connection.
  static bool ServeFrame(Shared& shared, Connection& self, ConnWriter& writer, std::string& bytes);
  // Answers "AR" to a frame whose parsed form is too large, when its
  // header can be read. False ends the connection.
  static bool Refuse(Shared& shared, ConnWriter& writer, std::string& bytes, const Error& err);
  void Admit(int fd, const util::Context& run, util::TaskGroup& group);
  void AcceptLoop(std::unique_ptr<ListenSocket> socket, util::Context run, util::TaskGroup* group);

  std::string listen_address_;
  util::logging::Logger* logger_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<util::CancelScope> scope_;
  std::jthread accept_;
};

std::unique_ptr<Listener> New(std::string listen_address, util::logging::Logger* logger,
                              std::shared_ptr<MessageHandler> handler, Options options = {});

}  // namespace varnel::hl7::mllp::listener
