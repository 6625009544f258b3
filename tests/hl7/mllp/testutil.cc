/*
 * Supplies MLLP tests with a scripted in-memory stream, plain socket connections and a probe for
 * blocked threads. The in-memory stream hands out its input in limited chunks, so a frame reader
 * has to resume at many points. RawClient owns one blocking IPv4 socket from construction to
 * destruction or Reset, and moves bytes with no framing of its own; failures to connect, send or
 * receive surface as Error.
 */
#include "hl7/mllp/testutil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "testing/sockets.h"

namespace varnel::hl7::mllp::testing {

size_t StringStream::Read(char* data, size_t size, const util::Context&) {
  ++reads;
  // With chunk 4, ten bytes of input and a large buffer, calls return 4, 4, 2 and then 0, which
  // marks the end.
  size_t n = std::min({size, chunk_, input_.size() - pos_});
  std::copy_n(input_.data() + pos_, n, data);
  pos_ += n;
  return n;
}

std::unique_ptr<Conn> DialPlain(const std::string& address) {
  return Dial(address, nullptr, std::chrono::seconds(5), util::Context());
}

pid_t ThreadID() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

bool BlockedIn(pid_t tid, std::initializer_list<long> syscalls) {
  // The system call a thread waits in: its number first, "running" while
  // it runs.
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  // The word "running" does not parse as a number, so a thread that is not waiting gives false
  // here.
  if (!(in >> number)) return false;
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The state follows the command name in parentheses.
  const size_t close = line.rfind(')');
  // The command name may itself contain ')', so the last one is taken; the state letter sits two
  // characters after it.
  if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'S') return false;
  return std::find(syscalls.begin(), syscalls.end(), number) != syscalls.end();
}

RawClient::RawClient(const std::string& address) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (fd_ < 0) throw Error("socket failed");
  const HostPort hp = SplitHostPort(address);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, hp.host.c_str(), &sa.sin_addr);
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(hp.port)));
  // A throwing constructor body never reaches the destructor, so the descriptor is closed by hand.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd_);
    throw Error("connect failed");
  }
}

RawClient::RawClient(const char* source, const std::string& address, std::chrono::seconds limit)
    : fd_(DialFrom(source, std::stoi(SplitHostPort(address).port), limit)) {
  if (fd_ < 0) throw Error(std::string("connect from ") + source + " failed");
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

void RawClient::Write(std::string_view data) {
  while (!data.empty()) {
    // A send may take only part of the data, hence the loop; MSG_NOSIGNAL turns a closed peer into
    // an error instead of SIGPIPE.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) throw Error("send failed");
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string RawClient::ReadFrame() {
  std::string out;
  char c;
  while (out.size() < 2 || out.compare(out.size() - 2, 2, "\x1c\r") != 0) {
    // Reading single bytes leaves whatever follows the frame in the socket for the next call.
    if (::recv(fd_, &c, 1, 0) != 1) throw Error("recv failed or end of stream");
    out += c;
  }
  return out;
}

std::string RawClient::LocalAddress() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &sa.sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(sa.sin_port));
}

void RawClient::Reset() {
  // Lingering for zero seconds makes close drop unsent data and send a reset instead of an orderly
  // end.
  linger lg{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(fd_);
  // Keeps the destructor from closing a descriptor number that may since have been reused.
  fd_ = -1;
}

}  // namespace varnel::hl7::mllp::testing
