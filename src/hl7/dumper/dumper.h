// A pass-through over a message byte reader and writer that dumps every
// message to a logger at debug level.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "hl7/message_bytes.h"
#include "util/logging/logger.h"

namespace varnel::hl7::dumper {

class Dumper final : public MessageByteReadWriter {
 public:
  // rw must outlive the dumper; logger may be absent.
  Dumper(MessageByteReadWriter& rw, std::string name, util::logging::Logger* logger)
      : rw_(rw), name_(std::move(name)), logger_(logger) {}

  std::string ReadMessageBytes(const util::Context& ctx) override;
  void WriteMessageBytes(std::string_view message, const util::Context& ctx) override;
  void WriteMessagePieces(const std::vector<std::string>& pieces, const util::Context& ctx) override;

  const std::string& Name() const { return name_; }

  // The dump of a message that was read or written another way.
  void Dump(std::string_view title, std::string_view message);

 private:
  MessageByteReadWriter& rw_;
  std::string name_;
  util::logging::Logger* logger_;
};

std::unique_ptr<Dumper> NewReadWriter(MessageByteReadWriter& rw, std::string name, util::logging::Logger* logger);

}  // namespace varnel::hl7::dumper
