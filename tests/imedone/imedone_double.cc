/*
 * Runs a Python HTTP server as a child process, reads its port from the first line of the child's
 * output and then queries it over HTTP on the loopback address. The constructor spawns the child
 * and blocks until the port is known, so each later call can rely on port_. Requests, Operations
 * and Sessions all go through Control, which turns a failed call into an exception. The parent
 * holds the write end of the child's stdin for as long as the object lives, so the child sees end
 * of file even when the test process dies without running destructors.
 */
#include "imedone/imedone_double.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

extern char** environ;

namespace varnel::imedone::testing {

namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kScript = VARNEL_SOURCE_DIR "/tests/imedone/imedone_double.py";

// Generous: a loaded machine running the sanitizer build side by side may
// take a while to start Python.
constexpr std::chrono::seconds kStartLimit{60};

// The first line of the stream, waiting at most until the deadline.
std::string ReadLine(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The time left is worked out anew in each round, so interrupted waits don't extend the limit.
    // It must be positive here, because poll takes a negative timeout as wait forever.
    if (left.count() <= 0) throw std::runtime_error("iMedOne double: no port line in time");
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) continue;
    char c;
    // Each read takes one byte and follows a successful poll, so it doesn't block past the
    // deadline.
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("iMedOne double ended before printing its port");
    if (c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace

IMedOneDouble::IMedOneDouble() {
  int in[2];
  int out[2];
  // Close-on-exec keeps the original descriptors out of the child. If it inherited in[1], it would
  // hold its own stdin open and never see end of file.
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 don't carry the close-on-exec flag, so descriptors 0 and 1 survive the
  // exec.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> args = {kPython, kScript, "--exit-on-stdin-eof"};
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must stay unchanged until posix_spawn
  // returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = ::posix_spawn(&pid_, kPython, &actions, nullptr, argv.data(), environ);
  // The parent then drops its copies of the child's ends. With out[1] still open here, a child
  // that died early would give no end of file, and ReadLine would wait out the whole limit.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  stdin_ = in[1];
  if (rc != 0) {
    ::close(out[0]);
    ::close(stdin_);
    pid_ = -1;
    throw std::runtime_error("cannot start " + std::string(kPython));
  }
  try {
    port_ = std::stoi(ReadLine(out[0], std::chrono::steady_clock::now() + kStartLimit));
  } catch (...) {
    ::close(out[0]);
    // A constructor that throws doesn't get its destructor run, so the child has to be ended here.
    Stop();
    throw;
  }
  // Nothing more is printed.
  ::close(out[0]);
}

IMedOneDouble::~IMedOneDouble() { Stop(); }

void IMedOneDouble::Stop() {
  // Both members are set to -1 once released, so a second call does nothing.
  if (stdin_ >= 0) ::close(stdin_);
  stdin_ = -1;
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Waiting reaps the child, which would otherwise stay as a zombie; a signal merely restarts
    // the wait.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
}

std::string IMedOneDouble::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

IMedOneDouble::Json IMedOneDouble::Control(std::string_view name, const Json* body) const {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(std::chrono::seconds(60));
  client.set_tcp_nodelay(true);
  const std::string path = "/_test/" + std::string(name);
  auto result = body != nullptr ? client.Post(path, body->dump(), "application/json") : client.Get(path);
  // An empty result means that no HTTP response came at all; an answer with another status is
  // handled below.
  if (!result) throw std::runtime_error("iMedOne double: " + path + ": " + httplib::to_string(result.error()));
  if (result->status != 200) {
    throw std::runtime_error("iMedOne double: " + path + ": " + std::to_string(result->status) + " " + result->body);
  }
  return Json::parse(result->body);
}

std::vector<IMedOneDouble::Json> IMedOneDouble::Requests() const {
  return Control("requests").get<std::vector<Json>>();
}

std::vector<std::string> IMedOneDouble::Operations() const {
  std::vector<std::string> out;
  // A request without an operation name gives "", so the positions still match those of
  // Requests().
  for (const auto& r : Requests()) out.push_back(r["operation"].is_string() ? r["operation"].get<std::string>() : "");
  return out;
}

std::vector<std::string> IMedOneDouble::Sessions() const {
  std::vector<std::string> out;
  for (const auto& s : Control("sessions")) out.push_back(s["SessionID"].get<std::string>());
  return out;
}

}  // namespace varnel::imedone::testing
