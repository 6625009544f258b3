#include "hl7/mllp/mllp.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "util/memory.h"
#include "util/time.h"

namespace varnel::hl7::mllp {

namespace {
constexpr size_t kChunk = 4096;
// A buffer that grew past this for a large frame goes back to one chunk.
constexpr size_t kShrinkAbove = 64 * 1024;
// Messages up to this size go out in one write (one TLS record, one
// segment); larger ones are written piece by piece without a copy.
constexpr size_t kCopyLimit = 64 * 1024;
// The most that one read asks for: the stretch it writes into is cleared
// first (a string has no uninitialised growth), and a small one is still
// in the cache when the read fills it.
constexpr size_t kReadWindow = 256 * 1024;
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

void BufferBudget::Give(size_t n) {
  if (n == 0) return;
  used_.fetch_sub(n);
  Wake();
}

void BufferBudget::Wake() {
  {
    std::lock_guard lock(mu_);
    ++releases_;
  }
  cv_.notify_all();
}

bool BufferBudget::TakeOrWait(size_t n, const util::Context& ctx, const FrameProgress* requester) {
  if (Take(n)) return true;
  for (;;) {
    uint64_t seen;
    {
      // A release counts under the lock, so none is missed between this
      // try and the waits below.
      std::lock_guard lock(mu_);
      if (Take(n)) return true;
      seen = releases_;
    }
    // Another connection was told to give way; its bytes come back when
    // its reader goes, which a stop of its context brings about at once.
    if (make_room_ && make_room_(n, requester)) {
      std::unique_lock lock(mu_);
      util::WaitFor(ctx, cv_, lock, [&] { return releases_ != seen; });
      if (ctx.Done()) throw *ctx.Reason();
      continue;
    }
    std::unique_lock lock(mu_);
    if (Take(n)) return true;
    if (settling_ == 0) return false;
    util::WaitFor(ctx, cv_, lock, [&] { return releases_ != seen || settling_ == 0; });
    if (ctx.Done()) throw *ctx.Reason();
  }
}

void BufferBudget::Settle(size_t n) {
  std::lock_guard lock(mu_);
  settling_ += n;
}

void BufferBudget::GiveSettled(size_t n) {
  {
    // Both at once: a waiter must not find nothing settling while the
    // bytes are not yet back.
    std::lock_guard lock(mu_);
    settling_ -= n;
    used_.fetch_sub(n);
    ++releases_;
  }
  cv_.notify_all();
}

size_t BufferBudget::Settling() const {
  std::lock_guard lock(mu_);
  return settling_;
}

uint64_t BufferBudget::Releases() const {
  std::lock_guard lock(mu_);
  return releases_;
}

bool BufferBudget::WaitForRelease(uint64_t seen, const util::Context& ctx) {
  std::unique_lock lock(mu_);
  if (releases_ != seen) return true;
  if (used_.load() == 0) return false;
  util::WaitFor(ctx, cv_, lock, [&] { return releases_ != seen; });
  if (releases_ != seen) return true;
  throw *ctx.Reason();
}

Reader::Reader(const Configuration& config, Stream& stream) : config_(config), stream_(stream) {
  if (config_.Suffix.empty()) throw Error("mllp: the frame suffix must not be empty");
  buf_.reserve(kChunk);
  cap_ = kChunk;
}

Reader::~Reader() {
  if (config_.progress != nullptr) {
    config_.progress->held = 0;
    config_.progress->received = 0;
    config_.progress->under_way = false;
  }
  if (config_.budget && charged_ > 0) config_.budget->Give(charged_);
}

void Reader::Resize(size_t size) {
  if (size < cap_) {
    std::string smaller;
    smaller.reserve(size);
    smaller.append(buf_, 0, std::min(size, end_));
    smaller.swap(buf_);
  } else {
    // Copies only the bytes held, and grows at least twofold.
    util::ReserveLarge(buf_, size);
  }
  cap_ = size;
}

// The first chunk of the buffer is every connection's own; what lies
// beyond it counts against the budget once it is filled.
void Reader::Charge(size_t high, const util::Context& ctx) {
  if (!config_.budget) return;
  const size_t need = high > kChunk ? high - kChunk : 0;
  if (need <= charged_) return;
  if (!config_.budget->Take(need - charged_)) {
    const bool paced = config_.progress != nullptr && config_.clock != nullptr;
    if (paced) config_.progress->paced_at = kWaitingForRoom;
    const bool taken = config_.budget->TakeOrWait(need - charged_, ctx, config_.progress);
    if (paced) Pace(Avail());
    if (!taken) {
      throw errors::OfKind(ErrBufferLimit,
                           fmt::format("mllp: unfinished frames of all connections would hold more than {} bytes",
                                       config_.budget->Limit()));
    }
  }
  charged_ = need;
  if (config_.progress != nullptr) config_.progress->held = charged_;
}

void Reader::Uncharge() {
  const size_t keep = end_ > kChunk ? end_ - kChunk : 0;
  if (!config_.budget || charged_ <= keep) return;
  const size_t excess = charged_ - keep;
  charged_ = keep;
  // The owner no longer counts the bytes before they come back, so a
  // connection chosen to give way for them always gives something back.
  if (config_.progress != nullptr) config_.progress->held = charged_;
  config_.budget->Give(excess);
}

void Reader::Report() {
  if (config_.progress == nullptr) return;
  const size_t received = Avail();
  // A frame begins (or the next one, read with the last), or takes another
  // step.
  if (config_.clock != nullptr && received > 0 &&
      (!config_.progress->under_way.load() || received < paced_ || received >= paced_ + kPaceStep)) {
    Pace(received);
  }
  config_.progress->received = received;
  config_.progress->under_way = received > 0;
}

void Reader::Pace(size_t received) {
  paced_ = received;
  config_.progress->paced_at =
      std::chrono::duration_cast<std::chrono::nanoseconds>(config_.clock->Steady().time_since_epoch()).count();
}

void Reader::Shrink() {
  if (cap_ > kShrinkAbove && Avail() <= kChunk) {
    MoveToFront();
    Resize(kChunk);
  }
  // The budget counts unfinished frames: a buffer kept for the next one
  // holds none of it.
  Uncharge();
}

void Reader::MoveToFront() {
  if (start_ == 0) return;
  std::memmove(buf_.data(), buf_.data() + start_, Avail());
  end_ -= start_;
  start_ = 0;
  buf_.resize(end_);
}

void Reader::Drained() {
  if (start_ != end_) return;
  start_ = end_ = 0;
  buf_.clear();
}

void Reader::Fail(const Error& err, size_t consumed) {
  start_ += consumed;
  scan_ = 0;
  Drained();
  Shrink();
  Report();
  throw err;
}

void Reader::Fill(const util::Context& ctx) {
  MoveToFront();
  // Bytes of a frame wait for the rest of it.
  const bool under_way = end_ > 0;
  if (cap_ - end_ < kChunk) {
    // Never more than one frame at the limit plus one chunk.
    size_t cap = config_.max_message_size + config_.Prefix.size() + config_.Suffix.size() + kChunk;
    size_t want = std::max(cap_ * 2, end_ + kChunk);
    Resize(std::max(std::min(want, cap), end_ + kChunk));
  }
  // The string holds exactly the bytes read: it is lengthened by the
  // stretch read into (which fills those bytes) and cut back to what
  // arrived.
  const size_t room = std::min(cap_ - end_, kReadWindow);
  Charge(end_ + room, ctx);
  buf_.resize(end_ + room);
  const bool limited = under_way && config_.frame_stall_timeout.count() > 0;
  size_t n;
  try {
    n = limited ? stream_.Read(
                      buf_.data() + end_, room,
                      ctx.WithTimeout(std::chrono::duration_cast<util::Context::Duration>(config_.frame_stall_timeout)))
                : stream_.Read(buf_.data() + end_, room, ctx);
  } catch (const Error& e) {
    buf_.resize(end_);
    // The caller's own deadline is the caller's time-out, not a stall.
    const auto left = ctx.Remaining();
    if (limited && errors::IsExactly(e, ErrTimeout) && (!left || *left > util::Context::Duration::zero())) {
      throw errors::OfKind(ErrFrameStalled,
                           fmt::format("mllp: unfinished frame made no progress for {} ({} bytes received)",
                                       util::DurationText(config_.frame_stall_timeout), end_));
    }
    throw;
  } catch (...) {
    buf_.resize(end_);
    throw;
  }
  buf_.resize(end_ + n);
  if (n == 0) throw ErrEOF;
  end_ += n;
  Report();
}

std::string Reader::ReadMessageBytes(const util::Context& ctx) { return Read(ctx, nullptr); }

std::string Reader::ReadMessageBytes(const util::Context& ctx, size_t& charge) {
  charge = 0;
  return Read(ctx, &charge);
}

std::string Reader::Read(const util::Context& ctx, size_t* charge) {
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
      Fail(errors::OfKind(ErrMessageTooLarge, fmt::format("mllp: message too large (more than {} bytes)", limit)),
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
  const size_t after = start_ + end + suffix.size();
  if (charge != nullptr && config_.budget && start_ == 0 && stop - body > kShrinkAbove && end_ - after <= kChunk) {
    // The buffer is mostly this message: it becomes the message, and what
    // it held of the budget stays taken for it.
    *charge = charged_;
    charged_ = 0;
    if (config_.progress != nullptr) config_.progress->held = 0;
    std::string rest(buf_, after, end_ - after);
    std::string message = std::move(buf_);
    message.resize(stop);
    message.erase(0, body);
    buf_ = std::string();
    buf_.reserve(kChunk);
    buf_.append(rest);
    cap_ = kChunk;
    start_ = 0;
    end_ = rest.size();
    scan_ = 0;
    Report();
    return message;
  }
  if (charge != nullptr && config_.budget && stop - body > kChunk) {
    if (!config_.budget->TakeOrWait(stop - body, ctx, config_.progress)) {
      Fail(errors::OfKind(ErrBufferLimit, fmt::format("mllp: frames of all connections would hold more than {} bytes",
                                                      config_.budget->Limit())),
           end + suffix.size());
    }
    *charge = stop - body;
  }
  std::string message(base + body, stop - body);
  start_ += end + suffix.size();
  scan_ = 0;
  Drained();
  Shrink();
  Report();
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
  // One write, as WriteMessagePieces says why.
  const std::string_view frame[] = {config_.Prefix, message, "\r", config_.Suffix};
  stream_.WritePieces(frame, ctx);
}

void Writer::WriteMessagePieces(const std::vector<std::string>& pieces, const util::Context& ctx) {
  size_t size = 0;
  for (const std::string& piece : pieces) size += piece.size();
  if (size <= kCopyLimit) return MessageByteWriter::WriteMessagePieces(pieces, ctx);
  // One write of the whole frame: a peer is not taken for stalled when a
  // piece finds the one before it still unread.
  std::vector<std::string_view> frame;
  frame.reserve(pieces.size() + 3);
  frame.emplace_back(config_.Prefix);
  for (const std::string& piece : pieces) {
    if (!piece.empty()) frame.emplace_back(piece);
  }
  // The trailing carriage return to leave out is in the last piece that
  // holds anything.
  if (frame.back().back() == '\r') frame.back().remove_suffix(1);
  frame.emplace_back("\r");
  frame.emplace_back(config_.Suffix);
  stream_.WritePieces(frame, ctx);
}

std::unique_ptr<ReadWriter> NewReadWriter(const Configuration* config, Stream& stream) {
  return std::make_unique<ReadWriter>(config != nullptr ? *config : DefaultConfiguration(), stream);
}

}  // namespace varnel::hl7::mllp
