// A log file that is rotated by size: when a record would make it larger
// than the limit, the file is renamed with the UTC time of the rotation
// inserted before its extension (app.log becomes
// app-2025-01-31T08-15-00.123.log) and a new one is started; only the
// newest rotated files are kept.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "util/clock.h"
#include "util/logging/handlers.h"
#include "util/time.h"

namespace varnel::util::logging {

class RotatingFileWriter final : public Writer {
 public:
  static constexpr int64_t kMaxSize = 100 * 1048576;

  // backups: rotated files to keep, 0 keeps all. The clock names the
  // rotated files; max_size is for tests.
  RotatingFileWriter(std::string path, int64_t backups, const Clock& clock = System(), int64_t max_size = kMaxSize);
  ~RotatingFileWriter() override;
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  // Appends one record, opening or rotating the file first as needed. A
  // record larger than the limit fails with "write length %d exceeds
  // maximum file size %d"; a file that cannot be opened fails and is
  // reported once on standard error; the next record tries again. A path
  // that names a device or a pipe is written without rotation.
  void Write(std::string_view record) override;
  void WriteParts(std::span<const std::string_view> parts) override;
  // A record counted first (its pieces written once without keeping them),
  // then written piece by piece under the lock.
  void WriteFrom(const LargeText& record) override;

  // The name a rotation at that time gives (exposed for tests).
  std::string BackupName(const Time& t) const;

 private:
  void CheckLength(int64_t n) const;
  // Opens the file, or rotates it, so that n more bytes fit.
  void MakeRoom(int64_t n);
  void Open(int64_t size_needed);
  // Starts a new file of mode 0600: it receives whole patient messages.
  void OpenNew();
  void Rotate();
  void Prune() const;
  [[noreturn]] void OpenFailed(const std::string& what, int err);

  const std::string path_;
  const int64_t backups_;
  const Clock& clock_;
  const int64_t max_size_;
  std::mutex mu_;
  int fd_ = -1;
  int64_t size_ = 0;
  bool rotates_ = true;  // false for a device or a pipe
  bool open_failure_reported_ = false;
};

}  // namespace varnel::util::logging
