#include "util/persistence/atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Opens a new file next to path, never reusing a name that exists.
int CreateTemp(const std::string& path, std::string& name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = fmt::format("{}{}", path, RandomSuffix() % 10000000000ULL);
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
    throw fail(fmt::format("cannot write data to tempfile {}: write {}: {}", Quote(tmp), tmp,
                           errors::ErrnoText(errno)));
  }
  if (::fsync(fd) != 0) {
    throw fail(fmt::format("can't flush tempfile {}: sync {}: {}", Quote(tmp), tmp, errors::ErrnoText(errno)));
  }
  // The file being replaced keeps its permission bits; a new one stays
  // readable by its owner only, since it holds access tokens.
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0) {
    if (::fchmod(fd, existing.st_mode & 0777) != 0) {
      throw fail(fmt::format("can't set filemode on tempfile {}: chmod {}: {}", Quote(tmp), tmp,
                             errors::ErrnoText(errno)));
    }
  }
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) {
    throw fail(fmt::format("can't close tempfile {}: close {}: {}", Quote(tmp), tmp, errors::ErrnoText(errno)));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    throw fail(fmt::format("cannot replace {} with tempfile {}: rename {} {}: {}", Quote(path), Quote(tmp),
                           tmp, path, errors::ErrnoText(errno)));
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

}  // namespace varnel::util::persistence
