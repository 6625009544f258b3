// Programs run as child processes: the built programs in end-to-end tests
// and test doubles (Python programs that print the port they listen on).
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace varnel::testing {

using namespace std::chrono_literals;

// Debian's own Python, with python3-hl7 and python3-cryptography.
inline constexpr const char* kPython = "/usr/bin/python3";

// A program running in the background with its standard output and error
// collected (standard input is /dev/null, or a pipe that this object holds);
// killed, if still running, and reaped when the object goes.
class Process {
 public:
  // Runs the program (a path) with the arguments in the folder (empty: the
  // current one); extra_env entries ("NAME=value") are added to the
  // environment. With stdin_pipe, standard input is a pipe whose other end
  // this process holds until Stop (or its own end, however it ends): a
  // child that ends at the end of its input cannot outlive the test.
  // Throws when it cannot be started.
  Process(const std::string& program, const std::vector<std::string>& args, const std::string& dir = "",
          const std::vector<std::string>& extra_env = {}, bool stdin_pipe = false);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Waits until standard output holds a line starting with the prefix and
  // returns the rest of that line (an empty prefix: the first line); throws
  // when the process closes its output first or after the time limit.
  std::string WaitForLine(const std::string& prefix, std::chrono::milliseconds limit = 10s);
  // Asks the process to end (SIGTERM), waits for its end (at most the
  // limit, then SIGKILL) and returns the exit status, or 128 + the signal.
  int Stop(std::chrono::milliseconds limit = 10s);
  // Waits for the end (at most the limit, then kills) and returns the exit
  // status, or 128 + the signal.
  int Wait(std::chrono::milliseconds limit = 20s);
  bool Running();
  pid_t Pid() const { return pid_; }
  std::string Out();
  std::string Err();

 private:
  void Collect(int fd, std::string* into);
  void CloseStdin();
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int status_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  int open_pipes_ = 2;
  std::jthread out_thread_, err_thread_;
};

// Raises this process's descriptor limit to at least `need` for the life of
// the object (child processes started meanwhile inherit it) and restores it
// afterwards. Raised() is false, with the reason in Why(), when the hard
// limit is lower: the test then skips itself.
class ScopedFileLimit {
 public:
  explicit ScopedFileLimit(rlim_t need);
  ~ScopedFileLimit();
  ScopedFileLimit(const ScopedFileLimit&) = delete;
  ScopedFileLimit& operator=(const ScopedFileLimit&) = delete;

  bool Raised() const { return why_.empty(); }
  const std::string& Why() const { return why_; }

 private:
  rlimit saved_{};
  bool changed_ = false;
  std::string why_;
};

// An open-file limit for a child process.
struct FileLimitSetting {
  rlim_t soft = 0;
  rlim_t hard = 0;
};

// util-linux prlimit, which runs a program under the limits it is given.
inline constexpr const char* kPrlimit = "/usr/bin/prlimit";

// The arguments of kPrlimit that run the program with its arguments under
// the open-file limit.
std::vector<std::string> UnderFileLimit(const FileLimitSetting& limit, const std::string& program,
                                        const std::vector<std::string>& args);

// Why a child cannot be given the open-file limit (prlimit missing, or a
// hard limit above this process's own, which only a privileged process may
// grant); empty when it can.
std::string CannotApply(const FileLimitSetting& limit);

struct ProcessResult {
  int status = -1;
  std::string out, err;
};
// Runs the program to its end.
ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& dir = "");

// Runs a shell command for tests that compare our output with other tools
// (openssl, date, Python) and returns its standard output; *status gets its
// exit status (-1 when it did not exit normally).
std::string RunCommand(const std::string& command, int* status = nullptr);

}  // namespace varnel::testing
