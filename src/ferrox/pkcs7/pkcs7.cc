/*
 * Both padding functions share AppendPadding, and RemovePadding keeps the length that
 * UnpaddedLength reports.
 */
#include "ferrox/pkcs7/pkcs7.h"

namespace varnel::ferrox::pkcs7 {

void AppendPadding(std::size_t blockSize, Bytes& data) {
  // Data that already fills its blocks gets one block more: at block size 16, 32 bytes give p =
  // 16, while 20 bytes give 12.
  std::size_t p = blockSize - data.size() % blockSize;
  data.insert(data.end(), p, static_cast<std::uint8_t>(p));
}

Bytes AddPadding(std::size_t blockSize, ByteView data) {
  Bytes out;
  out.reserve(data.size() + blockSize);
  out.assign(data.begin(), data.end());
  AppendPadding(blockSize, out);
  return out;
}

std::size_t UnpaddedLength(ByteView data) {
  if (data.size() <= 1) return 0;
  std::size_t n = data.back();
  if (n > data.size()) return 0;
  return data.size() - n;
}

Bytes RemovePadding(ByteView data) {
  auto kept = data.first(UnpaddedLength(data));
  return Bytes(kept.begin(), kept.end());
}

}  // namespace varnel::ferrox::pkcs7
