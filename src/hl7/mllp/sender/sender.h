// The outgoing MLLP connection of one peer: encodes a message, exchanges it
// (reconnecting and retrying) and parses the reply.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "hl7/message.h"
#include "hl7/mllp/channel/channel.h"
#include "hl7/mllp/tls.h"
#include "hl7/writer/writer.h"
#include "util/context.h"

namespace varnel::hl7::mllp::sender {

// Time-outs and pauses, replaceable in tests.
struct Options {
  std::chrono::nanoseconds reply_timeout = std::chrono::seconds(5);
  // Limit of one dial, TLS handshake included.
  std::chrono::nanoseconds dial_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds retry_pause = std::chrono::seconds(1);
};

class Sender {
 public:
  Sender(std::unique_ptr<channel::WithReconnect> channel, writer::Encoder encoder)
      : channel_(std::move(channel)), encoder_(encoder) {}

  // Encodes the message with the sender's encoder, sends it and returns
  // the parsed reply. A failed exchange is retried; a reply that does not
  // parse is not.
  Message SendMessage(const util::Context& ctx, const Message& message);

 private:
  std::unique_ptr<channel::WithReconnect> channel_;
  writer::Encoder encoder_;
};

// Dials the peer (TLS only when the settings carry CA roots) and gives a
// channel that owns the connection, with the reply timeout.
channel::ConnectFunc MakeConnectFunc(std::string address, std::shared_ptr<const TLSSettings> tls, Options options = {});

// A sender for the peer address; nothing is dialled until the first send.
std::unique_ptr<Sender> MakeOutgoingHL7Connection(std::string address, writer::Encoder encoder,
                                                  std::shared_ptr<const TLSSettings> tls, Options options = {});

}  // namespace varnel::hl7::mllp::sender
