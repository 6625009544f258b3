/*
 * Opens outgoing connections and runs the encode, exchange and parse cycle over them.
 * MakeOutgoingHL7Connection hands a dialling function to a reconnecting channel; each call of that
 * function yields an OwnedChannel, which holds the connection, its framing and the reply timeout
 * together. Sender passes encoded text through the reconnecting channel and parses what comes
 * back.
 */
#include "hl7/mllp/sender/sender.h"

#include <fmt/format.h>

#include "hl7/mllp/conn.h"
#include "hl7/mllp/mllp.h"
#include "hl7/parser/parser.h"
#include "util/logging/slog.h"

namespace varnel::hl7::mllp::sender {

namespace logging = util::logging;

namespace {

// A channel over a connection of its own; destroying it closes the
// connection.
class OwnedChannel final : public channel::Channeler {
 public:
  OwnedChannel(std::unique_ptr<Conn> conn, channel::Duration timeout)
      : conn_(std::move(conn)),
        rw_(DefaultConfiguration(), *conn_),
        channel_(channel::NewOutgoingChannel(rw_, timeout, [c = conn_.get()] { c->Shutdown(); })) {}

  std::string WriteMessageWaitForReply(const util::Context& ctx, std::string_view message) override {
    return channel_->WriteMessageWaitForReply(ctx, message);
  }

 private:
  // The order of these members matters: rw_ keeps a reference to *conn_, and channel_ is built on
  // rw_ and a raw pointer to the connection. Destruction runs in reverse, so the connection goes
  // last.
  std::unique_ptr<Conn> conn_;
  ReadWriter rw_;
  std::unique_ptr<channel::Channeler> channel_;
};

}  // namespace

Message Sender::SendMessage(const util::Context& ctx, const Message& message) {
  std::string encoded = encoder_.Encode(message);
  logging::LogInfo("writing message", {{"message", encoded}});
  std::string reply = channel_->WriteMessageWaitForReply(ctx, encoded);
  logging::LogInfo("received reply", {{"reply", reply}});
  // Parsing happens after the channel has returned, so a parse error reaches the caller without
  // the message being sent again.
  return parser::ParseMessage(reply);
}

channel::ConnectFunc MakeConnectFunc(std::string address, std::shared_ptr<const TLSSettings> tls, Options options) {
  // The function may run long after this call has returned, so it owns the address and a share of
  // the settings; the raw pointer taken below stays valid through that share.
  return [address = std::move(address), tls = std::move(tls), options](const util::Context& ctx) {
    const TLSSettings* use = tls != nullptr && tls->HasCARoots() ? tls.get() : nullptr;
    std::unique_ptr<Conn> conn;
    try {
      conn = Dial(address, use, options.dial_timeout, ctx);
    } catch (const Error& e) {
      throw errors::WithCause(fmt::format("mllp connection to {} failed: {}", address, e.Text()), e);
    }
    logging::LogInfo(
        "mllp connection established",
        {{"addr", address}, {"tls", use != nullptr}, {"sendClientCert", use != nullptr && use->HasCertificate()}});
    return std::unique_ptr<channel::Channeler>(std::make_unique<OwnedChannel>(std::move(conn), options.reply_timeout));
  };
}

std::unique_ptr<Sender> MakeOutgoingHL7Connection(std::string address, writer::Encoder encoder,
                                                  std::shared_ptr<const TLSSettings> tls, Options options) {
  // Checked before tls is moved away below. Without CA roots the dial gets no settings, so the
  // warning would not apply.
  if (tls != nullptr && tls->HasCARoots() && tls->InsecureSkipVerify()) {
    logging::LogWarn("the certificate of the MLLP peer is not verified: insecure_skip_verify is set",
                     {{"addr", address}});
  }
  auto connect = MakeConnectFunc(address, std::move(tls), options);
  return std::make_unique<Sender>(
      channel::NewWithReconnect(std::move(connect), options.reply_timeout, options.retry_pause), encoder);
}

}  // namespace varnel::hl7::mllp::sender
