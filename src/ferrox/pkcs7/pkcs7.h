// PKCS#7 block padding. Removal is lenient by design: records are
// authenticated before their padding is looked at, so a bad padding byte
// yields a short plaintext rather than an error.
#pragma once

#include <cstddef>

#include "ferrox/bytes.h"

namespace varnel::ferrox::pkcs7 {

// Appends p bytes of value p, p = blockSize - len % blockSize (1..blockSize).
Bytes AddPadding(std::size_t blockSize, ByteView data);
void AppendPadding(std::size_t blockSize, Bytes& data);

// Drops as many trailing bytes as the last byte says; data of at most one
// byte, or a count past the length, gives an empty result. Never fails.
Bytes RemovePadding(ByteView data);
// The length that RemovePadding keeps.
std::size_t UnpaddedLength(ByteView data);

}  // namespace varnel::ferrox::pkcs7
