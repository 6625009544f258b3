// The webhook server's framing: every request it takes in is the request
// that a plain reading of the stream, by its length or its chunks, frames
// at that place (method, path, body), and it never takes in one beyond the
// first that such a reading cannot frame. The stream goes to the server's
// own event loop on a loopback connection, in pieces, and ends with a
// half-close; the head, chunk-size and trailer readers are also driven on
// their own and checked against the plain reading.
//
// Input: one byte that picks how the stream is cut into sends, then the
// stream.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imedone/api/webhooks/framing_internal.h"
#include "imedone/api/webhooks/webhooks.h"
#include "util/logging/slog.h"

namespace {

using namespace varnel;
namespace webhooks = varnel::imedone::api::webhooks;
namespace framing = varnel::imedone::api::webhooks::framing;

constexpr uint64_t kMaxBody = uint64_t{1} << 20;

// A request as framed: by the server, or by the plain reading below.
struct Framed {
  std::string method;
  std::string path;
  std::string body;  // compared for the three paths only (the server drops the others' bodies)
  uint64_t size = 0;
};

bool Routed(const std::string& path) {
  return path == "/CreatePatientAppointment" || path == "/UpdatePatientAppointment" ||
         path == "/CancelPatientAppointment";
}

bool Same(const Framed& server, const Framed& plain) {
  return server.method == plain.method && server.path == plain.path && server.size == plain.size &&
         (!Routed(plain.path) || server.body == plain.body);
}

// --- The plain reading ----------------------------------------------------
//
// Written apart from the server's reader and lenient wherever the framing
// does not depend on it: it only has to agree on where each request and its
// body begin and end. A line ends at a line feed (a carriage return before
// it is not part of the line).

struct Line {
  std::string_view text;
  size_t next = 0;  // just past its line feed
};

std::optional<Line> LineAt(std::string_view in, size_t at) {
  const size_t lf = in.find('\n', at);
  if (lf == std::string_view::npos) return std::nullopt;
  std::string_view text = in.substr(at, lf - at);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return Line{text, lf + 1};
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool SameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (Lower(c) >= 'a' && Lower(c) <= 'f') return Lower(c) - 'a' + 10;
  return -1;
}

std::string PlainPath(std::string_view target) {
  target = target.substr(0, target.find('?'));
  std::string out;
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] == '%' && i + 2 < target.size() && Hex(target[i + 1]) >= 0 && Hex(target[i + 2]) >= 0) {
      out += static_cast<char>(Hex(target[i + 1]) * 16 + Hex(target[i + 2]));
      i += 2;
    } else {
      out += target[i];
    }
  }
  return out;
}

enum class Body { kNone, kLength, kChunked };

struct PlainHead {
  std::string method;
  std::string path;
  Body body = Body::kNone;
  uint64_t length = 0;
};

// The head's lines, from the request line to the one before the empty
// line; none when its framing cannot be told.
std::optional<PlainHead> ReadPlainHead(std::string_view head) {
  auto first = LineAt(head, 0);
  if (!first) return std::nullopt;
  const std::string_view line = first->text;
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return std::nullopt;
  PlainHead h;
  h.method = std::string(line.substr(0, sp1));
  h.path = PlainPath(line.substr(sp1 + 1, sp2 - sp1 - 1));
  int lengths = 0;
  int codings = 0;
  bool chunked = false;
  for (size_t at = first->next;;) {
    auto l = LineAt(head, at);
    if (!l || l->text.empty()) break;
    at = l->next;
    const size_t colon = l->text.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = l->text.substr(0, colon);
    std::string_view value = Trim(l->text.substr(colon + 1));
    if (SameWord(name, "Content-Length")) {
      ++lengths;
      if (value.empty()) return std::nullopt;
      for (char c : value) {
        if (c < '0' || c > '9' || h.length > (UINT64_MAX - 9) / 10) return std::nullopt;
        h.length = h.length * 10 + static_cast<uint64_t>(c - '0');
      }
    } else if (SameWord(name, "Transfer-Encoding")) {
      while (!value.empty()) {
        const size_t comma = value.find(',');
        const std::string_view coding = Trim(value.substr(0, comma));
        if (!coding.empty()) {
          ++codings;
          chunked = SameWord(coding, "chunked");
        }
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      }
    }
  }
  if (lengths > 1 || (lengths > 0 && codings > 0)) return std::nullopt;
  if (codings > 0) {
    if (codings != 1 || !chunked) return std::nullopt;
    h.body = Body::kChunked;
  } else if (lengths == 1 && h.length > 0) {
    h.body = Body::kLength;
  } else {
    h.length = 0;
  }
  return h;
}

// A chunk's size line: its hex digits, then nothing or an extension.
std::optional<uint64_t> PlainChunkSize(std::string_view line) {
  size_t digits = 0;
  uint64_t size = 0;
  for (; digits < line.size() && Hex(line[digits]) >= 0; ++digits) {
    if (size > (UINT64_MAX - 15) / 16) return std::nullopt;
    size = size * 16 + static_cast<uint64_t>(Hex(line[digits]));
  }
  const std::string_view rest = Trim(line.substr(digits));
  if (digits == 0 || (!rest.empty() && rest.front() != ';')) return std::nullopt;
  return size;
}

// The requests of the stream, up to the first whose framing cannot be told
// or that does not end in it.
std::vector<Framed> PlainReading(std::string_view in) {
  std::vector<Framed> out;
  size_t at = 0;
  while (true) {
    while (true) {
      if (in.substr(at, 2) == "\r\n") {
        at += 2;
      } else if (in.substr(at, 1) == "\n") {
        at += 1;
      } else {
        break;
      }
    }
    // The head ends at its first empty line.
    size_t end = at;
    for (bool first = true;; first = false) {
      auto l = LineAt(in, end);
      if (!l) return out;
      end = l->next;
      if (!first && l->text.empty()) break;
    }
    auto head = ReadPlainHead(in.substr(at, end - at));
    if (!head) return out;
    at = end;
    Framed r{head->method, head->path, "", 0};
    if (head->body == Body::kLength) {
      if (in.size() - at < head->length) return out;
      r.body = std::string(in.substr(at, head->length));
      at += head->length;
    } else if (head->body == Body::kChunked) {
      while (true) {
        auto l = LineAt(in, at);
        if (!l) return out;
        auto size = PlainChunkSize(l->text);
        if (!size) return out;
        at = l->next;
        if (*size == 0) break;
        if (in.size() - at < *size) return out;
        r.body += in.substr(at, *size);
        at += *size;
        auto lineEnd = LineAt(in, at);
        if (!lineEnd || lineEnd->next - at > 2 || !lineEnd->text.empty()) return out;
        at = lineEnd->next;
      }
      // The trailer, up to its empty line.
      while (true) {
        auto l = LineAt(in, at);
        if (!l) return out;
        at = l->next;
        if (l->text.empty()) break;
      }
    }
    r.size = r.body.size();
    out.push_back(std::move(r));
  }
}

// --- The readers on their own ------------------------------------------------

[[noreturn]] void Fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "fuzz_webhooks: %s: %.*s\n", what, static_cast<int>(std::min<size_t>(detail.size(), 400)),
               detail.data());
  std::abort();
}

void CheckReaders(std::string_view stream) {
  const size_t blank = framing::BlankLines(stream);
  const std::string_view rest = stream.substr(blank);
  if (auto end = framing::FindHeadEnd(rest)) {
    const framing::Parsed parsed = framing::ParseHead(rest.substr(0, *end), kMaxBody);
    if (!parsed.refusal) {
      auto plain = ReadPlainHead(rest.substr(0, *end));
      if (!plain) Fail("a head taken that the plain reading cannot frame", rest.substr(0, *end));
      const bool agree = (parsed.head.body == framing::BodyKind::kNone && plain->body == Body::kNone) ||
                         (parsed.head.body == framing::BodyKind::kLength && plain->body == Body::kLength &&
                          parsed.head.length == plain->length) ||
                         (parsed.head.body == framing::BodyKind::kChunked && plain->body == Body::kChunked);
      if (!agree || parsed.head.method != plain->method || parsed.head.path != plain->path) {
        Fail("a head read otherwise than the plain reading", rest.substr(0, *end));
      }
    }
  }
  for (size_t at = 0; at < stream.size();) {
    auto line = framing::NextLine(stream.substr(at));
    if (!line) break;
    at += line->taken;
    const framing::ChunkSize size = framing::ParseChunkSize(line->text, UINT64_MAX);
    if (!size.refusal) {
      auto plain = PlainChunkSize(line->text);
      if (!plain || *plain != size.size) Fail("a chunk size read otherwise than the plain reading", line->text);
    }
    if (!framing::CheckTrailerLine(line->text) && !line->text.empty() &&
        line->text.find(':') == std::string_view::npos) {
      Fail("a trailer line without a colon taken", line->text);
    }
  }
}

// --- The server ---------------------------------------------------------------

class Quiet final : public util::logging::Handler {
 public:
  bool Enabled(util::logging::Level) const override { return false; }
  void Handle(const util::logging::Record&) override {}
  std::shared_ptr<Handler> WithAttrs(std::vector<util::logging::Attr>) const override {
    return std::make_shared<Quiet>();
  }
  std::shared_ptr<Handler> WithGroup(std::string) const override { return std::make_shared<Quiet>(); }
};

// One server for the whole run, on 127.0.0.1, whose callbacks do nothing.
class Harness {
 public:
  Harness() {
    util::logging::SetDefault(std::make_shared<Quiet>());
    webhooks::ServeOptions options;
    options.on_framed = [this](const webhooks::FramedRequest& r) {
      std::lock_guard lock(mu_);
      seen_.push_back({std::string(r.method), std::string(r.path), std::string(r.body), r.body_size});
    };
    auto nothing = [](const util::Context&, const auto&) {};
    server_ = webhooks::Serve(run_.Ctx(), {nothing, nothing, nothing}, "127.0.0.1:0", util::logging::Nop(),
                              std::move(options));
    port_ = std::stoi(server_->Address().substr(server_->Address().rfind(':') + 1));
  }

  // Sends the stream in pieces (sizes cycling through `cuts`), stops
  // sending, and reads until the server closes; what the server framed.
  std::vector<Framed> Serve(std::string_view stream, const std::vector<size_t>& cuts) {
    {
      std::lock_guard lock(mu_);
      seen_.clear();
    }
    const int fd = Dial();
    size_t sent = 0;
    size_t next = 0;
    bool shut = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char buf[65536];
    while (true) {
      if (std::chrono::steady_clock::now() > deadline) Fail("the server did not end the connection", stream);
      if (sent == stream.size() && !shut) {
        ::shutdown(fd, SHUT_WR);
        shut = true;
      }
      pollfd p{fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      if ((p.revents & POLLOUT) != 0 && !shut) {
        const size_t piece = std::min(cuts[next++ % cuts.size()], stream.size() - sent);
        const ssize_t n = ::send(fd, stream.data() + sent, piece, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          sent += static_cast<size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
          sent = stream.size();  // closed by the server (a refusal); what is left is not read
        }
      }
      if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
      }
    }
    ::close(fd);
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // From an address of its own each time: the closes leave the connections
  // waiting out their time on this side, which would use up the ports of
  // one address.
  int Dial() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl((127u << 24) | (1u << 16) | (source_++ % 65000 + 1));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port_));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      Fail("cannot connect to the server", "");
    }
    return fd;
  }

  util::CancelScope run_{util::Context()};
  std::mutex mu_;
  std::vector<Framed> seen_;
  std::unique_ptr<webhooks::Server> server_;
  int port_ = 0;
  uint32_t source_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 256 * 1024) return 0;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  CheckReaders(stream);

  // Pieces of 1 to 8 bytes, or the whole stream at once.
  std::vector<size_t> cuts;
  if (data[0] == 0) {
    cuts.push_back(stream.size() + 1);
  } else {
    for (unsigned bits = data[0]; cuts.size() < 4; bits = bits * 7 + 3) cuts.push_back(bits % 8 + 1);
  }
  static Harness harness;
  const std::vector<Framed> seen = harness.Serve(stream, cuts);
  const std::vector<Framed> plain = PlainReading(stream);
  for (size_t i = 0; i < seen.size(); ++i) {
    if (i >= plain.size())
      Fail("a request taken beyond what the plain reading frames", seen[i].method + " " + seen[i].path);
    if (!Same(seen[i], plain[i])) {
      Fail("a request framed otherwise than the plain reading",
           seen[i].method + " " + seen[i].path + " " + std::to_string(seen[i].size) + " / " + plain[i].method + " " +
               plain[i].path + " " + std::to_string(plain[i].size));
    }
  }
  return 0;
}
