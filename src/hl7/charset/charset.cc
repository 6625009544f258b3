#include "hl7/charset/charset.h"

namespace varnel::hl7::charset {

const std::vector<std::string_view>& ValidNames() {
  static const std::vector<std::string_view> names{Iso8859_1.Name, Iso8859_15.Name, Iso8859_2.Name, UTF8.Name};
  return names;
}
Encoding Load(std::string_view) { return Default; }
void DecodeMessage(Message&) {}
void EncodeMessageWithEncoding(Message&, const Encoding&) {}
std::string Decode(const Encoding&, std::string_view text) { return std::string(text); }
std::string Encode(const Encoding&, std::string_view text) { return std::string(text); }

}  // namespace varnel::hl7::charset
