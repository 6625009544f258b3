// The base64 texts of encrypted records and keys: the standard alphabet
// with padding (util/base64.h), faults named as the encryption library's.
#pragma once

#include <string>
#include <string_view>

#include "ferrox/bytes.h"

namespace varnel::ferrox {

// Padded with "=", one line.
std::string EncodeBase64(ByteView data);

// Carriage returns and line feeds anywhere are skipped. Throws "ferrox:
// illegal base64 data at input byte N", N the offset of the first byte that
// cannot be decoded; for a text that stops short the end of the text (or,
// for a missing second "=", the first one).
Bytes DecodeBase64(std::string_view text);

}  // namespace varnel::ferrox
