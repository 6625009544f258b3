#include "hl7/parser/parser.h"

#include <string>

#include "hl7/charset/charset.h"
#include "hl7base/parse_core.h"

namespace varnel::hl7::parser {

namespace {

// The model's lists, for the parse shared with the low-level tree.
using ModelTree = hl7base::detail::Tree<Subcomponent, Component, Repetition, Field, Segment, Message>;

// Decodes the texts from the character set that MSH-18 names, as they are
// parsed. The header is decoded once it is complete; up to then nothing is
// known, and texts pass as they are.
class DecodeTexts {
 public:
  void HeaderDone(Segment& header) {
    try {
      encoding_ = charset::Load(header.GetString(18, 1, 1, 1).value_or(""));
    } catch (const Error&) {
      return;  // an unknown character set: the texts stay as received
    }
    if (encoding_.set == charset::Set::None) return;
    header.for_each([&](Field& field) {
      field.for_each([&](Repetition& repetition) {
        repetition.for_each([&](Component& component) {
          component.for_each([&](Subcomponent& sub) {
            if (!charset::detail::Unchanged(encoding_, sub.String())) {
              sub.Set(charset::Decode(encoding_, sub.String()));
            }
          });
        });
      });
    });
  }

  void Finish(std::string& text) const {
    if (!charset::detail::Unchanged(encoding_, text)) text = charset::Decode(encoding_, text);
  }

 private:
  charset::Encoding encoding_ = charset::Default;
};

}  // namespace

// The header is always the first segment, so the character set it names
// applies to every later text.
Message ParseMessage(std::string_view bytes) {
  const hl7base::Delimiters d = hl7base::detail::ReadHeader(bytes);
  return hl7base::detail::Parser<ModelTree, DecodeTexts>(bytes, d).Run();
}

Field ParseFieldFromString(std::string_view text) {
  std::string bytes = "MSH|^~\\&|";
  bytes += text;
  Message message = ParseMessage(bytes);
  if (message.empty()) return {};
  return message[0].Get(3).value_or(Field());
}

}  // namespace varnel::hl7::parser
