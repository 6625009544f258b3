#include "trelvo/filteredstring/simple_ascii.h"

namespace varnel::trelvo::filteredstring {

SimpleAscii NewSimpleAscii(std::string_view text) {
  // Every byte of a UTF-8 sequence (and every stray byte) lies above 0x7F,
  // so dropping bytes removes whole characters.
  SimpleAscii s;
  s.text_.reserve(text.size());
  for (char c : text) {
    if (c >= 0x20 && c <= 0x7E) s.text_ += c;
  }
  return s;
}

void from_json(const util::json::Json& j, SimpleAscii& s) {
  if (j.is_null()) return;
  if (!j.is_string()) util::json::detail::ThrowType(j, "text");
  s = NewSimpleAscii(j.get_ref<const std::string&>());
}

void to_json(util::json::Json& j, const SimpleAscii& s) { j = s.String(); }

}  // namespace varnel::trelvo::filteredstring
