// Texts reduced to printable ASCII, for contact data (phone numbers) that
// the platform and the HL7 peers expect in plain ASCII.
#pragma once

#include <string>
#include <string_view>

#include "util/json/json.h"

namespace varnel::trelvo::filteredstring {

// A text holding only the characters U+0020 to U+007E: every other
// character (each non-ASCII character, and each byte of invalid UTF-8,
// counting as one) is removed when one is made or read.
class SimpleAscii {
 public:
  SimpleAscii() = default;

  const std::string& String() const { return text_; }
  bool Empty() const { return text_.empty(); }

  friend bool operator==(const SimpleAscii&, const SimpleAscii&) = default;

 private:
  friend SimpleAscii NewSimpleAscii(std::string_view text);
  std::string text_;
};

SimpleAscii NewSimpleAscii(std::string_view text);

inline bool IsEmpty(const SimpleAscii& s) { return s.Empty(); }

// Needs a JSON string, which is filtered; null leaves the value unchanged.
void from_json(const util::json::Json& j, SimpleAscii& s);
// The text, unchanged, as a JSON string.
void to_json(util::json::Json& j, const SimpleAscii& s);

}  // namespace varnel::trelvo::filteredstring
