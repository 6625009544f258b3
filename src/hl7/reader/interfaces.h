// The byte-level message interfaces: one framed message in, one out.
#pragma once

#include <string>
#include <string_view>

#include "util/context.h"

namespace varnel::hl7::reader {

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
};

class MessageByteReadWriter : public MessageByteReader, public MessageByteWriter {};

}  // namespace varnel::hl7::reader
