// MLLP framing of HL7 messages on a byte stream: a start byte, the message
// with exactly one final carriage return, and the end bytes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "hl7/message_bytes.h"
#include "hl7/mllp/conn.h"
#include "hl7base/budget.h"
#include "util/clock.h"
#include "util/errors.h"

namespace varnel::hl7::mllp {

inline const Error ErrInvalidMessagePrefix{errors::kSentinel, "mllp: invalid message prefix"};
inline const Error ErrInvalidMessageSuffix{errors::kSentinel, "mllp: invalid message suffix"};
// A frame whose message grows past the size limit; the stream cannot be
// read any further.
inline const Error ErrMessageTooLarge{errors::kSentinel, "mllp: message too large"};

// The largest message a reader accepts: documents of tens of megabytes pass,
// a peer sending endless data does not exhaust memory.
inline constexpr size_t kMaxMessageSize = size_t{128} << 20;

// A frame's pace is measured in steps of this many bytes.
inline constexpr size_t kPaceStep = 64 * 1024;
// FrameProgress::paced_at of a reader that waits for room in the budget:
// the wait is not the frame's slowness.
inline constexpr int64_t kWaitingForRoom = INT64_MAX;

// What a reader tells its owner of the frame it is receiving, so that the
// owner can choose which connection gives way when memory or connections
// run short. Written by the reader's thread, read by any.
struct FrameProgress {
  // Bytes of the shared budget that the unfinished frame holds.
  std::atomic<size_t> held{0};
  // Bytes of the unfinished frame received so far.
  std::atomic<size_t> received{0};
  // A frame has begun and is not yet complete.
  std::atomic<bool> under_way{false};
  // When the frame began, last received another kPaceStep bytes or was
  // last given room it had waited for (nanoseconds of the steady clock of
  // Configuration::clock); kWaitingForRoom while it waits. A frame whose
  // step is long ago trickles.
  std::atomic<int64_t> paced_at{0};
};

// The memory that the connections of one listener may hold together: the
// bytes of unfinished frames, once a frame is complete its bytes until its
// handling ends, and the answers not yet written. Bytes of complete frames
// are "settling": they come back without needing more, so a reader that
// finds no room may wait for them. Before that, the budget's owner may
// make room by ending a connection that should give way (see
// SetMakeRoom); with neither, the reader fails (a frame that cannot be
// finished must not hold the others up for ever).
class BufferBudget final : public hl7base::SharedBudget {
 public:
  // Asked when n bytes find no room: ends a connection that should give way
  // to the one of requester (absent for a reader without progress) and
  // returns true, or returns false when none should. The bytes of a
  // connection that was ended come back when its reader goes.
  using MakeRoom = std::function<bool(size_t n, const FrameProgress* requester)>;

  explicit BufferBudget(size_t limit) : limit_(limit) {}
  bool Take(size_t n) override;
  void Give(size_t n) override;
  size_t Used() const { return used_.load(); }
  size_t Limit() const override { return limit_; }

  // Set before the budget is shared.
  void SetMakeRoom(MakeRoom make_room) { make_room_ = std::move(make_room); }

  // Takes n bytes; when there is no room, first has room made (and waits
  // for it), then waits while settling bytes may make room. False when
  // neither helps. Throws when ctx is stopped.
  bool TakeOrWait(size_t n, const util::Context& ctx, const FrameProgress* requester = nullptr);
  // Counts taken bytes as settling, and gives settled bytes back.
  void Settle(size_t n);
  void GiveSettled(size_t n);
  size_t Settling() const;

  // Wakes whoever waits for room to look again, as a release does: a
  // connection told to give way has gone, whether or not it held bytes.
  void Wake();

  // Gives count from 0 on; a waiter compares it to see that bytes came back.
  uint64_t Releases() const;
  // Waits until Releases() passes seen; false when nothing is settling
  // (no release is on its way). Throws when ctx is stopped.
  bool WaitForRelease(uint64_t seen, const util::Context& ctx);

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
  MakeRoom make_room_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  size_t settling_ = 0;
  uint64_t releases_ = 0;
};

inline const Error ErrBufferLimit{errors::kSentinel, "mllp: too many bytes of unfinished frames"};
// A frame that has begun and then received nothing for the stall limit.
inline const Error ErrFrameStalled{errors::kSentinel, "mllp: unfinished frame made no progress"};

struct Configuration {
  std::string Prefix;
  // At least one byte.
  std::string Suffix;
  size_t max_message_size = kMaxMessageSize;
  // Shared by the readers of one listener; none means no common limit.
  std::shared_ptr<BufferBudget> budget;
  // Where the reader reports its unfinished frame; none means nowhere.
  // Must outlive the reader.
  FrameProgress* progress = nullptr;
  // A frame that has begun and then receives nothing for this long fails
  // with ErrFrameStalled (0: no limit; the caller's context still holds).
  std::chrono::nanoseconds frame_stall_timeout{0};
  // Tells the time of the frame's pace (FrameProgress::paced_at); none
  // keeps no time.
  const util::Clock* clock = nullptr;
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
  // Bytes of the budget that the buffer holds.
  size_t Charged() const { return charged_; }

 private:
  size_t Avail() const { return end_ - start_; }
  void Fill(const util::Context& ctx);
  // Grows or shrinks the buffer's room; the budget counts only what is
  // filled (Charge), not the room.
  void Resize(size_t size);
  // Makes the budget cover the buffer's bytes up to high (its first chunk
  // is free); throws ErrBufferLimit when there is no room.
  void Charge(size_t high, const util::Context& ctx);
  // Gives back what the budget covers beyond the bytes still held.
  void Uncharge();
  // Tells the owner where the frame stands.
  void Report();
  // The frame has received bytes now (its pace starts again from here).
  void Pace(size_t received);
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
  // Its length is end_ and its room cap_. Room that was never filled costs
  // no memory (large blocks come straight from the system), so the budget
  // counts the bytes filled since the room was reserved: charged_.
  std::string buf_;
  size_t cap_ = 0;
  size_t charged_ = 0;
  size_t start_ = 0;
  size_t end_ = 0;
  // What the frame had received at its last pace step.
  size_t paced_ = 0;
  // Where the search for the end of the message resumes, from start_.
  size_t scan_ = 0;
};

class Writer final : public MessageByteWriter {
 public:
  Writer(const Configuration& config, Stream& stream);
  // Writes the prefix, the message without one trailing carriage return,
  // one carriage return and the suffix. An empty message is refused.
  void WriteMessageBytes(std::string_view message, const util::Context& ctx) override;
  // The same, the pieces written one after the other.
  void WriteMessagePieces(const std::vector<std::string>& pieces, const util::Context& ctx) override;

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
  void WriteMessagePieces(const std::vector<std::string>& pieces, const util::Context& ctx) override {
    writer_.WriteMessagePieces(pieces, ctx);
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
