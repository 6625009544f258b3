// Helpers of the key store: the client password hash, the master key and
// the base64 rule of key texts. For ferrox's own sources and tests only.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "ferrox/bytes.h"

namespace varnel::ferrox {

// SHA-256 of "<lower-cased user>-<password>-<salt>" as 64 lower-case hex
// digits. The user name is lower-cased character by character (Unicode
// simple mapping); the password is taken as it is.
std::string generatePWClientHash(std::string_view user, std::string_view password);

// 32 bytes: PKCS#12 derivation (SHA-256, 2048 iterations, ID 1) with the
// lower-cased user name as salt and the password hash as password, both as
// BMPStrings. A user name that has no BMPString form gives an empty salt.
Bytes generateMasterKey(std::string_view user, std::string_view passwordHash);

// Standard base64 with padding; surrounding white space is dropped and line
// breaks inside are skipped.
Bytes decode64(std::string_view text);

std::array<std::uint8_t, 32> sha256Sum(ByteView data);

}  // namespace varnel::ferrox
