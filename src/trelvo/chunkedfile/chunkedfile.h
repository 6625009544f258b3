// A file stored on the platform as a list of encrypted chunks: each chunk is
// a text of encrypted pieces joined by ";". DecryptData fetches the chunks
// one after another, decrypts every piece and gives the whole file, held in
// memory, as a byte stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.h"
#include "util/errors.h"

namespace varnel::trelvo::chunkedfile {

using Bytes = std::vector<std::uint8_t>;

// The ids of the file's chunks, in order.
using ChunkIDsFunc = std::function<std::vector<std::string>(const util::Context&)>;
// The text of one chunk.
using ChunkTextFunc = std::function<std::string(const util::Context&, const std::string& chunkID)>;
// Decrypts one encrypted text (a piece) to its plain bytes.
using DecryptStringFunc = std::function<Bytes(const util::Context&, std::string_view encrypted)>;

// The most plain bytes one file may have: above the largest document that
// one MLLP frame can carry, so that a platform that keeps announcing chunks
// cannot exhaust the memory.
inline constexpr std::size_t kMaxFileSize = std::size_t{128} << 20;

// A file that grew past its limit while it was read.
class FileTooLargeError : public TypedError<FileTooLargeError> {
 public:
  FileTooLargeError(std::string text, std::size_t reached) : TypedError(std::move(text)), reached_(reached) {}
  // The plain bytes held when the limit was passed.
  std::size_t Reached() const { return reached_; }

 private:
  std::size_t reached_;
};

// A read-once stream over bytes held in memory.
class Reader {
 public:
  Reader() = default;
  explicit Reader(Bytes data) : data_(std::move(data)) {}

  // Copies up to out.size() unread bytes into out; 0 at the end.
  std::size_t Read(std::span<std::uint8_t> out);
  // The unread bytes, taken out of the stream, which is at its end then.
  Bytes ReadAll();
  // The number of unread bytes.
  std::size_t Len() const { return data_.size() - pos_; }

 private:
  Bytes data_;
  std::size_t pos_ = 0;
};

// Gets the chunk ids, then each chunk's text in order, and decrypts its
// pieces in order. The first failure of a getter or a decryption is thrown
// unchanged. More than `limit` plain bytes fail with FileTooLargeError,
// whose text names `file` (such as `medical record entry "42"`) and the
// bytes reached.
Reader DecryptData(const util::Context& ctx, const ChunkIDsFunc& chunkIDs, const ChunkTextFunc& chunkText,
                   const DecryptStringFunc& decrypt, std::string_view file, std::size_t limit = kMaxFileSize);

}  // namespace varnel::trelvo::chunkedfile
