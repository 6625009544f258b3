// Helpers of the tool tests: the built programs run as processes, temporary
// folders, test certificates made with the openssl command, and a raw MLLP
// client and peer on 127.0.0.1.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hl7/mllp/conn.h"

namespace varnel::cmd::testing {

using namespace std::chrono_literals;

// A folder of its own below the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes the file below the folder and returns its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);

// A program running in the background with its standard output and error
// collected; killed (if still running) and reaped when destroyed.
class Process {
 public:
  // Runs the program with the arguments in the folder (empty: the current
  // one); extra_env entries ("NAME=value") are added to the environment.
  Process(const std::string& program, const std::vector<std::string>& args, const std::string& dir = "",
          const std::vector<std::string>& extra_env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Waits until standard output holds a line starting with the prefix and
  // returns the rest of that line; throws when the process ends first or
  // after the time limit.
  std::string WaitForLine(const std::string& prefix, std::chrono::milliseconds limit = 10s);
  // Waits for the end (at most the limit, then kills) and returns the exit
  // status, or 128 + the signal.
  int Wait(std::chrono::milliseconds limit = 20s);
  bool Running();
  std::string Out();
  std::string Err();

 private:
  void Collect(int fd, std::string* into);
  pid_t pid_ = -1;
  int status_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  int open_pipes_ = 2;
  std::thread out_thread_, err_thread_;
};

struct Result {
  int status = -1;
  std::string out, err;
};
// Runs the program to its end.
Result RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& dir = "");

// kelmar started on 127.0.0.1 port 0 (the other arguments follow); address
// gets the bound address that it printed.
std::unique_ptr<Process> StartKelmar(const std::vector<std::string>& args, std::string* address,
                                     const std::string& dir = "");

// Files made once per test program: a CA, a server certificate for
// 127.0.0.1 and localhost, a server certificate naming only "localhost", a
// client certificate of the CA and one of an unrelated CA.
struct Certificates {
  std::string dir;
  std::string ca, server_cert, server_key, host_only_cert, host_only_key;
  std::string client_cert, client_key, stranger_cert, stranger_key;
};
const Certificates& Certs();

// The bytes of one framed message: 0x0B, message, 0x1C 0x0D.
std::string Frame(const std::string& message);

// Sends the messages over one plain connection and returns the reply of
// each (frame removed); a missing reply throws.
std::vector<std::string> Exchange(const std::string& address, const std::vector<std::string>& messages);

// An MLLP peer on 127.0.0.1 port 0 that records every frame as received
// (bytes between 0x0B and 0x1C 0x0D) and answers it with an "AA"
// acknowledgement of the frame's MSH-10, or stays silent.
class RecordingPeer {
 public:
  explicit RecordingPeer(bool answer = true);
  ~RecordingPeer();
  const std::string& Address() const { return socket_.Address(); }
  // The raw bytes of the connections, in order of arrival.
  std::vector<std::string> Streams();
  int Connections();

 private:
  void Serve(hl7::mllp::Conn& conn, size_t index);
  bool answer_;
  hl7::mllp::ListenSocket socket_;
  std::mutex mu_;
  std::vector<std::string> streams_;
  std::vector<std::shared_ptr<hl7::mllp::Conn>> conns_;
  std::vector<std::thread> threads_;
  std::thread accept_;
  bool stopping_ = false;
};

// The acknowledgement RecordingPeer writes for a message id.
std::string PeerAck(const std::string& id);

// MSH-10 of an HL7 text (segments separated by carriage returns or line
// feeds); MSA-2 likewise.
std::string FieldOf(const std::string& message, const std::string& segment, int field);

// Debian's own Python, which carries python3-hl7.
inline const char* kPython = "/usr/bin/python3";
// The mllp_send script of python3-hl7.
inline const char* kMllpSend = "/usr/bin/mllp_send";

}  // namespace varnel::cmd::testing
