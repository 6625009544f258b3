// Request and reply over MLLP: one exchange on one connection (channel),
// and the wrapper that retries an exchange on fresh connections.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "hl7/message_bytes.h"
#include "util/context.h"
#include "util/errors.h"

namespace varnel::hl7::mllp::channel {

using ReadWriter = MessageByteReadWriter;
using Duration = std::chrono::nanoseconds;

inline const Error ErrReplyTimeout{errors::kSentinel, "mllp/channel: timeout waiting for HL7 message reply"};

class Channeler {
 public:
  virtual ~Channeler() = default;
  // Writes the message and returns the bytes of the reply.
  virtual std::string WriteMessageWaitForReply(const util::Context& ctx, std::string_view message) = 0;
};

// Makes a connected Channeler that owns its connection: destroying it
// closes the connection. The context's stop and deadline bound the dial.
using ConnectFunc = std::function<std::unique_ptr<Channeler>(const util::Context& ctx)>;

// One exchange at a time on rw, which must outlive the channel. A timeout
// of 0 or less waits for the reply as long as the context allows.
//
// A reply whose MSA-2 names another message than the sent MSH-10 is logged
// and dropped, and the wait goes on; when only such replies came, the
// time-out names both ids. After a reply time-out the channel calls close
// (which should close the connection, so that a late reply can never be
// read as the answer to a later message) and fails every later exchange.
std::unique_ptr<Channeler> NewOutgoingChannel(ReadWriter& rw, Duration timeout, std::function<void()> close = nullptr);

// The failure of an exchange on a channel closed after a reply time-out.
inline const Error ErrChannelClosed{errors::kSentinel, "mllp/channel: connection closed after a reply time-out"};

class WithReconnect final : public Channeler {
 public:
  WithReconnect(ConnectFunc connect, Duration timeout, Duration pause = std::chrono::seconds(1));
  // Up to three attempts, each on the held connection or a new one; after
  // a failed exchange the connection is dropped and the next attempt waits
  // for the pause (which ends early when the context is stopped). Callers
  // are served one whole call at a time.
  std::string WriteMessageWaitForReply(const util::Context& ctx, std::string_view message) override;

  Duration Timeout() const { return timeout_; }
  int Attempts() const { return attempts_; }

 private:
  std::mutex mutex_;
  std::unique_ptr<Channeler> c_;
  ConnectFunc connect_;
  Duration timeout_;
  int attempts_ = 3;
  Duration pause_;
};

std::unique_ptr<WithReconnect> NewWithReconnect(ConnectFunc connect, Duration timeout,
                                                Duration pause = std::chrono::seconds(1));

}  // namespace varnel::hl7::mllp::channel
