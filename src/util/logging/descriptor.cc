#include <unistd.h>

#include <cerrno>

#include "util/logging/descriptor_internal.h"

namespace varnel::util::logging {

namespace {

// Pieces smaller than this are gathered; a write of this much costs little
// more than the system call.
constexpr size_t kGather = size_t{64} << 10;

}  // namespace

DescriptorSink::DescriptorSink(int fd) : fd_(fd) {}

void DescriptorSink::Append(std::string_view piece) {
  if (gathered_.size() + piece.size() <= kGather) {
    gathered_.append(piece);
    return;
  }
  WriteOut(gathered_);
  gathered_.clear();
  if (piece.size() >= kGather) {
    WriteOut(piece);
  } else {
    gathered_.append(piece);
  }
}

int DescriptorSink::Flush() {
  WriteOut(gathered_);
  gathered_.clear();
  return error_;
}

void DescriptorSink::WriteOut(std::string_view text) {
  while (!text.empty() && error_ == 0) {
    const ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = n < 0 ? errno : EIO;
      return;
    }
    written_ += n;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace varnel::util::logging
