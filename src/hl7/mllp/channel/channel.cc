#include "hl7/mllp/channel/channel.h"

#include <thread>

#include <fmt/format.h>

#include "hl7/mllp/conn.h"

namespace varnel::hl7::mllp::channel {

namespace {

class channel final : public Channeler {
 public:
  channel(ReadWriter& rw, Duration timeout) : rw_(rw), timeout_(timeout) {}

  std::string WriteMessageWaitForReply(const util::Context& ctx, std::string_view message) override {
    std::lock_guard lock(mutex_);
    rw_.WriteMessageBytes(message, ctx);
    util::Context wait =
        timeout_.count() > 0 ? ctx.WithTimeout(std::chrono::duration_cast<util::Context::Duration>(timeout_))
                             : ctx;
    try {
      // Replies of exchanges that gave up come first on the stream.
      while (late_ > 0) {
        rw_.ReadMessageBytes(wait);
        --late_;
      }
      return rw_.ReadMessageBytes(wait);
    } catch (const Error& e) {
      if (errors::IsExactly(e, ErrTimeout) || errors::IsExactly(e, util::ErrCanceled)) {
        ++late_;
        throw ErrReplyTimeout;
      }
      throw;
    }
  }

 private:
  std::mutex mutex_;
  ReadWriter& rw_;
  Duration timeout_;
  // Replies still owed to earlier exchanges that timed out.
  size_t late_ = 0;
};

}  // namespace

std::unique_ptr<Channeler> NewOutgoingChannel(ReadWriter& rw, Duration timeout) {
  return std::make_unique<channel>(rw, timeout);
}

WithReconnect::WithReconnect(ConnectFunc connect, Duration timeout, Duration pause)
    : connect_(std::move(connect)), timeout_(timeout), pause_(pause) {}

std::string WithReconnect::WriteMessageWaitForReply(const util::Context& ctx, std::string_view message) {
  std::lock_guard lock(mutex_);
  ErrorPtr last;
  for (int attempt = 1; attempt <= attempts_; ++attempt) {
    if (!c_) {
      try {
        c_ = connect_(ctx);
      } catch (const Error& e) {
        last = e.Clone();
        continue;
      }
    }
    try {
      return c_->WriteMessageWaitForReply(ctx, message);
    } catch (const Error& e) {
      last = e.Clone();
      // Closing the connection also ends a reply that is still on its way.
      c_.reset();
      // A fixed pause that does not watch the context.
      if (attempt < attempts_) std::this_thread::sleep_for(pause_);
    }
  }
  throw errors::WithCause(
      fmt::format("mllp/channel: failed to send message after {} attempts: {}", attempts_, last->Text()), *last);
}

std::unique_ptr<WithReconnect> NewWithReconnect(ConnectFunc connect, Duration timeout, Duration pause) {
  return std::make_unique<WithReconnect>(std::move(connect), timeout, pause);
}

}  // namespace varnel::hl7::mllp::channel
