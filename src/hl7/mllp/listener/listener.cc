#include "hl7/mllp/listener/listener.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stop_token>

#include "hl7/dumper/dumper.h"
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
  std::atomic<size_t> connections{0};
  std::shared_ptr<BufferBudget> budget;

  mutable std::mutex done_mu;
  std::condition_variable done_cv;
  bool done = false;
};

namespace {

enum class AcceptError { Retry, Pause, Fatal };

AcceptError Classify(int err) {
  switch (err) {
    // The connection died before it was taken, or a pending network error
    // of that one connection: take the next one.
    case ECONNABORTED:
    case ECONNRESET:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
      return AcceptError::Retry;
    // Out of descriptors or memory: connections that end will free some.
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptError::Pause;
    default:
      return AcceptError::Fatal;
  }
}

// The connection's side of a handler's answers: default encoder, framing,
// and a write limit. A failed write leaves a partial frame behind, so the
// connection is shut down and its reading ends.
class ConnWriter final : public MessageReadWriter {
 public:
  ConnWriter(reader::ReadWriter& rw, Conn& conn, const util::Context& ctx, std::chrono::nanoseconds write_timeout,
             std::chrono::nanoseconds stalled_write_timeout)
      : rw_(rw), conn_(conn), ctx_(ctx), write_timeout_(write_timeout), stalled_(stalled_write_timeout) {
    // Answers still queued unread: a peer that does not read any more gets
    // only a short time to take the next one.
    conn_.SetWriteProgressLimit(stalled_, true);
  }

  void WriteMessage(const Message& message) override {
    try {
      rw_.WriteMessage(message, write_timeout_.count() > 0
                                    ? ctx_.WithTimeout(std::chrono::duration_cast<util::Context::Duration>(
                                          write_timeout_))
                                    : ctx_);
    } catch (...) {
      conn_.Shutdown();
      failed_ = true;
      throw;
    }
  }
  // A write failed: the connection is done, also for frames already read.
  bool Failed() const { return failed_; }
  Message ReadMessage() override { return rw_.ReadMessage(ctx_); }

 private:
  reader::ReadWriter& rw_;
  Conn& conn_;
  const util::Context& ctx_;
  std::chrono::nanoseconds write_timeout_;
  std::chrono::nanoseconds stalled_;
  bool failed_ = false;
};

// Failures of a connection that an operator should hear of: limits of the
// listener, not a peer's ordinary end or bad frame.
bool IsLimit(const std::exception& e) {
  const auto* err = dynamic_cast<const Error*>(&e);
  return err != nullptr &&
         (errors::Is(*err, hl7base::detail::ErrTooManyParts) || errors::Is(*err, ErrMessageTooLarge) ||
          errors::Is(*err, ErrBufferLimit));
}

}  // namespace

Listener::Listener(std::string listen_address, logging::Logger* logger, std::shared_ptr<MessageHandler> handler,
                   Options options)
    : listen_address_(std::move(listen_address)),
      logger_(&logging::OrNop(logger)),
      shared_(std::make_shared<Shared>()) {
  shared_->handler = std::move(handler);
  shared_->logger = logger_;
  if (!options.spawn) {
    options.spawn = [](util::TaskGroup& group, util::TaskGroup::Task task) { group.Spawn(std::move(task)); };
  }
  shared_->budget = std::make_shared<BufferBudget>(options.max_buffered);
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
        AcceptError kind = own.Stopped() ? AcceptError::Fatal : Classify(err);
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
      if (shared->connections.load() >= shared->options.max_connections) {
        ::close(fd);
        logger_->Errorf("closed a new connection: {} connections are open, the most this listener serves",
                        shared->options.max_connections);
        continue;
      }
      ++shared->connections;
      try {
        shared->options.spawn(*group, [shared, fd, run](const util::Context&) {
          struct Count {
            std::atomic<size_t>& n;
            ~Count() { --n; }
          } count{shared->connections};
          util::CancelScope scope(run);
          const util::Context& ctx = scope.Ctx();
          logging::Logger& logger = *shared->logger;
          logger.Info("new connection");
          struct Closing {
            logging::Logger& logger;
            ~Closing() { logger.Info("closing connection"); }
          } closing{logger};

          std::unique_ptr<Conn> conn;
          try {
            conn = ServerConn(fd, shared->tls.get());
            if (conn->IsTLS()) {
              conn->Handshake(ctx.WithTimeout(
                  std::chrono::duration_cast<util::Context::Duration>(shared->options.handshake_timeout)));
            }
          } catch (const std::exception&) {
            return;
          }
          Configuration config = DefaultConfiguration();
          config.max_message_size = shared->options.max_message_size;
          config.budget = shared->budget;
          ReadWriter framed(config, *conn);
          dumper::Dumper dump(framed, "incoming", shared->logger);
          reader::ReadWriter rw(dump);
          ConnWriter writer(rw, *conn, ctx, shared->options.write_timeout, shared->options.stalled_write_timeout);
          for (;;) {
            Message message;
            try {
              message = rw.ReadMessage(ctx);
            } catch (const std::exception& e) {
              // The end of the stream, a bad frame, a failed handshake or a
              // message that does not parse: the connection ends unanswered.
              if (IsLimit(e)) logger.Errorf("closing connection: {}", e.what());
              return;
            }
            {
              std::lock_guard lock(shared->mutex);
              shared->handler->HandleMessage(ctx, writer, std::move(message));
            }
            if (writer.Failed()) return;
          }
        });
      } catch (const std::exception& e) {
        // No thread for the connection (a process or address-space limit):
        // like running out of descriptors, it ends only this connection.
        --shared->connections;
        ::close(fd);
        logger_->Errorf("closed a new connection: {}", e.what());
        shared->options.pause(own, shared->options.accept_retry_pause);
      }
    }
  } catch (const std::exception& e) {
    logger_->Errorf("accept: {}", e.what());
    logger_->Infof("stopped listening on {}", shared->address);
  }
  socket.reset();
  raise_done();
}

void Listener::Wait() {
  std::unique_lock lock(shared_->done_mu);
  shared_->done_cv.wait(lock, [this] { return shared_->done; });
}

size_t Listener::Buffered() const { return shared_->budget->Used(); }

bool Listener::Done() const {
  std::lock_guard lock(shared_->done_mu);
  return shared_->done;
}

}  // namespace varnel::hl7::mllp::listener
