// Message reader and writer over the byte-level ones: parse on read
// (decoding by MSH-18), the default encoder on write.
#pragma once

#include <string_view>

#include "hl7/message.h"
#include "hl7/message_bytes.h"

namespace varnel::hl7::reader {

using hl7::MessageByteReader;
using hl7::MessageByteReadWriter;
using hl7::MessageByteWriter;

class Reader {
 public:
  // r must outlive the reader.
  explicit Reader(MessageByteReader& r) : r_(r) {}
  // The next message; a read or parse error is thrown unchanged.
  Message ReadMessage(const util::Context& ctx);

 private:
  MessageByteReader& r_;
};

class Writer {
 public:
  explicit Writer(MessageByteWriter& w) : w_(w) {}
  // Writes the message with DefaultEncoder: default delimiters, no
  // character-set conversion, no MSH-18.
  void WriteMessage(const Message& message, const util::Context& ctx);

 private:
  MessageByteWriter& w_;
};

class ReadWriter {
 public:
  explicit ReadWriter(MessageByteReadWriter& rw) : reader_(rw), writer_(rw) {}
  Message ReadMessage(const util::Context& ctx) { return reader_.ReadMessage(ctx); }
  void WriteMessage(const Message& message, const util::Context& ctx) { writer_.WriteMessage(message, ctx); }

 private:
  Reader reader_;
  Writer writer_;
};

inline ReadWriter New(MessageByteReadWriter& rw) { return ReadWriter(rw); }

}  // namespace varnel::hl7::reader
