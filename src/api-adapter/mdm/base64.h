// Base64 of documents carried in HL7 (OBX-5 of an ED value): the standard
// alphabet of RFC 4648 with padding. Documents run to megabytes, so both
// directions work on whole quanta from tables.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::api_adapter::mdm {

// The base64 text of the bytes: padded with "=", one line.
std::string EncodeBase64(std::span<const std::uint8_t> data);

// Reads padded standard base64. Carriage returns and line feeds anywhere
// are skipped; padding is required and nothing but line breaks may follow
// it. Any other fault throws "illegal base64 data at input byte N", N the
// 0-based offset in `text` of the first byte that cannot be decoded (for an
// unpadded last quantum the offset of its first byte; for a missing second
// "=" the length of the text).
std::vector<std::uint8_t> DecodeBase64(std::string_view text);

}  // namespace varnel::api_adapter::mdm
