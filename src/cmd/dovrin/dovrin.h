// dovrin: sends the HL7 messages of files to an MLLP peer over one TCP or
// TLS connection and prints each message and the peer's reply.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::cmd::dovrin {

// Carriage return and line feed pairs, then lone line feeds, become
// carriage returns.
std::string NormalizeLineEnds(std::string_view text);

// The messages of a normalized file: the parts between pairs of carriage
// returns (one empty line separates two messages).
std::vector<std::string> SplitMessages(std::string_view normalized);

struct Settings {
  // How long each message waits for its reply.
  std::chrono::nanoseconds reply_timeout = std::chrono::seconds(10);
  // Limit of the dial, TLS handshake included.
  std::chrono::nanoseconds dial_timeout = std::chrono::seconds(10);
  // A send fails when the server accepts no data for this long; a large
  // document over a slow link still goes out.
  std::chrono::nanoseconds send_progress_timeout = std::chrono::seconds(10);
};

// The program: flags, then every message of every file named, in order.
// Messages and replies go to out, errors to standard error. Returns the exit
// status (0 for help or when all was sent, 2 for a bad command line, 1 when
// anything failed).
int Main(const std::vector<std::string>& args, std::FILE* out, const Settings& settings = {});

}  // namespace varnel::cmd::dovrin
