// The byte-level message interfaces: one message's bytes in, one out (the
// MLLP framing implements them, the dumper passes them through, the
// message reader and writer of package reader parse and encode on top).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/context.h"

namespace varnel::hl7 {

class MessageByteReader {
 public:
  virtual ~MessageByteReader() = default;
  // The bytes of the next message; throws on failure (mllp::ErrEOF at the
  // end of the stream).
  virtual std::string ReadMessageBytes(const util::Context& ctx) = 0;
};

class MessageByteWriter {
 public:
  virtual ~MessageByteWriter() = default;
  virtual void WriteMessageBytes(std::string_view message, const util::Context& ctx) = 0;
  // The same for a message held in pieces, in order (a large answer is
  // made piece by piece, and joining them would copy it); joined unless a
  // writer can do better.
  virtual void WriteMessagePieces(const std::vector<std::string>& pieces, const util::Context& ctx) {
    std::string whole;
    for (const std::string& piece : pieces) whole += piece;
    WriteMessageBytes(whole, ctx);
  }
};

class MessageByteReadWriter : public MessageByteReader, public MessageByteWriter {};

}  // namespace varnel::hl7
