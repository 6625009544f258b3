// JSON read as text: the members of an object with each value's text as it
// stands, for records that must hand attributes they do not model back
// unchanged (nlohmann-json would rewrite 1e2 as 100.0 and round a 24-digit
// integer). The functions only check the grammar and never convert a
// number, so no value is too large, too precise or too small to carry.
//
// Error texts name the fault and its byte offset, never any of the input:
// the texts read here may be decrypted patient data.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::util::json {

// One member of an object: the decoded key, and the value's JSON text with
// the whitespace outside strings removed (numbers, nested member order and
// string escapes stay as written).
struct RawMember {
  std::string key;
  std::string value;

  friend bool operator==(const RawMember&, const RawMember&) = default;
};

// A text that holds one JSON value: the object's members in text order
// (a key written twice appears twice), or is_null for the literal null.
struct RawObject {
  bool is_null = false;
  std::vector<RawMember> members;
};

// Reads text that holds exactly one JSON value, with optional whitespace
// around it. Throws an Error: "json: syntax error at offset N", "json:
// exceeded max depth", or "json: not an object" for any other value.
RawObject ScanObject(std::string_view text);

// Where the value of each member of the object that text begins with lies
// (whitespace allowed before the object; what follows it is not read), as
// offsets into text, with the decoded key: for readers that leave members
// unread. None when text does not begin with an object whose grammar holds
// (or that nests deeper than allowed).
struct MemberValue {
  std::string key;
  size_t begin = 0;
  size_t end = 0;
};
std::optional<std::vector<MemberValue>> LeadingObjectMembers(std::string_view text);

// The members with each key once: a key written twice keeps its first
// place and takes its last value, as a JSON reader that fills a table does.
std::vector<RawMember> UniqueMembers(std::vector<RawMember> members);

// The member of the key: an exact match first, then the first whose key
// equals it without regard to ASCII case; nullptr when there is none.
const RawMember* FindMember(const std::vector<RawMember>& members, std::string_view key);

// The JSON value that text holds (whitespace around it allowed) without
// the whitespace outside strings; nullopt when text is not exactly one
// JSON value.
std::optional<std::string> Compact(std::string_view text);

// The text of a JSON string token (quotes included, as ScanObject gives
// it) decoded; an escaped surrogate without its partner becomes U+FFFD.
// The token must be valid.
std::string DecodeString(std::string_view token);

// Whether a value's text is an integer: an optional minus and digits,
// without fraction or exponent.
bool IsIntegerLiteral(std::string_view value);

// The text with every byte of invalid UTF-8 replaced by U+FFFD, and, inside
// strings, every escaped surrogate that lacks its partner replaced by the
// escape \ufffd; everything else stays as it is. JSON readers refuse both,
// while a decoder of the platform's data should read them as U+FFFD rather
// than lose the whole record.
std::string ReplaceInvalidUTF8(std::string_view text);

}  // namespace varnel::util::json
