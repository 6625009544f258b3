// URL-safe base64 and the Unicode simple lower-case mapping used by the key
// material functions (standard base64: ferrox/base64.h).
#pragma once

#include <string>
#include <string_view>

#include "ferrox/bytes.h"

namespace varnel::ferrox::internal {

// URL-safe alphabet without padding, carriage returns and line feeds
// skipped. Throws "ferrox: illegal base64 data at input byte N".
Bytes DecodeBase64URLRaw(std::string_view text);

// Each character mapped on its own (no context rules, no expansions);
// invalid UTF-8 becomes U+FFFD.
std::string SimpleLowerCase(std::string_view text);
char32_t SimpleLower(char32_t rune);

}  // namespace varnel::ferrox::internal
