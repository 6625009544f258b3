/*
 * Turns message bytes into the message model. The header is read first for the delimiters, then an
 * arena takes over the bytes and a compact parser, with DecodeTexts as its text policy, fills that
 * arena and returns a root. The message is then built from the arena and the root together.
 */
#include "hl7/parser/parser.h"

#include <string>

#include "hl7/charset/charset.h"
#include "hl7base/compact.h"
#include "hl7base/parse_core.h"

namespace varnel::hl7::parser {

namespace {

// Decodes the texts from the character set that MSH-18 names, as they are
// parsed.
class DecodeTexts {
 public:
  // Must not throw for a bad name: a failed load falls back to the default encoding, so the parse
  // goes on.
  void Start(std::string_view msh18) {
    try {
      encoding_ = charset::Load(msh18);
    } catch (const Error&) {
      encoding_ = charset::Default;  // an unknown character set: the texts stay as received
    }
  }

  bool Changes(std::string_view text) const { return !charset::detail::Unchanged(encoding_, text); }
  size_t DecodedSize(std::string_view text) const { return charset::detail::DecodedSize(encoding_, text); }
  std::string Decode(std::string_view text) const { return charset::Decode(encoding_, text); }

 private:
  charset::Encoding encoding_ = charset::Default;
};

}  // namespace

Message ParseMessage(std::string&& bytes) {
  const hl7base::Delimiters d = hl7base::detail::ReadHeader(bytes);
  auto arena = std::make_unique<hl7base::detail::Arena>(std::move(bytes));
  const uint64_t root = hl7base::detail::CompactParser<DecodeTexts>(*arena, d).Run();
  return Message::FromArena(std::move(arena), root);
}

Message ParseMessage(std::string& bytes, hl7base::SharedBudget& budget) {
  namespace hd = hl7base::detail;
  // Read before the bytes are moved away, so a header error leaves the caller's string untouched.
  const hl7base::Delimiters d = hd::ReadHeader(bytes);
  auto arena = std::make_unique<hd::Arena>(std::move(bytes), &budget);
  uint64_t root;
  try {
    root = hd::CompactParser<DecodeTexts>(*arena, d).Run();
  } catch (const Error& e) {
    if (errors::Is(e, hl7base::ErrBudgetSpent) || errors::Is(e, hl7base::ErrOverBudget) ||
        errors::Is(e, hd::ErrTooManyParts)) {
      // Must run before the rethrow, since the arena holding the bytes is destroyed on leaving.
      // Other errors do not give the bytes back.
      bytes = arena->ReleaseBytes();
    }
    throw;
  }
  return Message::FromArena(std::move(arena), root);
}

Message ParseMessage(std::string_view bytes) { return ParseMessage(std::string(bytes)); }

Field ParseFieldFromString(std::string_view text) {
  // The text lands in MSH-3, because the first bar is itself MSH-1 and the four delimiter
  // characters are MSH-2.
  std::string bytes = "MSH|^~\\&|";
  bytes += text;
  Message message = ParseMessage(std::move(bytes));
  if (message.empty()) return {};
  return message[0].Get(3).value_or(Field());
}

}  // namespace varnel::hl7::parser
