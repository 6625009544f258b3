#include "hl7/mllp/listener/listener.h"

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <list>
#include <cerrno>
#include <stop_token>

#include "hl7/ack/ack.h"
#include "hl7/dumper/dumper.h"
#include "hl7/parser/parser.h"
#include "hl7/reader/reader.h"
#include "hl7base/compact.h"
#include "util/clock.h"
#include "util/logging/slog.h"

namespace varnel::hl7::mllp::listener {

namespace logging = util::logging;

struct Listener::Shared {
  std::shared_ptr<MessageHandler> handler;
  logging::Logger* logger;
  Options options;
  std::shared_ptr<const TLSSettings> tls;
  std::string address;
  // Serialises the handling of messages from every connection.
  std::mutex mutex;
  std::shared_ptr<BufferBudget> frames;
  BufferBudget parsed{0};

  // The connections, for the cap and for making room.
  std::mutex conns_mu;
  std::list<Connection*> conns;
  // Connections counted against the cap: those made room for are not.
  size_t serving = 0;
  // Orders acceptances and complete frames: the lowest stamp is the
  // connection idle longest.
  uint64_t stamp = 0;

  mutable std::mutex done_mu;
  std::condition_variable done_cv;
  bool done = false;

  explicit Shared(size_t max_parsed) : parsed(max_parsed) {}
};

// One accepted connection as the listener keeps track of it. Fields below
// the scope are guarded by Shared::conns_mu.
struct Listener::Connection {
  explicit Connection(const util::Context& run) : scope(run) {}
  // Ends the connection's reading and writing when the run ends or room
  // is made.
  util::CancelScope scope;
  std::string peer;
  std::list<Connection*>::iterator pos;
  uint64_t stamp = 0;
  // A complete frame is being parsed, handled or answered.
  bool busy = false;
  // Closed to make room for a new connection.
  bool evicted = false;
};

namespace {

// Failures of a connection that an operator should hear of: limits of the
// listener, not a peer's ordinary end or bad frame.
bool IsLimit(const std::exception& e) {
  const auto* err = dynamic_cast<const Error*>(&e);
  return err != nullptr &&
         (errors::Is(*err, hl7base::detail::ErrTooManyParts) || errors::Is(*err, ErrMessageTooLarge) ||
          errors::Is(*err, ErrBufferLimit));
}

// Frames from this size on leave memory behind that is worth giving back
// to the system once they are handled.
constexpr size_t kTrimAfter = size_t{1} << 20;

void GiveMemoryBack() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

// Blocks of a large message (its buffer, the lists of its parsed form) come
// straight from the system and go back to it when freed. Left to itself,
// the C library raises this bound after each large block it frees, up to
// 32 MiB, and keeps what lies below it in its per-thread pools, which the
// service then holds for good after a burst of large messages.
void TakeLargeBlocksFromTheSystem() {
#ifdef __GLIBC__
  static std::once_flag once;
  std::call_once(once, [] { ::mallopt(M_MMAP_THRESHOLD, 1 << 20); });
#endif
}

}  // namespace

// The connection's side of a handler's answers: default encoder, framing,
// and a write limit. A failed write leaves a partial frame behind, so the
// connection is shut down; the error goes on to the handler, and the
// listener ends the connection once the handler returns.
class Listener::ConnWriter final : public MessageWriter {
 public:
  ConnWriter(MessageByteWriter& out, Conn& conn, std::string peer, const util::Context& ctx,
             std::chrono::nanoseconds write_timeout, std::chrono::nanoseconds stalled_write_timeout)
      : out_(out), conn_(conn), peer_(std::move(peer)), ctx_(ctx), write_timeout_(write_timeout) {
    // Answers still queued unread: a peer that does not read any more gets
    // only a short time to take the next one.
    conn_.SetWriteProgressLimit(stalled_write_timeout, true);
  }

  void WriteMessage(const Message& message) override {
    // Nothing more goes out after a failed write; the same error again
    // keeps it recognisable.
    if (failure_) std::rethrow_exception(failure_);
    try {
      reader::Writer(out_).WriteMessage(
          message, write_timeout_.count() > 0
                       ? ctx_.WithTimeout(std::chrono::duration_cast<util::Context::Duration>(write_timeout_))
                       : ctx_);
    } catch (...) {
      conn_.Shutdown();
      if (!failure_) failure_ = std::current_exception();
      throw;
    }
  }
  // A write failed: the connection is done, also for frames already read.
  bool Failed() const { return failure_ != nullptr; }
  // Whether e is the failure of a write (thrown on unchanged).
  bool IsFailure(const std::exception_ptr& e) const { return failure_ != nullptr && e == failure_; }
  const std::string& Peer() const { return peer_; }

  // The answer to the message did not reach the peer: it went away or
  // stopped reading. The message itself was handled.
  void ReportFailure(const std::string& message_id) const {
    // At the end of the run every connection ends; nothing to report.
    if (ctx_.Stopped()) return;
    std::string why = "unknown error";
    try {
      std::rethrow_exception(failure_);
    } catch (const std::exception& e) {
      why = e.what();
    } catch (...) {
    }
    logging::LogError("closing connection: the answer could not be written",
                      {{"peer", peer_}, {"messageId", message_id}, {"err", why}});
  }

 private:
  MessageByteWriter& out_;
  Conn& conn_;
  std::string peer_;
  const util::Context& ctx_;
  std::chrono::nanoseconds write_timeout_;
  std::exception_ptr failure_;
};

Listener::Listener(std::string listen_address, logging::Logger* logger, std::shared_ptr<MessageHandler> handler,
                   Options options)
    : listen_address_(std::move(listen_address)),
      logger_(&logging::OrNop(logger)),
      shared_(std::make_shared<Shared>(options.max_parsed)) {
  shared_->handler = std::move(handler);
  shared_->logger = logger_;
  if (!options.spawn) {
    options.spawn = [](util::TaskGroup& group, util::TaskGroup::Task task) { group.Spawn(std::move(task)); };
  }
  shared_->frames = std::make_shared<BufferBudget>(options.max_buffered);
  if (!options.pause) {
    options.pause = [](const util::Context& ctx, std::chrono::nanoseconds d) {
      util::SleepFor(ctx, std::chrono::duration_cast<util::Context::Duration>(d));
    };
  }
  shared_->options = std::move(options);
}

Listener::~Listener() {
  if (scope_) scope_->Cancel();
  if (accept_.joinable()) accept_.join();
}

std::unique_ptr<Listener> New(std::string listen_address, logging::Logger* logger,
                              std::shared_ptr<MessageHandler> handler, Options options) {
  return std::make_unique<Listener>(std::move(listen_address), logger, std::move(handler), std::move(options));
}

std::string Listener::Listen(const util::Context& ctx, util::TaskGroup& group, std::shared_ptr<const TLSSettings> tls) {
  if (accept_.joinable()) throw Error("mllp: listener is already listening");
  TakeLargeBlocksFromTheSystem();
  auto socket = std::make_unique<ListenSocket>(listen_address_);
  shared_->address = socket->Address();
  shared_->tls = std::move(tls);
  const TLSSettings* t = shared_->tls.get();
  logging::LogInfo("listening for incoming MLLP HL7 connections",
                   {{"addr", shared_->address},
                    {"useTLS", t != nullptr},
                    {"requireClientCertificate", t != nullptr && t->RequireClientCertificate()}});
  if (t != nullptr && t->RequireClientCertificate() && !t->HasCARoots()) {
    logging::LogWarn("client certificates are verified against the system's trusted roots: no ca_roots_file given",
                     {{"addr", shared_->address}});
  }
  scope_ = std::make_unique<util::CancelScope>(ctx);
  accept_ = std::jthread([this, s = std::move(socket), ctx, g = &group]() mutable {
    AcceptLoop(std::move(s), ctx, g);
  });
  return shared_->address;
}

void Listener::AcceptLoop(std::unique_ptr<ListenSocket> socket, util::Context run, util::TaskGroup* group) {
  std::shared_ptr<Shared> shared = shared_;
  const util::Context& own = scope_->Ctx();
  auto raise_done = [&] {
    std::lock_guard lock(shared->done_mu);
    shared->done = true;
    shared->done_cv.notify_all();
  };
  try {
    // The closer: the end of the run (or of this listener) wakes accept.
    ListenSocket* sock = socket.get();
    std::stop_callback closer(own.StopToken(), [sock] { sock->Shutdown(); });
    for (;;) {
      int fd = socket->Accept();
      if (fd < 0) {
        int err = errno;
        AcceptError kind = own.Stopped() ? AcceptError::Fatal : ClassifyAcceptError(err);
        if (kind == AcceptError::Retry) continue;
        if (kind == AcceptError::Pause) {
          shared->options.pause(own, shared->options.accept_retry_pause);
          continue;
        }
        std::string why = own.Stopped() ? "use of closed network connection" : errors::ErrnoText(err);
        logger_->Errorf("accept: {}", fmt::format("accept tcp {}: {}", shared->address, why));
        logger_->Infof("stopped listening on {}", shared->address);
        break;
      }
      Admit(fd, run, *group);
    }
  } catch (const std::exception& e) {
    logger_->Errorf("accept: {}", e.what());
    logger_->Infof("stopped listening on {}", shared->address);
  }
  socket.reset();
  raise_done();
}

// Takes an accepted connection in, making room at the cap, and starts its
// task.
void Listener::Admit(int fd, const util::Context& run, util::TaskGroup& group) {
  std::shared_ptr<Shared> shared = shared_;
  auto self = std::make_shared<Connection>(run);
  self->peer = RemoteAddressOf(fd);
  {
    std::lock_guard lock(shared->conns_mu);
    if (shared->serving >= shared->options.max_connections) {
      // Idle connections must not lock newcomers out: the one idle longest
      // gives way. One whose frame is under way stays.
      Connection* idle = nullptr;
      for (Connection* c : shared->conns) {
        if (!c->busy && !c->evicted && (idle == nullptr || c->stamp < idle->stamp)) idle = c;
      }
      if (idle == nullptr) {
        ::close(fd);
        logger_->Errorf("closed a new connection: {} connections are open, the most this listener serves",
                        shared->options.max_connections);
        return;
      }
      idle->evicted = true;
      --shared->serving;
      idle->scope.Cancel();
      logging::LogWarn("closed the connection idle longest to make room for a new one",
                       {{"peer", idle->peer},
                        {"newPeer", self->peer},
                        {"maxConnections", static_cast<int64_t>(shared->options.max_connections)}});
    }
    ++shared->serving;
    self->stamp = ++shared->stamp;
    self->pos = shared->conns.insert(shared->conns.end(), self.get());
  }
  // Leaves the list before the descriptor is closed, so that making room
  // never touches a descriptor that is gone.
  auto leave = [shared](Connection& c) {
    std::lock_guard lock(shared->conns_mu);
    shared->conns.erase(c.pos);
    if (!c.evicted) --shared->serving;
  };
  try {
    shared->options.spawn(group, [shared, self, fd, leave](const util::Context&) {
      struct Leave {
        const decltype(leave)& f;
        Connection& c;
        ~Leave() { f(c); }
      } left{leave, *self};
      ServeConnection(*shared, *self, fd);
    });
  } catch (const std::exception& e) {
    // No thread for the connection (a process or address-space limit):
    // like running out of descriptors, it ends only this connection.
    leave(*self);
    ::close(fd);
    logger_->Errorf("closed a new connection: {}", e.what());
    shared->options.pause(scope_->Ctx(), shared->options.accept_retry_pause);
  }
}

void Listener::ServeConnection(Shared& shared, Connection& self, int fd) {
  const util::Context& ctx = self.scope.Ctx();
  logging::Logger& logger = *shared.logger;
  logger.Info("new connection");
  struct Closing {
    logging::Logger& logger;
    ~Closing() { logger.Info("closing connection"); }
  } closing{logger};

  std::unique_ptr<Conn> conn;
  try {
    conn = ServerConn(fd, shared.tls.get());
    if (conn->IsTLS()) {
      conn->Handshake(
          ctx.WithTimeout(std::chrono::duration_cast<util::Context::Duration>(shared.options.handshake_timeout)));
    }
  } catch (const std::exception&) {
    return;
  }
  Configuration config = DefaultConfiguration();
  config.max_message_size = shared.options.max_message_size;
  config.budget = shared.frames;
  ReadWriter framed(config, *conn);
  dumper::Dumper dump(framed, "incoming", shared.logger);
  ConnWriter writer(dump, *conn, self.peer, ctx, shared.options.write_timeout, shared.options.stalled_write_timeout);
  for (;;) {
    std::string bytes;
    size_t charge = 0;
    try {
      bytes = framed.GetReader().ReadMessageBytes(ctx, charge);
    } catch (const std::exception& e) {
      // The end of the stream, a bad frame or a failed handshake: the
      // connection ends unanswered.
      if (IsLimit(e)) logger.Errorf("closing connection: {}", e.what());
      return;
    }
    dump.Dump("incoming HL7 message", bytes);
    const size_t size = bytes.size();
    bool more;
    {
      // The frame's bytes stay counted until its handling ends; others may
      // wait for them meanwhile.
      shared.frames->Settle(charge);
      struct Release {
        BufferBudget& budget;
        size_t n;
        ~Release() { budget.GiveSettled(n); }
      } release{*shared.frames, charge};
      more = ServeFrame(shared, self, writer, bytes);
    }
    if (size >= kTrimAfter) GiveMemoryBack();
    if (!more) return;
  }
}

bool Listener::ServeFrame(Shared& shared, Connection& self, ConnWriter& writer, std::string& bytes) {
  namespace hd = hl7base::detail;
  const util::Context& ctx = self.scope.Ctx();
  {
    std::lock_guard lock(shared.conns_mu);
    // Room was made with this connection while its frame came in.
    if (self.evicted) return false;
    self.busy = true;
  }
  struct Idle {
    Shared& shared;
    Connection& self;
    ~Idle() {
      std::lock_guard lock(shared.conns_mu);
      self.busy = false;
      self.stamp = ++shared.stamp;
    }
  } idle{shared, self};

  Message message;
  for (;;) {
    const uint64_t seen = shared.parsed.Releases();
    try {
      message = parser::ParseMessage(bytes, shared.parsed);
      break;
    } catch (const Error& e) {
      if (errors::IsExactly(e, hl7base::ErrBudgetSpent)) {
        // Parsed messages of other connections hold the memory: this one
        // waits until one of them is handled.
        bool released;
        try {
          released = shared.parsed.WaitForRelease(seen, ctx);
        } catch (const std::exception&) {
          return false;  // the run ends
        }
        if (released) continue;
        shared.logger->Errorf("closing connection: {}", e.Text());
        return false;
      }
      if (errors::Is(e, hd::ErrTooManyParts) || errors::Is(e, hl7base::ErrOverBudget)) {
        return Refuse(shared, writer, bytes, e);
      }
      // A message that does not parse: the connection ends unanswered.
      return false;
    } catch (const std::exception&) {
      return false;
    }
  }

  const std::string id = message.MessageID();
  {
    std::lock_guard lock(shared.mutex);
    try {
      shared.handler->HandleMessage(ctx, writer, std::move(message));
    } catch (...) {
      if (!writer.IsFailure(std::current_exception())) throw;
    }
  }
  if (!writer.Failed()) return true;
  writer.ReportFailure(id);
  return false;
}

bool Listener::Refuse(Shared& shared, ConnWriter& writer, const std::string& bytes, const Error& err) {
  // The header alone, parsed by itself; a header that is itself too large
  // leaves nobody to answer.
  Message header;
  try {
    header = parser::ParseMessage(std::string_view(bytes).substr(0, bytes.find('\r')));
  } catch (const std::exception& e) {
    shared.logger->Errorf("closing connection: {}", err.Text());
    return false;
  }
  const std::string id = header.MessageID();
  logging::LogError("refused a message: its parsed form is too large",
                    {{"peer", writer.Peer()}, {"messageId", id}, {"err", err.Text()}});
  const Error reason(err.Text());
  try {
    writer.WriteMessage(ack::From(header).ReplyWithCode("AR", &reason));
  } catch (const std::exception&) {
    writer.ReportFailure(id);
    return false;
  }
  return true;
}

void Listener::Wait() {
  std::unique_lock lock(shared_->done_mu);
  shared_->done_cv.wait(lock, [this] { return shared_->done; });
}

size_t Listener::Buffered() const { return shared_->frames->Used(); }

size_t Listener::Parsed() const { return shared_->parsed.Used(); }

bool Listener::Done() const {
  std::lock_guard lock(shared_->done_mu);
  return shared_->done;
}

}  // namespace varnel::hl7::mllp::listener
