// The MLLP frame reader gives the same messages and the same errors however
// the stream is split into reads, also when reads are cut short by the
// context's deadline and the caller reads again, as the sender does; and
// every message read comes back unchanged through the writer.
//
// Input: one byte that picks the framing and the size limit, one byte that
// seeds how the stream is split, then the stream.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "hl7/mllp/mllp.h"

namespace {

using namespace varnel;
using namespace varnel::hl7::mllp;

// Hands out the stream in reads of the given sizes (cycled), each capped by
// the caller's buffer; a size of 0 is a read that fails on the deadline.
class SplitStream final : public Stream {
 public:
  SplitStream(std::string_view data, std::vector<size_t> sizes) : data_(data), sizes_(std::move(sizes)) {}

  size_t Read(char* out, size_t size, const util::Context&) override {
    if (size == 0) std::abort();  // the reader always offers room
    size_t want = data_.size();
    if (!sizes_.empty()) {
      want = sizes_[next_++ % sizes_.size()];
      if (want == 0) throw ErrTimeout;
    }
    size_t n = std::min({want, size, data_.size()});
    data_.copy(out, n);
    data_.remove_prefix(n);
    return n;
  }
  void Write(std::string_view data, const util::Context&) override { written.append(data); }

  std::string written;

 private:
  std::string_view data_;
  std::vector<size_t> sizes_;
  size_t next_ = 0;
};

// What one read call gave: a message, or an error's text.
struct Result {
  bool error = false;
  std::string text;
  bool operator==(const Result&) const = default;
};
using Outcome = std::vector<Result>;

Outcome ReadAll(const Configuration& config, std::string_view data, std::vector<size_t> sizes) {
  SplitStream stream(data, std::move(sizes));
  Reader reader(config, stream);
  Outcome out;
  int errors_seen = 0;
  // Each call takes at least one byte or ends the stream; timeouts take
  // none, but at most every other read times out.
  for (size_t calls = 0; calls < 4 * data.size() + 8; ++calls) {
    try {
      out.push_back({false, reader.ReadMessageBytes({})});
    } catch (const Error& e) {
      if (errors::IsExactly(e, ErrTimeout)) continue;
      out.push_back({true, e.Text()});
      // Prefix and suffix errors leave the stream at a known place; after
      // the others nothing more can be read. A few are enough: an error per
      // byte of garbage would make each run slow.
      if (!errors::IsExactly(e, ErrInvalidMessagePrefix) && !errors::IsExactly(e, ErrInvalidMessageSuffix)) {
        return out;
      }
      if (++errors_seen == 8) return out;
    }
  }
  std::fprintf(stderr, "fuzz_mllp: the reader does not come to an end\n");
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  uint32_t seed = data[1];
  std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);

  Configuration config = DefaultConfiguration();
  switch (mode & 3) {
    case 1:
      config.Prefix = "\x0b\x0b";
      break;
    case 2:
      config.Suffix = "\x1c\x1c\r";
      break;
    case 3:
      config.Prefix = "";
      break;
    default:
      break;
  }
  // Small limits reach the size check; the default one is out of reach.
  if (mode & 4) config.max_message_size = mode >> 3;

  const Outcome whole = ReadAll(config, stream, {});
  // One byte at a time, and a pseudo-random mix of sizes and timeouts.
  std::vector<size_t> mixed;
  for (int i = 0; i < 16; ++i) {
    seed = seed * 1103515245u + 12345u;
    size_t n = (seed >> 16) % 23;
    mixed.push_back(n);
    if (n == 0) mixed.push_back(1 + (seed >> 8) % 5000);
  }
  mixed.push_back(1);
  for (const auto& sizes : {std::vector<size_t>{1}, mixed}) {
    if (ReadAll(config, stream, sizes) != whole) {
      std::fprintf(stderr, "fuzz_mllp: the result depends on how the stream is split\n");
      std::abort();
    }
  }

  // Every message read is written back to the same frame content.
  for (const auto& [error, m] : whole) {
    if (error || m.empty()) continue;
    SplitStream sink("", {});
    Writer(config, sink).WriteMessageBytes(m, {});
    SplitStream back(sink.written, {});
    Configuration unlimited = config;
    unlimited.max_message_size = kMaxMessageSize;
    if (Reader(unlimited, back).ReadMessageBytes({}) != m) {
      std::fprintf(stderr, "fuzz_mllp: a written message does not read back\n");
      std::abort();
    }
  }
  return 0;
}
