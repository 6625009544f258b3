/*
 * Wraps a message reader and writer and logs the messages that pass through at debug level. The
 * wrapped object gets and gives the original bytes; only the logged copy is altered.
 */
#include "hl7/dumper/dumper.h"

#include <algorithm>

namespace varnel::hl7::dumper {

void Dumper::Dump(std::string_view title, std::string_view message) {
  // Building the dump of a large document costs a copy; skip it when debug
  // output goes nowhere.
  if (logger_ == nullptr || !logger_->DebugEnabled()) return;
  std::string text;
  text.reserve(title.size() + message.size() + 2);
  text.append(title).append("\n");
  size_t at = text.size();
  text.append(message);
  // HL7 ends segments with a carriage return, so this puts each segment on a log line of its own;
  // starting at the offset leaves the title alone.
  std::replace(text.begin() + static_cast<std::ptrdiff_t>(at), text.end(), '\r', '\n');
  text.append("\n");
  logger_->Debug(text);
}

std::string Dumper::ReadMessageBytes(const util::Context& ctx) {
  std::string message = rw_.ReadMessageBytes(ctx);
  Dump("incoming HL7 message", message);
  return message;
}

void Dumper::WriteMessageBytes(std::string_view message, const util::Context& ctx) {
  // Logged before the write, so a message whose write fails is in the log too.
  Dump("outgoing HL7 message", message);
  rw_.WriteMessageBytes(message, ctx);
}

void Dumper::WriteMessagePieces(const std::vector<std::string>& pieces, const util::Context& ctx) {
  // The pieces are joined for the log only, so without debug output no copy is made.
  if (logger_ != nullptr && logger_->DebugEnabled()) {
    std::string whole;
    for (const std::string& piece : pieces) whole += piece;
    Dump("outgoing HL7 message", whole);
  }
  rw_.WriteMessagePieces(pieces, ctx);
}

std::unique_ptr<Dumper> NewReadWriter(MessageByteReadWriter& rw, std::string name, util::logging::Logger* logger) {
  return std::make_unique<Dumper>(rw, std::move(name), logger);
}

}  // namespace varnel::hl7::dumper
