#include "hl7/mllp/mllp.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace varnel::hl7::mllp {

namespace {
constexpr size_t kChunk = 4096;
// A buffer that grew past this for a large frame goes back to one chunk.
constexpr size_t kShrinkAbove = 64 * 1024;
// Messages up to this size go out in one write (one TLS record, one
// segment); larger ones are written piece by piece without a copy.
constexpr size_t kCopyLimit = 64 * 1024;
}  // namespace

const Configuration& DefaultConfiguration() {
  static const Configuration config{std::string("\x0b"), std::string("\x1c\x0d"), kMaxMessageSize, nullptr};
  return config;
}

bool BufferBudget::Take(size_t n) {
  size_t used = used_.load();
  do {
    if (used + n > limit_) return false;
  } while (!used_.compare_exchange_weak(used, used + n));
  return true;
}

Reader::Reader(const Configuration& config, Stream& stream) : config_(config), stream_(stream), buf_(kChunk) {
  if (config_.Suffix.empty()) throw Error("mllp: the frame suffix must not be empty");
}

Reader::~Reader() {
  if (config_.budget && buf_.size() > kChunk) config_.budget->Give(buf_.size() - kChunk);
}

// The part of the buffer beyond its first chunk counts against the budget.
void Reader::Resize(size_t size) {
  const size_t old_extra = buf_.size() > kChunk ? buf_.size() - kChunk : 0;
  const size_t new_extra = size > kChunk ? size - kChunk : 0;
  if (config_.budget && new_extra > old_extra && !config_.budget->Take(new_extra - old_extra)) {
    throw errors::OfKind(ErrBufferLimit,
                         fmt::format("mllp: unfinished frames of all connections would hold more than {} bytes",
                                     config_.budget->Limit()));
  }
  if (size < buf_.size()) {
    std::vector<char>(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(size)).swap(buf_);
  } else {
    buf_.resize(size);
  }
  if (config_.budget && new_extra < old_extra) config_.budget->Give(old_extra - new_extra);
}

void Reader::Shrink() {
  if (buf_.size() <= kShrinkAbove || Avail() > kChunk) return;
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, Avail());
    end_ -= start_;
    start_ = 0;
  }
  Resize(kChunk);
}

void Reader::Fail(const Error& err, size_t consumed) {
  start_ += consumed;
  scan_ = 0;
  if (start_ == end_) start_ = end_ = 0;
  Shrink();
  throw err;
}

void Reader::Fill(const util::Context& ctx) {
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, Avail());
    end_ -= start_;
    start_ = 0;
  }
  if (buf_.size() - end_ < kChunk) {
    // Never more than one frame at the limit plus one chunk.
    size_t cap = config_.max_message_size + config_.Prefix.size() + config_.Suffix.size() + kChunk;
    size_t want = std::max(buf_.size() * 2, end_ + kChunk);
    Resize(std::max(std::min(want, cap), end_ + kChunk));
  }
  size_t n = stream_.Read(buf_.data() + end_, buf_.size() - end_, ctx);
  if (n == 0) throw ErrEOF;
  end_ += n;
}

std::string Reader::ReadMessageBytes(const util::Context& ctx) {
  const std::string& prefix = config_.Prefix;
  const std::string& suffix = config_.Suffix;
  for (size_t i = 0; i < prefix.size(); ++i) {
    while (Avail() <= i) Fill(ctx);
    if (buf_[start_ + i] != prefix[i]) Fail(ErrInvalidMessagePrefix, i + 1);
  }
  const size_t body = prefix.size();
  const size_t limit = config_.max_message_size;

  size_t end;
  for (;;) {
    size_t from = std::max(scan_, body);
    const char* base = buf_.data() + start_;
    if (const void* hit = Avail() > from ? std::memchr(base + from, suffix[0], Avail() - from) : nullptr) {
      end = static_cast<size_t>(static_cast<const char*>(hit) - base);
      break;
    }
    scan_ = Avail();
    if (Avail() - body > limit) {
      // The rest of this frame is unknown; drop what was read.
      Fail(errors::OfKind(ErrMessageTooLarge,
                          fmt::format("mllp: message too large (more than {} bytes)", limit)),
           Avail());
    }
    Fill(ctx);
  }
  if (end - body > limit) {
    Fail(errors::OfKind(ErrMessageTooLarge, fmt::format("mllp: message too large (more than {} bytes)", limit)),
         end + 1);
  }
  scan_ = end;
  for (size_t j = 1; j < suffix.size(); ++j) {
    while (Avail() <= end + j) Fill(ctx);
    if (buf_[start_ + end + j] != suffix[j]) Fail(ErrInvalidMessageSuffix, end + j + 1);
  }
  const char* base = buf_.data() + start_;
  size_t stop = end;
  while (stop > body && base[stop - 1] == '\r') --stop;
  std::string message(base + body, stop - body);
  start_ += end + suffix.size();
  scan_ = 0;
  if (start_ == end_) start_ = end_ = 0;
  Shrink();
  return message;
}

Writer::Writer(const Configuration& config, Stream& stream) : config_(config), stream_(stream) {}

void Writer::WriteMessageBytes(std::string_view message, const util::Context& ctx) {
  if (message.empty()) throw Error("mllp: attempting to write an empty message");
  if (message.back() == '\r') message.remove_suffix(1);
  if (message.size() <= kCopyLimit) {
    std::string frame;
    frame.reserve(config_.Prefix.size() + message.size() + 1 + config_.Suffix.size());
    frame.append(config_.Prefix).append(message).append(1, '\r').append(config_.Suffix);
    stream_.Write(frame, ctx);
    return;
  }
  stream_.Write(config_.Prefix, ctx);
  stream_.Write(message, ctx);
  stream_.Write("\r", ctx);
  stream_.Write(config_.Suffix, ctx);
}

std::unique_ptr<ReadWriter> NewReadWriter(const Configuration* config, Stream& stream) {
  return std::make_unique<ReadWriter>(config != nullptr ? *config : DefaultConfiguration(), stream);
}

}  // namespace varnel::hl7::mllp
