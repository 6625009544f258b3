/*
 * Builds the replies to a received HL7 message. From reads the received MSH once into a
 * configuration with the two ends swapped, and Reply makes the header and the other segments from
 * that stored state.
 */
#include "hl7/ack/ack.h"

namespace varnel::hl7::ack {

MSATemplate From(const Message& received, std::function<util::Time()> clock,
                 std::function<std::string()> messageIDGenerator) {
  // The match owns the empty stand-in segment when there is no MSH.
  const auto match = received.SegmentByType("MSH");
  const Segment& msh = match.segment();
  auto cfg = std::make_shared<msh::Configuration>(msh::Parse(msh));
  // The answer goes back to the sender.
  std::swap(cfg->SendingApplication, cfg->ReceivingApplication);
  std::swap(cfg->SendingFacility, cfg->ReceivingFacility);
  cfg->Clock = std::move(clock);
  cfg->MessageIDGenerator = std::move(messageIDGenerator);
  // These are MSH-9.2 and MSH-10; an absent one becomes empty text, so a reply can still be built.
  return MSATemplate(std::move(cfg), msh.GetString(9, 1, 2, 1).value_or(""), msh.GetString(10, 1, 1, 1).value_or(""));
}

Message MSATemplate::Reply(const AcknowledementCode& code, const Error* err, std::string id) const {
  Message m;
  // Each segment is filled in before the next is appended, so no reference is used after the
  // message has grown.
  Segment& header = m.emplace_back(cfg_->MSH("ACK", triggerEvent_, "ACK"));
  header.At(15) = Field();
  header.At(16) = Field();

  Segment& msa = m.emplace_back();
  msa.At(0).SetString("MSA");
  msa.At(1).SetString(code);
  msa.At(2).SetString(std::move(id));

  if (err != nullptr) {
    Segment& e = m.emplace_back();
    e.At(0).SetString("ERR");
    e.At(3).SetString("207");
    e.At(4).SetString("F");
    e.At(8).SetString(err->Text());
  }
  return m;
}

}  // namespace varnel::hl7::ack
