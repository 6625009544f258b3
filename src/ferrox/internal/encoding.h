// Base64 (standard and URL-safe) and the Unicode simple lower-case mapping
// used by the key material functions.
#pragma once

#include <string>
#include <string_view>

#include "ferrox/internal/bytes.h"

namespace varnel::ferrox::internal {

// Standard alphabet with padding.
std::string EncodeBase64(ByteView data);
// Standard alphabet with padding; carriage returns and line feeds anywhere
// are skipped. Throws "ferrox: illegal base64 data at input byte N".
Bytes DecodeBase64(std::string_view text);
// URL-safe alphabet without padding, line breaks skipped likewise.
Bytes DecodeBase64URLRaw(std::string_view text);

// Each character mapped on its own (no context rules, no expansions);
// invalid UTF-8 becomes U+FFFD.
std::string SimpleLowerCase(std::string_view text);
char32_t SimpleLower(char32_t rune);

}  // namespace varnel::ferrox::internal
