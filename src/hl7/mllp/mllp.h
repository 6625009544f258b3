// MLLP framing of HL7 messages on a byte stream: a start byte, the message
// with exactly one final carriage return, and the end bytes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "hl7/mllp/conn.h"
#include "hl7/message_bytes.h"
#include "hl7base/budget.h"
#include "util/errors.h"

namespace varnel::hl7::mllp {

inline const Error ErrInvalidMessagePrefix{errors::sentinel, "mllp: invalid message prefix"};
inline const Error ErrInvalidMessageSuffix{errors::sentinel, "mllp: invalid message suffix"};
// A frame whose message grows past the size limit; the stream cannot be
// read any further.
inline const Error ErrMessageTooLarge{errors::sentinel, "mllp: message too large"};

// The largest message a reader accepts: documents of tens of megabytes pass,
// a peer sending endless data does not exhaust memory.
inline constexpr size_t kMaxMessageSize = size_t{128} << 20;

// The memory that the connections of one listener may hold together: the
// buffers of unfinished frames, and, once a frame is complete, its bytes
// and its parsed form until its handling ends. Bytes of complete frames are
// "settling": they come back without needing more, so a reader that finds
// no room may wait for them; with nothing settling it fails instead (a
// frame that cannot be finished must not hold the others up for ever).
class BufferBudget final : public hl7base::SharedBudget {
 public:
  explicit BufferBudget(size_t limit) : limit_(limit) {}
  bool Take(size_t n) override;
  void Give(size_t n) override;
  size_t Used() const { return used_.load(); }
  size_t Limit() const override { return limit_; }

  // Takes n bytes, waiting while settling bytes may make room; false when
  // there is no room and nothing is settling. Throws when ctx is stopped.
  bool TakeOrWait(size_t n, const util::Context& ctx);
  // Counts taken bytes as settling, and gives settled bytes back.
  void Settle(size_t n);
  void GiveSettled(size_t n);
  size_t Settling() const;

  // Gives count from 0 on; a waiter compares it to see that bytes came back.
  uint64_t Releases() const;
  // Waits until Releases() passes seen; false when nothing is settling
  // (no release is on its way). Throws when ctx is stopped.
  bool WaitForRelease(uint64_t seen, const util::Context& ctx);

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  size_t settling_ = 0;
  uint64_t releases_ = 0;
};

inline const Error ErrBufferLimit{errors::sentinel, "mllp: too many bytes of unfinished frames"};

struct Configuration {
  std::string Prefix;
  // At least one byte.
  std::string Suffix;
  size_t max_message_size = kMaxMessageSize;
  // Shared by the readers of one listener; none means no common limit.
  std::shared_ptr<BufferBudget> budget;
};

// 0x0B before the message, 0x1C 0x0D after it.
const Configuration& DefaultConfiguration();

class Reader final : public MessageByteReader {
 public:
  Reader(const Configuration& config, Stream& stream);
  ~Reader() override;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  // Bytes before the prefix are an error, not skipped. Every carriage
  // return at the end of the message is removed. A read that fails on the
  // context's deadline keeps what it had read, so the next call resumes.
  std::string ReadMessageBytes(const util::Context& ctx) override;
  // The same, but the budget's bytes that the message holds stay taken:
  // charge is set to them, and the caller gives them back once it is done
  // with the message. A large frame's buffer becomes the message itself
  // instead of being copied.
  std::string ReadMessageBytes(const util::Context& ctx, size_t& charge);

  // Bytes held in the buffer, read from the stream but not yet returned.
  size_t Buffered() const { return end_ - start_; }
  size_t BufferCapacity() const { return cap_; }

 private:
  size_t Avail() const { return end_ - start_; }
  void Fill(const util::Context& ctx);
  void Resize(size_t size, const util::Context& ctx);
  // After a large frame, a small buffer again.
  void Shrink();
  // The unread bytes to the start of the buffer.
  void MoveToFront();
  // Nothing left unread: the buffer empties.
  void Drained();
  [[noreturn]] void Fail(const Error& err, size_t consumed);
  std::string Read(const util::Context& ctx, size_t* charge);

  Configuration config_;
  Stream& stream_;
  // Its length is end_; what counts against the budget is cap_, the room
  // it has reserved.
  std::string buf_;
  size_t cap_ = 0;
  size_t start_ = 0;
  size_t end_ = 0;
  // Where the search for the end of the message resumes, from start_.
  size_t scan_ = 0;
};

class Writer final : public MessageByteWriter {
 public:
  Writer(const Configuration& config, Stream& stream);
  // Writes the prefix, the message without one trailing carriage return,
  // one carriage return and the suffix. An empty message is refused.
  void WriteMessageBytes(std::string_view message, const util::Context& ctx) override;

 private:
  Configuration config_;
  Stream& stream_;
};

class ReadWriter final : public MessageByteReadWriter {
 public:
  ReadWriter(const Configuration& config, Stream& stream) : reader_(config, stream), writer_(config, stream) {}
  std::string ReadMessageBytes(const util::Context& ctx) override { return reader_.ReadMessageBytes(ctx); }
  void WriteMessageBytes(std::string_view message, const util::Context& ctx) override {
    writer_.WriteMessageBytes(message, ctx);
  }
  Reader& GetReader() { return reader_; }

 private:
  Reader reader_;
  Writer writer_;
};

// A framing reader and writer on the stream; no configuration means
// DefaultConfiguration. The stream must outlive the result.
std::unique_ptr<ReadWriter> NewReadWriter(const Configuration* config, Stream& stream);

}  // namespace varnel::hl7::mllp
