#include "hl7/mllp/channel/channel.h"

#include <thread>

#include <fmt/format.h>

#include "hl7/mllp/conn.h"
#include "hl7/parser/parser.h"
#include "util/clock.h"
#include "util/logging/slog.h"
#include "util/quote.h"

namespace varnel::hl7::mllp::channel {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// MSH-10 of the message being sent; empty when it does not parse. Only the
// header is parsed: the rest may be a document of many megabytes.
std::string SentID(std::string_view message) {
  try {
    return std::string(Trim(parser::ParseMessage(message.substr(0, message.find('\r'))).MessageID()));
  } catch (const std::exception&) {
    return "";
  }
}

// MSA-2 of a reply, blanks trimmed; empty when it has none or does not
// parse (the caller judges such a reply).
std::string AnsweredID(std::string_view reply) {
  try {
    return std::string(Trim(parser::ParseMessage(reply).GetString("MSA", 2, 1, 1, 1)));
  } catch (const std::exception&) {
    return "";
  }
}

class channel final : public Channeler {
 public:
  channel(ReadWriter& rw, Duration timeout, std::function<void()> close)
      : rw_(rw), timeout_(timeout), close_(std::move(close)) {}

  std::string WriteMessageWaitForReply(const util::Context& ctx, std::string_view message) override {
    std::lock_guard lock(mutex_);
    if (closed_) throw ErrChannelClosed;
    const std::string sent = SentID(message);
    rw_.WriteMessageBytes(message, ctx);
    util::Context wait =
        timeout_.count() > 0 ? ctx.WithTimeout(std::chrono::duration_cast<util::Context::Duration>(timeout_)) : ctx;
    std::string other;  // the id the last reply for another message named
    try {
      for (;;) {
        std::string reply = rw_.ReadMessageBytes(wait);
        if (!sent.empty()) {
          std::string answered = AnsweredID(reply);
          if (!answered.empty() && answered != sent) {
            util::logging::LogWarn("dropped a reply that names another message",
                                   {{"sent", sent}, {"reply", util::Shorten(answered)}});
            other = std::move(answered);
            continue;
          }
        }
        return reply;
      }
    } catch (const Error& e) {
      if (errors::IsExactly(e, ErrTimeout) || errors::IsExactly(e, util::ErrCanceled)) {
        // The reply may still come: nothing more is read on this connection.
        closed_ = true;
        if (close_) close_();
        if (!other.empty()) {
          throw errors::OfKind(ErrReplyTimeout,
                               fmt::format("{}: the replies named message {}, not the sent message {}",
                                           ErrReplyTimeout.Text(), util::QuoteShort(other), util::Quote(sent)));
        }
        throw ErrReplyTimeout;
      }
      throw;
    }
  }

 private:
  std::mutex mutex_;
  ReadWriter& rw_;
  Duration timeout_;
  std::function<void()> close_;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<Channeler> NewOutgoingChannel(ReadWriter& rw, Duration timeout, std::function<void()> close) {
  return std::make_unique<channel>(rw, timeout, std::move(close));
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
      // A stopping service must not wait out the pause: it ends with the
      // context, and the dials after it fail at once.
      if (attempt < attempts_) util::SleepFor(ctx, std::chrono::duration_cast<util::Clock::Duration>(pause_));
    }
  }
  throw errors::WithCause(
      fmt::format("mllp/channel: failed to send message after {} attempts: {}", attempts_, last->Text()), *last);
}

std::unique_ptr<WithReconnect> NewWithReconnect(ConnectFunc connect, Duration timeout, Duration pause) {
  return std::make_unique<WithReconnect>(std::move(connect), timeout, pause);
}

}  // namespace varnel::hl7::mllp::channel
