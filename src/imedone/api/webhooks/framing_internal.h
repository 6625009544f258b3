// How the webhook server reads the framing of an HTTP/1.x request: the
// head (request line and header lines) and how long the body is. Strict
// where a lenient reading would let two parties disagree about where a
// request ends (lengths, transfer codings), lenient where nothing depends
// on it (a bare line feed ends a line, empty lines before a request).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnel::imedone::api::webhooks::framing {

// The bytes of the empty lines at the start of `in`, which come before a
// request's head and are dropped.
size_t BlankLines(std::string_view in);

// Where the head at the start of `in` (past its BlankLines) ends: just past
// its blank line. None while the blank line has not come. The search for it
// starts at `from` (what an earlier search has seen need not be looked at
// again).
std::optional<size_t> FindHeadEnd(std::string_view in, size_t from = 0);

enum class BodyKind { kNone, kLength, kChunked };

struct Head {
  std::string method;
  std::string path;  // percent-decoded, the query cut off; may hold any byte
  bool http10 = false;
  bool keep_alive = true;
  bool expect_continue = false;
  BodyKind body = BodyKind::kNone;
  uint64_t length = 0;  // for kLength
};

// A request the server answers at once with this status, and closes.
struct Refusal {
  int status = 400;
  const char* reason = "";
};

struct Parsed {
  Head head;  // method and path as far as the request line could be read
  std::optional<Refusal> refusal;
};

// Reads a head (from its request line to its blank line). A body longer
// than maxBody is refused (413).
Parsed ParseHead(std::string_view head, uint64_t maxBody);

// A chunk's size line (without its line end): the size, or the refusal
// (a size beyond `room` is 413).
struct ChunkSize {
  uint64_t size = 0;
  std::optional<Refusal> refusal;
};
ChunkSize ParseChunkSize(std::string_view line, uint64_t room);

// A line of a chunked body's trailer (the empty line that ends it
// included) is read as a header line is: a malformed one is refused (400).
// Its fields carry nothing the server needs.
std::optional<Refusal> CheckTrailerLine(std::string_view line);

// The line at the start of `in` without its end (CRLF or LF), and the
// bytes it takes with its end; none while its end has not come.
struct Line {
  std::string_view text;
  size_t taken = 0;
};
std::optional<Line> NextLine(std::string_view in);

}  // namespace varnel::imedone::api::webhooks::framing
