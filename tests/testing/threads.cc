#include "testing/threads.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace varnel::testing {

pid_t ThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

bool Asleep(pid_t tid) {
  // "tid (name) S ...": the name may hold blanks and parentheses, the state
  // follows the last closing one. Read without allocating, so that the
  // watcher never contends for the allocator with the thread it watches.
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  const char* close = std::strrchr(buf, ')');
  return close != nullptr && close[1] == ' ' && close[2] == 'S';
}

bool AThreadIsIn(long syscall_number) {
  // Each task's "syscall" file starts with the number of the call it is
  // in, or says "running".
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%s/syscall", entry->d_name);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[32];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    char* end = nullptr;
    const long number = std::strtol(buf, &end, 10);
    if (end != buf && number == syscall_number) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

::testing::AssertionResult WaitUntilAsleep(pid_t tid, std::chrono::milliseconds timeout) {
  if (WaitUntil([tid] { return Asleep(tid); }, timeout)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "thread " << tid << " not asleep within " << timeout.count() << "ms";
}

}  // namespace varnel::testing
