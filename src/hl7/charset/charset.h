// The character sets that HL7 messages travel in, by their MSH-18 names, and
// the transcoding of every text of a message between that set and UTF-8.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "hl7/message.h"

namespace varnel::hl7::charset {

enum class Set { None, Iso8859_1, Iso8859_15, Iso8859_2, UTF8 };

// A character set by its MSH-18 name; Set names the transcoder.
struct Encoding {
  std::string_view Name;
  Set set = Set::None;

  bool operator==(const Encoding&) const = default;
};

// Texts pass unchanged in both directions.
inline constexpr Encoding Default{"", Set::None};
inline constexpr Encoding Iso8859_1{"8859/1", Set::Iso8859_1};
inline constexpr Encoding Iso8859_15{"8859/15", Set::Iso8859_15};
inline constexpr Encoding Iso8859_2{"8859/2", Set::Iso8859_2};
inline constexpr Encoding UTF8{"UNICODE UTF-8", Set::UTF8};

// The non-empty names, in table order.
const std::vector<std::string_view>& ValidNames();

// Exact, case-sensitive look-up. An unknown name throws "hl7/encoding:
// unsupported message encoding ..."; callers that go on take Default.
Encoding Load(std::string_view name);

// Decodes every text of the message into UTF-8 from the set that MSH-18
// names. Throws Load's error (and changes nothing) for an unknown name.
void DecodeMessage(Message& message);

// Sets MSH-18 to the encoding's name (unless Default) and transcodes every
// text from UTF-8 into the set. What the set cannot represent, and bytes that
// are not valid UTF-8, become 0x1A (ISO 8859) or U+FFFD (UTF-8).
void EncodeMessageWithEncoding(Message& message, const Encoding& encoding);

// One text from the set into UTF-8, and from UTF-8 into the set.
std::string Decode(const Encoding& encoding, std::string_view text);
std::string Encode(const Encoding& encoding, std::string_view text);

namespace detail {
// Whether Decode and Encode would return the text unchanged (writers skip
// the copy then).
bool Unchanged(const Encoding& encoding, std::string_view text);
// The size of what Decode returns, without making it.
size_t DecodedSize(const Encoding& encoding, std::string_view text);
// Encode, appending to out (writers reuse one buffer for all texts).
void AppendEncoded(const Encoding& encoding, std::string_view text, std::string& out);
}  // namespace detail

}  // namespace varnel::hl7::charset
