#include "hl7/parser/parser.h"

#include <string>

#include "hl7/charset/charset.h"
#include "hl7base/parse_core.h"

namespace varnel::hl7::parser {

namespace {

// The model's lists, for the parse shared with the low-level tree.
struct ModelTree {
  using Sub = Subcomponent;
  using Comp = Component;
  using Rep = Repetition;
  using Fld = Field;
  using Seg = Segment;
  using Msg = Message;
};

}  // namespace

Message ParseMessage(std::string_view bytes) {
  const hl7base::Delimiters d = hl7base::detail::ReadHeader(bytes);
  Message message = hl7base::detail::Parser<ModelTree>(bytes, d).Run();
  try {
    charset::DecodeMessage(message);
  } catch (const Error&) {
    // An unknown character set: the texts stay as received.
  }
  return message;
}

Field ParseFieldFromString(std::string_view text) {
  std::string bytes = "MSH|^~\\&|";
  bytes += text;
  Message message = ParseMessage(bytes);
  if (message.empty()) return {};
  return message[0].Get(3).value_or(Field());
}

}  // namespace varnel::hl7::parser
