#include "util/persistence/atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "util/errors.h"
#include "util/quote.h"

namespace varnel::util::persistence {

namespace {

uint64_t RandomSuffix() {
  uint64_t value = 0;
  auto* p = reinterpret_cast<unsigned char*>(&value);
  size_t got = 0;
  while (got < sizeof value) {
    ssize_t n = ::getrandom(p + got, sizeof value - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw errors::Errorf("getrandom: {}", errors::ErrnoText(errno));
    }
    got += static_cast<size_t>(n);
  }
  return value;
}

std::string DirectoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Temporary files are named after the file they replace, followed by this
// marker and kTempDigits lower-case hexadecimal digits, so that those left
// behind by an interrupted write can be told apart from anything else.
constexpr std::string_view kTempMarker = ".tmp";
constexpr size_t kTempDigits = 16;

bool IsTempNameOf(std::string_view name, std::string_view base) {
  if (!name.starts_with(base)) return false;
  name.remove_prefix(base.size());
  if (!name.starts_with(kTempMarker)) return false;
  name.remove_prefix(kTempMarker.size());
  if (name.size() != kTempDigits) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Opens a new file next to path, never reusing a name that exists.
int CreateTemp(const std::string& path, std::string& name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = fmt::format("{}{}{:016x}", path, kTempMarker, RandomSuffix());
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST) {
      throw errors::Errorf("cannot create temp file: open {}: {}", name, errors::ErrnoText(errno));
    }
  }
  throw errors::Errorf("cannot create temp file: open {}: {}", name, errors::ErrnoText(EEXIST));
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

void WriteFileAtomically(const std::string& path, std::string_view data) {
  std::string tmp;
  int fd = CreateTemp(path, tmp);
  auto fail = [&](std::string text) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Error(std::move(text));
  };
  if (!WriteAll(fd, data)) {
    throw fail(
        fmt::format("cannot write data to tempfile {}: write {}: {}", Quote(tmp), tmp, errors::ErrnoText(errno)));
  }
  if (::fsync(fd) != 0) {
    throw fail(fmt::format("can't flush tempfile {}: sync {}: {}", Quote(tmp), tmp, errors::ErrnoText(errno)));
  }
  // The file being replaced keeps its permission bits; a new one stays
  // readable by its owner only, since it holds access tokens.
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0) {
    if (::fchmod(fd, existing.st_mode & 0777) != 0) {
      throw fail(
          fmt::format("can't set filemode on tempfile {}: chmod {}: {}", Quote(tmp), tmp, errors::ErrnoText(errno)));
    }
  }
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) {
    throw fail(fmt::format("can't close tempfile {}: close {}: {}", Quote(tmp), tmp, errors::ErrnoText(errno)));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    throw fail(fmt::format("cannot replace {} with tempfile {}: rename {} {}: {}", Quote(path), Quote(tmp), tmp, path,
                           errors::ErrnoText(errno)));
  }
  // Without this the rename may be lost in a crash and an older file, with
  // an older index, come back.
  std::string dir = DirectoryOf(path);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0 || ::fsync(dfd) != 0) {
    int err = errno;
    if (dfd >= 0) ::close(dfd);
    throw errors::Errorf("can't sync directory {}: sync {}: {}", Quote(dir), dir, errors::ErrnoText(err));
  }
  ::close(dfd);
}

std::vector<std::string> RemoveStaleTemporaryFiles(const std::string& path) {
  std::string dir = DirectoryOf(path);
  auto slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::vector<std::string> removed;
  if (base.empty()) return removed;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return removed;  // nothing to remove; the write will say why
    throw errors::Errorf("cannot list directory {}: opendir {}: {}", Quote(dir), dir, errors::ErrnoText(errno));
  }
  std::vector<std::string> stale;
  errno = 0;
  while (const dirent* entry = ::readdir(d)) {
    if (IsTempNameOf(entry->d_name, base)) stale.emplace_back(entry->d_name);
  }
  int err = errno;
  ::closedir(d);
  if (err != 0)
    throw errors::Errorf("cannot list directory {}: readdir {}: {}", Quote(dir), dir, errors::ErrnoText(err));
  for (const auto& name : stale) {
    std::string full = slash == std::string::npos ? name : path.substr(0, slash + 1) + name;
    // Only plain files: a link or directory of that name is not ours.
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(full.c_str()) != 0) {
      if (errno == ENOENT) continue;
      throw errors::Errorf("cannot remove stale tempfile {}: unlink {}: {}", Quote(full), full,
                           errors::ErrnoText(errno));
    }
    removed.push_back(full);
  }
  return removed;
}

}  // namespace varnel::util::persistence
