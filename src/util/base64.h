// Strict base64 (RFC 4648): the standard alphabet with padding, and the
// URL-safe alphabet without. Documents and key material run through here,
// so decoding works on whole quanta from tables.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::util {

// The standard alphabet, padded with "=", one line.
std::string EncodeBase64(std::span<const std::uint8_t> data);
// The same text appended to out, so a caller that frames it (a JSON member,
// a tagged record) writes a document's text once.
void AppendBase64(std::string& out, std::span<const std::uint8_t> data);

// Where a text that stops short is faulted: one whose last quantum has no
// padding, or whose padding has only one "=" where two belong.
enum class Base64ShortEnd {
  // At the first byte of the unfinished quantum; a missing second "=" at
  // the end of the text.
  kQuantumStart,
  // At the end of the text; a missing second "=" at the first one.
  kTextEnd,
};

// Reads padded standard base64. Carriage returns and line feeds anywhere
// are skipped; padding is required and nothing but line breaks may follow
// it. Any other byte, blanks included, is a fault. A fault throws
// varnel::Error "illegal base64 data at input byte N", N the 0-based offset
// in `text` of the first byte that cannot be decoded (a text that stops
// short: see Base64ShortEnd).
std::vector<std::uint8_t> DecodeBase64(std::string_view text, Base64ShortEnd shortEnd = Base64ShortEnd::kQuantumStart);

// Reads the URL-safe alphabet without padding ("=" is a fault), line breaks
// skipped likewise; a last quantum of one character is faulted at the end
// of the text.
std::vector<std::uint8_t> DecodeBase64URLRaw(std::string_view text);

}  // namespace varnel::util
