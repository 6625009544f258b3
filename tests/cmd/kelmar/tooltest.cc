/*
 * Runs programs as child processes, plays both ends of an MLLP exchange and makes the files and
 * certificates needed for this. A Process starts a child and two collector threads, which append
 * its output to strings under a mutex; WaitForLine watches those strings, while Wait reaps the
 * child and joins the threads. RecordingPeer uses one accepting thread plus a thread per
 * connection, with the recorded bytes behind its own mutex. Failures in setup are thrown as
 * std::runtime_error, so a helper that returns has done its work.
 */
#include "cmd/kelmar/tooltest.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <fmt/format.h>

#include "hl7/mllp/mllp.h"
#include "util/context.h"
#include "util/quote.h"

extern char** environ;

namespace varnel::cmd::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place, so after the call the pattern itself is the
  // folder's name.
  std::string pattern = (fs::temp_directory_path() / "varnel-tools-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure through ec instead of throwing, which matters because
  // an exception leaving a destructor would end the program.
  fs::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  std::string path = (fs::path(path_) / name).string();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
  return path;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Process::Process(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                 const std::vector<std::string>& extra_env) {
  int out[2], err[2];
  // Close-on-exec keeps the original pipe descriptors out of the program. The copies that dup2
  // makes on 1 and 2 lack that flag and so survive the exec.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());

  std::vector<std::string> argv_store{program};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers are taken only once argv_store is complete, since a later insertion could move
  // the strings and leave them dangling. The environment below follows the same order.
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
  env_store.insert(env_store.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The parent must give up its write ends, or the collectors would never see end of file and Wait
  // would hang in join.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    // posix_spawn returns the error number rather than setting errno, so rc is what gets
    // translated.
    throw std::runtime_error(fmt::format("cannot start {}: {}", program, std::strerror(rc)));
  }
  out_thread_ = std::thread([this, fd = out[0]] { Collect(fd, &out_); });
  err_thread_ = std::thread([this, fd = err[0]] { Collect(fd, &err_); });
}

// Wait is needed even when the child has already ended, because destroying a std::thread that is
// still joinable terminates the program.
Process::~Process() {
  if (Running()) ::kill(pid_, SIGKILL);
  Wait(20s);
}

// Runs on a collector thread until end of file or a read error. The mutex is taken only after read
// returns, so a quiet child does not block Out, Err or WaitForLine.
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
  // Counts down from 2 as each stream finishes; the notification lets WaitForLine give up early
  // instead of sitting out its limit.
  --open_pipes_;
  cv_.notify_all();
}

std::string Process::WaitForLine(const std::string& prefix, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  std::string found;
  bool matched = false;
  // Each wake-up rescans the output from its beginning, so a line printed before the call is found
  // too. Only lines ended by a newline count, which keeps a half-received line from being returned
  // cut short.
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
    // Checked after the scan, so a matching line still wins when the program has already closed a
    // stream.
    return open_pipes_ < 2;
  });
  if (!matched) {
    throw std::runtime_error(fmt::format("no line {} on standard output; output {}, errors {}", util::Quote(prefix), util::Quote(out_), util::Quote(err_)));
  }
  return found;
}

// Also reaps the child: the first call that finds it ended stores the status, and later calls
// answer from status_ without another waitpid. A negative status_ therefore means not yet reaped.
bool Process::Running() {
  if (status_ >= 0) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == 0) return true;
  // A child ended by SIGKILL (9) gives 137, while an ordinary exit code is kept as it is.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return false;
}

int Process::Wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (Running()) {
    // Past the deadline the loop goes on until Running has reaped the killed child, so the status
    // returned is then normally 137.
    if (std::chrono::steady_clock::now() >= deadline) ::kill(pid_, SIGKILL);
    std::this_thread::sleep_for(5ms);
  }
  // Joining the collectors makes the output complete before the caller reads Out or Err. The
  // joinable tests allow Wait to be called again, as the destructor does.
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

Result RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& dir) {
  Process p(program, args, dir);
  Result r;
  r.status = p.Wait();
  r.out = p.Out();
  r.err = p.Err();
  return r;
}

std::unique_ptr<Process> StartKelmar(const std::vector<std::string>& args, std::string* address,
                                     const std::string& dir) {
  // Port 0 lets the system pick a free port, so the real address has to be read from the program's
  // output.
  std::vector<std::string> all{"-address", "127.0.0.1:0"};
  all.insert(all.end(), args.begin(), args.end());
  auto p = std::make_unique<Process>(KELMAR_PATH, all, dir);
  std::string quoted = p->WaitForLine("listening on ");
  *address = quoted.substr(1, quoted.size() - 2);
  return p;
}

namespace {

void MustRun(const std::string& command) {
  std::string full = command + " >/dev/null 2>&1";
  if (std::system(full.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

Certificates MakeCertificates() {
  // Static, so that the folder outlives this call and the returned paths stay valid while tests
  // run.
  static TempDir dir;
  Certificates c;
  c.dir = dir.path();
  auto path = [&](const std::string& name) { return c.dir + "/" + name; };
  // -nodes leaves the keys unencrypted, so openssl does not stop to ask for a passphrase.
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  c.ca = path("ca.pem");
  std::string ca_key = path("ca.key");
  std::string stranger_ca = path("stranger-ca.pem"), stranger_ca_key = path("stranger-ca.key");
  MustRun(fmt::format("openssl req -x509 {} -keyout {} -out {} -days 2 -subj /CN=tools-test-ca", ec, ca_key, c.ca));
  MustRun(fmt::format("openssl req -x509 {} -keyout {} -out {} -days 2 -subj /CN=stranger-ca", ec, stranger_ca_key,
                      stranger_ca));
  // Makes a key and a signing request, then has the given issuer sign it with the extensions in
  // ext. The issuer's files must already exist, hence both CAs come first.
  auto leaf = [&](const std::string& name, const std::string& issuer, const std::string& issuer_key,
                  const std::string& ext, std::string* cert, std::string* key) {
    *cert = path(name + ".pem");
    *key = path(name + ".key");
    std::string csr = path(name + ".csr"), extfile = path(name + ".ext");
    MustRun(fmt::format("openssl req {} -keyout {} -out {} -subj /CN={}", ec, *key, csr, name));
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // openssl reads it.
    std::ofstream(extfile) << ext << "\n";
    MustRun(fmt::format("openssl x509 -req -in {} -CA {} -CAkey {} -CAcreateserial -out {} -days 2 -extfile {}", csr,
                        issuer, issuer_key, *cert, extfile));
  };
  leaf("server", c.ca, ca_key, "subjectAltName=IP:127.0.0.1,DNS:localhost", &c.server_cert, &c.server_key);
  leaf("host-only", c.ca, ca_key, "subjectAltName=DNS:localhost", &c.host_only_cert, &c.host_only_key);
  leaf("client", c.ca, ca_key, "extendedKeyUsage=clientAuth", &c.client_cert, &c.client_key);
  leaf("stranger", stranger_ca, stranger_ca_key, "extendedKeyUsage=clientAuth", &c.stranger_cert, &c.stranger_key);
  return c;
}

}  // namespace

const Certificates& Certs() {
  // A local static is initialised once even when threads race for it; if making the certificates
  // throws, the next call tries again.
  static const Certificates certs = MakeCertificates();
  return certs;
}

std::string Frame(const std::string& message) { return "\x0b" + message + "\x1c\r"; }

std::vector<std::string> Exchange(const std::string& address, const std::vector<std::string>& messages) {
  util::Context ctx;
  auto conn = hl7::mllp::Dial(address, nullptr, 5s, ctx);
  hl7::mllp::ReadWriter rw(hl7::mllp::DefaultConfiguration(), *conn);
  std::vector<std::string> replies;
  for (const auto& m : messages) {
    rw.WriteMessageBytes(m, ctx);
    // Each reply is read before the next message is sent, so replies line up with messages by
    // index. Every read gets its own 10 seconds.
    replies.push_back(rw.ReadMessageBytes(ctx.WithTimeout(10s)));
  }
  return replies;
}

RecordingPeer::RecordingPeer(bool answer) : answer_(answer), socket_("127.0.0.1:0") {
  accept_ = std::thread([this] {
    for (;;) {
      int fd = socket_.Accept();
      std::lock_guard lock(mu_);
      // Tested under the lock after Accept returns, so a connection arriving during teardown is
      // closed instead of getting a thread that nobody shuts down.
      if (stopping_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) continue;
      std::shared_ptr<hl7::mllp::Conn> conn = hl7::mllp::ServerConn(fd, nullptr);
      conns_.push_back(conn);
      streams_.emplace_back();
      size_t index = streams_.size() - 1;
      // The thread shares ownership of the connection and holds an index rather than a reference,
      // because streams_ may reallocate when another connection arrives.
      threads_.emplace_back([this, conn, index] {
        try {
          Serve(*conn, index);
        } catch (const std::exception&) {
          // The connection ended; the test looks at what was recorded.
        }
      });
    }
  });
}

RecordingPeer::~RecordingPeer() {
  {
    // The lock is released before the joins, as the threads take it themselves. The accepting
    // thread is joined first; after that threads_ can no longer grow and is walked without the
    // lock.
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& c : conns_) c->Shutdown();
  }
  socket_.Shutdown();
  accept_.join();
  for (auto& t : threads_) t.join();
}

void RecordingPeer::Serve(hl7::mllp::Conn& conn, size_t index) {
  util::Context ctx;
  std::string pending;
  char buf[4096];
  for (;;) {
    size_t n = conn.Read(buf, sizeof buf, ctx);
    if (n == 0) return;
    {
      std::lock_guard lock(mu_);
      // Recorded before any answer is written, so a client holding its acknowledgement can count
      // on Streams containing the message.
      streams_[index].append(buf, n);
    }
    pending.append(buf, n);
    // One read may bring part of a frame or several, so pending keeps whatever has no trailer yet.
    // For 0x0B, "AB", 0x1C 0x0D, end is 3: substr(1, 2) gives "AB" and five bytes are erased.
    for (size_t end; (end = pending.find("\x1c\r")) != std::string::npos;) {
      std::string message = pending.substr(1, end - 1);
      pending.erase(0, end + 2);
      if (answer_) conn.Write(Frame(PeerAck(FieldOf(message, "MSH", 10))), ctx);
    }
  }
}

std::vector<std::string> RecordingPeer::Streams() {
  std::lock_guard lock(mu_);
  return streams_;
}

// Counts ended connections as well, since streams_ never shrinks.
int RecordingPeer::Connections() {
  std::lock_guard lock(mu_);
  return static_cast<int>(streams_.size());
}

std::string PeerAck(const std::string& id) {
  return "MSH|^~\\&|PEER|PEERFAC|||20240102030405||ACK|R" + id + "|P|2.5\rMSA|AA|" + id;
}

// Uses the first segment with that name; a missing segment or field gives an empty string.
std::string FieldOf(const std::string& message, const std::string& segment, int field) {
  size_t start = 0;
  while (start < message.size()) {
    size_t end = message.find_first_of("\r\n", start);
    if (end == std::string::npos) end = message.size();
    std::string line = message.substr(start, end - start);
    if (line.rfind(segment + "|", 0) == 0) {
      std::vector<std::string> parts;
      size_t p = 0;
      for (;;) {
        size_t bar = line.find('|', p);
        parts.push_back(line.substr(p, bar == std::string::npos ? bar : bar - p));
        if (bar == std::string::npos) break;
        p = bar + 1;
      }
      // In MSH the field separator itself counts as field 1, which shifts the split parts by one.
      // In PeerAck("7"), MSH-10 is parts[9], "R7", while MSA-2 is parts[2], "7".
      size_t at = segment == "MSH" ? static_cast<size_t>(field) - 1 : static_cast<size_t>(field);
      return at < parts.size() ? parts[at] : "";
    }
    start = end + 1;
  }
  return "";
}

}  // namespace varnel::cmd::testing
