/*
 * Joins a file's encrypted chunks into one plain buffer and serves it through a Reader. Chunks and
 * their pieces are handled strictly in order, since the plain bytes are simply appended.
 */
#include "trelvo/chunkedfile/chunkedfile.h"
#include "trelvo/chunkedfile/chunkedfile_internal.h"

#include <algorithm>

#include <fmt/format.h>

namespace varnel::trelvo::chunkedfile {

std::size_t Reader::Read(std::span<std::uint8_t> out) {
  const std::size_t n = std::min(out.size(), Len());
  std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, out.begin());
  pos_ += n;
  return n;
}

Bytes Reader::ReadAll() {
  Bytes rest;
  // An unread stream gives up its buffer without a copy. Clearing data_ and resetting pos_
  // afterwards keeps pos_ within the size, on which the subtraction in Len() depends.
  if (pos_ == 0) {
    rest = std::move(data_);
  } else {
    rest.assign(data_.begin() + static_cast<std::ptrdiff_t>(pos_), data_.end());
  }
  data_.clear();
  pos_ = 0;
  return rest;
}

std::vector<std::string_view> SplitChunkText(std::string_view text) {
  while (!text.empty() && text.front() == ';') text.remove_prefix(1);
  while (!text.empty() && text.back() == ';') text.remove_suffix(1);
  // The pieces are views into the caller's text, which must outlive them. ";a;;b;" gives "a", ""
  // and "b".
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t at = text.find(';');
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return pieces;
}

Reader DecryptData(const util::Context& ctx, const ChunkIDsFunc& chunkIDs, const ChunkTextFunc& chunkText,
                   const DecryptStringFunc& decrypt, std::string_view file, std::size_t limit) {
  const std::vector<std::string> ids = chunkIDs(ctx);
  Bytes data;
  for (const std::string& id : ids) {
    ctx.ThrowIfDone();
    const std::string text = chunkText(ctx, id);
    for (std::string_view piece : SplitChunkText(text)) {
      const Bytes plain = decrypt(ctx, piece);
      // The held bytes never exceed the limit, so the subtraction cannot wrap, whereas a sum
      // could. With a limit of 10 and 8 bytes held, a piece of 3 fails with 11 reached, before it
      // is appended.
      if (plain.size() > limit - data.size()) {
        const std::size_t reached = data.size() + plain.size();
        throw FileTooLargeError(fmt::format("chunkedfile: file of {} exceeds the limit of {} bytes: {} bytes reached",
                                            file, limit, reached),
                                reached);
      }
      data.insert(data.end(), plain.begin(), plain.end());
    }
  }
  return Reader(std::move(data));
}

}  // namespace varnel::trelvo::chunkedfile
