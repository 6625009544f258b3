// Acknowledgements (ACK) of received messages: the header with sender and
// receiver swapped, MSA and, for an error, ERR.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "hl7/message.h"
#include "hl7/msh/msh.h"
#include "util/errors.h"
#include "util/time.h"

namespace varnel::hl7::ack {

// MSA-1: "AA" accept, "AE" error, "AR" reject.
using AcknowledementCode = std::string;

// Everything needed to acknowledge one received message.
class MSATemplate {
 public:
  MSATemplate(std::shared_ptr<const msh::Factory> cfg, std::string triggerEvent, std::string messageID)
      : cfg_(std::move(cfg)), triggerEvent_(std::move(triggerEvent)), messageID_(std::move(messageID)) {}

  // MSH (ACK^trigger^ACK, no MSH-15 or MSH-16), MSA code^received id, and
  // ERR|||207|F||||text when there is an error.
  Message ReplyWithCode(const AcknowledementCode& code, const Error* err) const& {
    return Reply(code, err, messageID_);
  }
  // The same from a template that is used up: the received id (a hostile
  // one may be megabytes) moves into the answer instead of being copied.
  Message ReplyWithCode(const AcknowledementCode& code, const Error* err) && {
    return Reply(code, err, std::move(messageID_));
  }

  Message ApplicationAccept() const& { return ReplyWithCode("AA", nullptr); }
  Message ApplicationAccept() && { return std::move(*this).ReplyWithCode("AA", nullptr); }
  Message ApplicationError(const Error& err) const { return ReplyWithCode("AE", &err); }
  Message ApplicationReject(const Error* err = nullptr) const { return ReplyWithCode("AR", err); }

  const std::string& triggerEvent() const { return triggerEvent_; }
  const std::string& messageID() const { return messageID_; }

 private:
  Message Reply(const AcknowledementCode& code, const Error* err, std::string id) const;

  std::shared_ptr<const msh::Factory> cfg_;
  std::string triggerEvent_;
  std::string messageID_;
};

// The template for answering a received message, from its first MSH (none
// reads as an empty one). The clock and the message-id source of the answer
// header default to the process's clock and NextMessageID.
MSATemplate From(const Message& received, std::function<util::Time()> clock = {},
                 std::function<std::string()> messageIDGenerator = {});

}  // namespace varnel::hl7::ack
