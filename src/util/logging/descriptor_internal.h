// A record written piece by piece to a descriptor: small pieces gathered
// into one write, large ones written as they come.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/logging/slog.h"

namespace varnel::util::logging {

class DescriptorSink final : public PieceSink {
 public:
  explicit DescriptorSink(int fd);

  void Append(std::string_view piece) override;
  // Writes what is gathered. Returns the error number of the first write
  // that failed (nothing is written after it), 0 when none did.
  int Flush();
  // The bytes the descriptor took.
  int64_t Written() const { return written_; }

 private:
  void WriteOut(std::string_view text);

  int fd_;
  std::string gathered_;
  int64_t written_ = 0;
  int error_ = 0;
};

}  // namespace varnel::util::logging
