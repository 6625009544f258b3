#include "util/logging/rotating.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "util/errors.h"
#include "util/logging/descriptor_internal.h"
#include "util/quote.h"

namespace varnel::util::logging {

namespace {

constexpr std::string_view kStampShape = "dddd-dd-ddTdd-dd-dd.ddd";

struct PathParts {
  std::string dir;     // "." when the path has none
  std::string prefix;  // file name without extension, then "-"
  std::string ext;     // ".log" or ""
};

PathParts Split(const std::string& path) {
  PathParts p;
  auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  p.dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  auto dot = name.rfind('.');
  if (dot == std::string::npos) dot = name.size();
  p.prefix = name.substr(0, dot) + "-";
  p.ext = name.substr(dot);
  return p;
}

bool IsStamp(std::string_view s) {
  if (s.size() != kStampShape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    if (kStampShape[i] == 'd' ? !digit : s[i] != kStampShape[i]) return false;
  }
  return true;
}

std::string Stamp(const Time& t) {
  CivilTime c = t.UTC().Civil();
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", c.year, c.month, c.day, c.hour, c.minute, c.second,
                     c.nanosecond / 1'000'000);
}

}  // namespace

RotatingFileWriter::RotatingFileWriter(std::string path, int64_t backups, const Clock& clock, int64_t max_size)
    : path_(std::move(path)), backups_(backups), clock_(clock), max_size_(max_size) {}

RotatingFileWriter::~RotatingFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RotatingFileWriter::BackupName(const Time& t) const {
  PathParts p = Split(path_);
  std::string dir = path_.find('/') == std::string::npos ? "" : p.dir + (p.dir == "/" ? "" : "/");
  return dir + p.prefix + Stamp(t) + p.ext;
}

void RotatingFileWriter::OpenFailed(const std::string& what, int err) {
  std::string text = fmt::format("{} {}: {}", what, path_, errors::ErrnoText(err));
  if (!open_failure_reported_) {
    open_failure_reported_ = true;
    WriteStandardError(fmt::format("logging: cannot open log file {}: {}\n", Quote(path_), errors::ErrnoText(err)));
  }
  throw Error(text);
}

void RotatingFileWriter::OpenNew() {
  // The directories of the path, 0755 each.
  for (size_t slash = path_.find('/', 1); slash != std::string::npos; slash = path_.find('/', slash + 1)) {
    std::string dir = path_.substr(0, slash);
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) OpenFailed("mkdir", errno);
  }
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) OpenFailed("open", errno);
  // Open keeps the mode of a file that took the name meanwhile, and the
  // umask may take bits away.
  ::fchmod(fd, 0600);
  fd_ = fd;
  size_ = 0;
  rotates_ = true;
  open_failure_reported_ = false;
}

void RotatingFileWriter::Open(int64_t size_needed) {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    if (errno != ENOENT) OpenFailed("stat", errno);
    OpenNew();
    Prune();
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    // A device or a pipe (/dev/stdout, a FIFO read by a log collector) is
    // written as it is: renaming it away and putting a file in its place
    // would break whatever reads it. A pipe that nobody reads yet fails
    // the record instead of blocking every thread that logs.
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) OpenFailed("open", errno);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    fd_ = fd;
    size_ = 0;
    rotates_ = false;
    open_failure_reported_ = false;
    return;
  }
  if (static_cast<int64_t>(st.st_size) + size_needed > max_size_) {
    Rotate();
    return;
  }
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    // Set the file that cannot be continued aside and start a new one.
    Rotate();
    return;
  }
  fd_ = fd;
  size_ = static_cast<int64_t>(st.st_size);
  rotates_ = true;
  open_failure_reported_ = false;
  Prune();
}

void RotatingFileWriter::Rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) {
    // Two rotations within one millisecond must not overwrite a backup:
    // the later one takes the next free millisecond, which keeps the names
    // in rotation order.
    Time t = clock_.Now();
    for (int attempt = 0;; ++attempt) {
      std::string backup = BackupName(t);
      if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, backup.c_str(), RENAME_NOREPLACE) == 0) break;
      if (errno == EINVAL || errno == ENOSYS) {
        // A file system without no-replace renames: check first.
        struct stat taken {};
        if (::lstat(backup.c_str(), &taken) != 0 && ::rename(path_.c_str(), backup.c_str()) == 0) break;
        if (errno == ENOENT) errno = EEXIST;
      }
      if (errno != EEXIST || attempt >= 100000) OpenFailed("rename", errno);
      t = t.Add(std::chrono::milliseconds(1));
    }
  }
  // The new file holds patient messages like the old one: its owner's
  // alone, whatever mode the old one was given.
  OpenNew();
  Prune();
}

void RotatingFileWriter::Prune() const {
  if (backups_ <= 0) return;
  PathParts p = Split(path_);
  DIR* dir = ::opendir(p.dir.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> rotated;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name.size() != p.prefix.size() + kStampShape.size() + p.ext.size()) continue;
    if (name.substr(0, p.prefix.size()) != p.prefix) continue;
    if (name.substr(name.size() - p.ext.size()) != p.ext) continue;
    if (!IsStamp(name.substr(p.prefix.size(), kStampShape.size()))) continue;
    rotated.emplace_back(name);
  }
  ::closedir(dir);
  if (static_cast<int64_t>(rotated.size()) <= backups_) return;
  // The stamps have one fixed width, so names sort by time: newest first.
  std::sort(rotated.begin(), rotated.end(), std::greater<>());
  for (size_t i = static_cast<size_t>(backups_); i < rotated.size(); ++i) {
    std::string full = p.dir + "/" + rotated[i];
    ::unlink(full.c_str());
  }
}

void RotatingFileWriter::Write(std::string_view record) {
  const std::string_view parts[] = {record};
  WriteParts(parts);
}

void RotatingFileWriter::WriteParts(std::span<const std::string_view> parts) {
  constexpr size_t kMaxParts = 8;
  if (parts.size() > kMaxParts) {
    Writer::WriteParts(parts);  // joined, then back here as one part
    return;
  }
  int64_t n = 0;
  for (std::string_view part : parts) n += static_cast<int64_t>(part.size());
  CheckLength(n);
  std::lock_guard guard(mu_);
  MakeRoom(n);
  iovec iov[kMaxParts];
  size_t count = 0;
  for (std::string_view part : parts) {
    if (!part.empty()) iov[count++] = {const_cast<char*>(part.data()), part.size()};
  }
  // One writev; a short one is continued where it stopped.
  size_t first = 0;
  while (first < count) {
    ssize_t w = ::writev(fd_, iov + first, static_cast<int>(count - first));
    if (w < 0) {
      if (errno == EINTR) continue;
      throw errors::Errorf("write {}: {}", path_, errors::ErrnoText(errno));
    }
    size_ += w;
    auto done = static_cast<size_t>(w);
    while (first < count && done >= iov[first].iov_len) done -= iov[first++].iov_len;
    if (first < count) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + done;
      iov[first].iov_len -= done;
    }
  }
}

void RotatingFileWriter::WriteFrom(const LargeText& record) {
  // Counted first, without the lock: the limit and the rotation go by the
  // record's length, and it is written only once it has room.
  const auto n = static_cast<int64_t>(record.Size());
  CheckLength(n);
  std::lock_guard guard(mu_);
  MakeRoom(n);
  DescriptorSink out(fd_);
  int err = 0;
  try {
    record.WriteTo(out);
    err = out.Flush();
  } catch (...) {
    size_ += out.Written();
    throw;
  }
  size_ += out.Written();
  if (err != 0) throw errors::Errorf("write {}: {}", path_, errors::ErrnoText(err));
}

void RotatingFileWriter::CheckLength(int64_t n) const {
  if (n > max_size_) throw errors::Errorf("write length {} exceeds maximum file size {}", n, max_size_);
}

void RotatingFileWriter::MakeRoom(int64_t n) {
  if (fd_ < 0) {
    Open(n);
  } else if (rotates_ && size_ + n > max_size_) {
    Rotate();
  }
}

}  // namespace varnel::util::logging
