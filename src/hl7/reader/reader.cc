/*
 * Joins byte-level input and output to the message model by parsing what is read and encoding what
 * is written.
 */
#include "hl7/reader/reader.h"

#include "hl7/parser/parser.h"
#include "hl7/writer/writer.h"

namespace varnel::hl7::reader {

Message Reader::ReadMessage(const util::Context& ctx) { return parser::ParseMessage(r_.ReadMessageBytes(ctx)); }

void Writer::WriteMessage(const Message& message, const util::Context& ctx) {
  w_.WriteMessageBytes(writer::DefaultEncoder.Encode(message), ctx);
}

}  // namespace varnel::hl7::reader
