/*
 * Starts child programs, collects their output and ends them, and sets or checks descriptor limits
 * for tests. A Process connects the child to pipes, and two threads append what arrives to out_
 * and err_ under mu_, waking WaitForLine through cv_. Running reaps the child and records its
 * status; Stop and Wait build on it and join the threads, so the output is complete once they
 * return. RunProgram wraps that sequence in one call, while RunCommand goes through the shell
 * instead.
 */
#include "testing/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include <fmt/format.h>

#include "util/errors.h"
#include "util/quote.h"

extern char** environ;

namespace varnel::testing {

Process::Process(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                 const std::vector<std::string>& extra_env, bool stdin_pipe) {
  int out[2], err[2], in[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    throw std::runtime_error("pipe failed");
  }
  // Close-on-exec: no other child started meanwhile keeps the write end.
  if (stdin_pipe && ::pipe2(in, O_CLOEXEC) != 0) {
    // The destructor does not run when the constructor throws, so the descriptors opened so far
    // are closed by hand.
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copy, so the child keeps 0, 1 and 2 while the original pipe
  // ends vanish at its exec.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (stdin_pipe) {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());

  // The char pointers point into these strings, so the vector must be filled before they are taken
  // and must live until the spawn returns. The same holds for env_store.
  std::vector<std::string> argv_store{program};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
  env_store.insert(env_store.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The parent must close its copies of the child's ends: while it held a write end, Collect would
  // never see the end of the stream.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (stdin_pipe) ::close(in[0]);
  stdin_fd_ = in[1];
  // posix_spawn returns the error number itself and need not set errno.
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    CloseStdin();
    throw std::runtime_error(fmt::format("cannot start {}: {}", program, errors::ErrnoText(rc)));
  }
  // Each pipe has its own reader, so a child that fills one while the other is quiet does not
  // block. The threads hold this, so the object must stay where it is.
  out_thread_ = std::jthread([this, fd = out[0]] { Collect(fd, &out_); });
  err_thread_ = std::jthread([this, fd = err[0]] { Collect(fd, &err_); });
}

Process::~Process() {
  CloseStdin();
  if (Running()) ::kill(pid_, SIGKILL);
  Wait(20s);
}

void Process::CloseStdin() {
  // Resetting to -1 makes a second call do nothing, instead of closing a descriptor number that
  // may have been reused.
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

void Process::Collect(int fd, std::string* into) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    into->append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mu_);
  // Counted down under the lock, so that WaitForLine cannot miss the end of a stream between its
  // check and its sleep.
  --open_pipes_;
  cv_.notify_all();
}

std::string Process::WaitForLine(const std::string& prefix, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  std::string found;
  bool matched = false;
  // Each wake scans the output again from the start and considers complete lines only. For "port
  // 40123" and its line feed, with the prefix "port ", end is 10 and the 5 characters from index 5
  // are returned. Lines are searched before the pipe count, so one written just before the exit is
  // still found.
  cv_.wait_for(lock, limit, [&] {
    size_t start = 0;
    for (;;) {
      size_t end = out_.find('\n', start);
      if (end == std::string::npos) break;
      if (out_.compare(start, prefix.size(), prefix) == 0) {
        found = out_.substr(start + prefix.size(), end - start - prefix.size());
        matched = true;
        return true;
      }
      start = end + 1;
    }
    return open_pipes_ < 2;
  });
  // The wait also ends when a pipe closes, so matched decides, not the result of wait_for.
  if (!matched) {
    throw std::runtime_error(fmt::format("no line {} on standard output; output {}, errors {}", util::Quote(prefix),
                                         util::Quote(out_), util::Quote(err_)));
  }
  return found;
}

bool Process::Running() {
  // A reaped child must not be waited for again, as its pid may belong to another process by then.
  if (status_ >= 0) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == 0) return true;
  // Follows the shell's convention: exit code 3 stays 3, death by SIGKILL (9) gives 137.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return false;
}

int Process::Stop(std::chrono::milliseconds limit) {
  // The child sees the end of its input first and SIGTERM right after, so either may end it.
  CloseStdin();
  if (Running()) ::kill(pid_, SIGTERM);
  return Wait(limit);
}

int Process::Wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (Running()) {
    // Past the deadline the loop still goes on until the killed child is reaped; Running then
    // records its status.
    if (std::chrono::steady_clock::now() >= deadline) ::kill(pid_, SIGKILL);
    std::this_thread::sleep_for(2ms);
  }
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
  return status_;
}

std::string Process::Out() {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Process::Err() {
  std::lock_guard lock(mu_);
  return err_;
}

ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& dir) {
  Process p(program, args, dir);
  ProcessResult r;
  r.status = p.Wait();
  r.out = p.Out();
  r.err = p.Err();
  return r;
}

std::string RunCommand(const std::string& command, int* status) {
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) throw std::runtime_error("popen " + command);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  // Covers standard output only; the command's standard error goes where the test's own does. A
  // shell ended by a signal gives -1.
  if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

std::vector<std::string> UnderFileLimit(const FileLimitSetting& limit, const std::string& program,
                                        const std::vector<std::string>& args) {
  // Arguments for kPrlimit: limits of 256 and 1024 give "--nofile=256:1024". The "--" keeps the
  // program's own options from being read as prlimit's.
  std::vector<std::string> out{fmt::format("--nofile={}:{}", limit.soft, limit.hard), "--", program};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

// Returns "" when the limit can be applied, otherwise the reason, fit for a skip message.
std::string CannotApply(const FileLimitSetting& limit) {
  if (::access(kPrlimit, X_OK) != 0) return fmt::format("{} is missing", kPrlimit);
  rlimit own{};
  if (::getrlimit(RLIMIT_NOFILE, &own) != 0) return "cannot read the descriptor limit";
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < limit.hard) {
    return fmt::format("needs a hard descriptor limit of {}, this process has {}", limit.hard, own.rlim_max);
  }
  return "";
}

ScopedFileLimit::ScopedFileLimit(rlim_t need) {
  if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) {
    why_ = "cannot read the descriptor limit";
    return;
  }
  if (saved_.rlim_cur >= need) return;
  if (saved_.rlim_max < need) {
    why_ = fmt::format("needs {} descriptors, the hard limit is {}", need, saved_.rlim_max);
    return;
  }
  // Raises the soft limit only. With 1024 soft, 4096 hard and a need of 2000 it sets 2000 and
  // 4096; the hard limit stays, since an unprivileged process could not raise it again.
  const rlimit raised{need, saved_.rlim_max};
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    why_ = "cannot raise the descriptor limit";
    return;
  }
  changed_ = true;
}

ScopedFileLimit::~ScopedFileLimit() {
  if (changed_) ::setrlimit(RLIMIT_NOFILE, &saved_);
}

}  // namespace varnel::testing
