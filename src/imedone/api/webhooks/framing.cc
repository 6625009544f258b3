/*
 * Reads the framing of HTTP/1 requests from text already in memory: where the head ends, what it
 * asks for, and how the body is delimited. FindHeadEnd finds the end of a complete head, ParseHead
 * turns that head into a Parsed, and for chunked bodies ParseChunkSize and CheckTrailerLine judge
 * one line at a time. Nothing here reads from a socket or keeps state between calls. Bad input is
 * reported as a Refusal with a status and a reason, not thrown, and header lines and trailer lines
 * pass through the same SplitField.
 */
#include "imedone/api/webhooks/framing_internal.h"

#include <algorithm>
#include <vector>

#include "util/ascii.h"

namespace varnel::imedone::api::webhooks::framing {

namespace {

// The characters of a method or header name (RFC 9110 token).
bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds capitals onto small letters. The neighbours of the capitals stay
  // outside the range: "@" becomes "`" and "[" becomes "{".
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
  return -1;
}

std::string_view TrimWhitespace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The elements of a comma-separated header value, trimmed, empty ones
// left out.
std::vector<std::string_view> Elements(std::string_view value) {
  std::vector<std::string_view> out;
  while (true) {
    const size_t comma = value.find(',');
    std::string_view element = TrimWhitespace(value.substr(0, comma));
    if (!element.empty()) out.push_back(element);
    if (comma == std::string_view::npos) return out;
    value.remove_prefix(comma + 1);
  }
}

// %XX is the byte XX; a "%" without two hex digits after it stays.
std::string DecodePath(std::string_view target) {
  // The query is cut off before decoding, so an encoded "%3F" becomes a "?" within the path
  // instead of ending it.
  std::string_view path = target.substr(0, target.find('?'));
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    // The result is not decoded again: "%2541" gives "%41", not "A". A "%4" at the end of the path
    // is copied as it stands.
    if (path[i] == '%' && i + 2 < path.size() && HexValue(path[i + 1]) >= 0 && HexValue(path[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(path[i + 1]) * 16 + HexValue(path[i + 2]));
      i += 2;
    } else {
      out += path[i];
    }
  }
  return out;
}

// A field value holds no control characters but the tab.
bool IsFieldValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// The request target is printable ASCII: a control byte or a byte beyond
// it is where two readers of the line part ways.
bool IsTarget(std::string_view target) {
  if (target.empty()) return false;
  for (unsigned char c : target) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

// What was parsed before the refusal stays in the result, so the head may be only partly filled;
// callers must look at the refusal first.
Parsed Refuse(Parsed p, int status, const char* reason) {
  p.refusal = Refusal{status, reason};
  return p;
}

// A header line (of the head or of a chunked body's trailer) split into its
// name and its trimmed value.
struct Field {
  std::string_view name;
  std::string_view value;
  std::optional<Refusal> refusal;
};

// The line must not be empty, because front() is read at once; ParseHead and CheckTrailerLine both
// deal with the empty line before calling. Name and value are views into the line and live no
// longer than its text.
Field SplitField(std::string_view line) {
  Field f;
  if (line.front() == ' ' || line.front() == '\t') {
    f.refusal = Refusal{400, "folded header line"};
    return f;
  }
  const size_t colon = line.find(':');
  // The name runs right up to the colon, so "Host : x" is refused: a space is not a token
  // character.
  if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) {
    f.refusal = Refusal{400, "malformed header line"};
    return f;
  }
  f.name = line.substr(0, colon);
  f.value = TrimWhitespace(line.substr(colon + 1));
  if (!IsFieldValue(f.value)) f.refusal = Refusal{400, "malformed header line"};
  return f;
}

}  // namespace

std::optional<Line> NextLine(std::string_view in) {
  const size_t lf = in.find('\n');
  if (lf == std::string_view::npos) return std::nullopt;
  std::string_view text = in.substr(0, lf);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  // taken counts the line ending that text leaves out: "ab\r\n" gives the text "ab" and 4 taken. A
  // lone line feed also ends a line.
  return Line{text, lf + 1};
}

size_t BlankLines(std::string_view in) {
  size_t n = 0;
  while (true) {
    // A carriage return whose line feed has not arrived yet is not counted, so the caller can ask
    // again once more bytes are in.
    if (in.substr(n, 2) == "\r\n") {
      n += 2;
    } else if (in.substr(n, 1) == "\n") {
      n += 1;
    } else {
      return n;
    }
  }
}

// Returns the offset just past the blank line: "a\n\r\n" gives 4. A search resumed at a later
// offset must start no later than the last line feed whose following bytes were still undecided;
// after "a\n\r" that is offset 1, or the end would be missed.
std::optional<size_t> FindHeadEnd(std::string_view in, size_t from) {
  // A blank line is a line feed right after the line feed of the line
  // before it (a carriage return between them allowed).
  for (size_t lf = in.find('\n', from); lf != std::string_view::npos; lf = in.find('\n', lf + 1)) {
    if (lf + 1 < in.size() && in[lf + 1] == '\n') return lf + 2;
    if (lf + 2 < in.size() && in[lf + 1] == '\r' && in[lf + 2] == '\n') return lf + 3;
  }
  return std::nullopt;
}

Parsed ParseHead(std::string_view head, uint64_t maxBody) {
  Parsed p;
  auto first = NextLine(head);
  if (!first) return Refuse(std::move(p), 400, "malformed request line");
  head.remove_prefix(first->taken);
  const std::string_view line = first->text;

  // method SP request-target SP HTTP-version
  const size_t sp1 = line.find(' ');
  // Without the test, npos + 1 would wrap to 0 and the search would start over at the front of the
  // line.
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two spaces are allowed, so "GET  / HTTP/1.1" with a doubled space is refused. NextLine
  // strips one carriage return at the end; any other one left in the line is refused here.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos ||
      line.find('\r') != std::string_view::npos) {
    return Refuse(std::move(p), 400, "malformed request line");
  }
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!IsToken(method) || !IsTarget(target)) return Refuse(std::move(p), 400, "malformed request line");
  p.head.method = std::string(method);
  p.head.path = DecodePath(target);
  bool http10 = false;
  if (version == "HTTP/1.0") {
    http10 = true;
  } else if (version != "HTTP/1.1") {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // "HTTP/2.0" has the form of a version and gets 505, while "HTTP/2" is too short and gets 400.
    const bool looksLikeVersion = version.size() == 8 && version.starts_with("HTTP/") && digit(version[5]) &&
                                  version[6] == '.' && digit(version[7]);
    return Refuse(std::move(p), looksLikeVersion ? 505 : 400,
                  looksLikeVersion ? "HTTP version not supported" : "malformed request line");
  }

  int lengths = 0;
  bool lengthTooLarge = false;
  uint64_t length = 0;
  std::vector<std::string_view> codings;
  bool close = false;
  bool keepAlive = false;
  while (auto next = NextLine(head)) {
    head.remove_prefix(next->taken);
    const std::string_view field = next->text;
    if (field.empty()) break;
    const Field f = SplitField(field);
    if (f.refusal) return Refuse(std::move(p), f.refusal->status, f.refusal->reason);
    const std::string_view name = f.name;
    const std::string_view value = f.value;
    if (util::EqualFold(name, "Content-Length")) {
      // One length, in decimal digits only: a second one, a sign, a list
      // or another base is how two readers come to disagree.
      if (++lengths > 1) return Refuse(std::move(p), 400, "more than one Content-Length");
      if (value.empty()) return Refuse(std::move(p), 400, "malformed Content-Length");
      for (unsigned char c : value) {
        if (c < '0' || c > '9') return Refuse(std::move(p), 400, "malformed Content-Length");
        // Tests before multiplying, so length cannot wrap: 1844674407370955161 may still take a
        // final 5 but not a 6. The loop goes on after an overflow, so that a later non-digit is
        // still answered with 400 and not 413.
        if (length > (UINT64_MAX - (c - '0')) / 10) {
          lengthTooLarge = true;
        } else {
          length = length * 10 + (c - '0');
        }
      }
    } else if (util::EqualFold(name, "Transfer-Encoding")) {
      // Codings of repeated header lines are joined in the order they arrive, as if they stood in
      // one list, so the checks on the last coding below cover all the lines.
      for (auto coding : Elements(value)) codings.push_back(coding);
      if (codings.empty()) return Refuse(std::move(p), 400, "malformed Transfer-Encoding");
    } else if (util::EqualFold(name, "Connection")) {
      for (auto option : Elements(value)) {
        close = close || util::EqualFold(option, "close");
        keepAlive = keepAlive || util::EqualFold(option, "keep-alive");
      }
    } else if (util::EqualFold(name, "Expect")) {
      p.head.expect_continue = util::EqualFold(value, "100-continue");
    }
  }

  p.head.http10 = http10;
  // An HTTP/1.0 client may not know the interim reply: its expectation is
  // ignored (RFC 9110).
  if (http10) p.head.expect_continue = false;
  // HTTP/1.1 stays open unless told to close, HTTP/1.0 closes unless asked to stay open. When both
  // options are sent, close wins.
  p.head.keep_alive = http10 ? keepAlive && !close : !close;
  // Judged only after all header lines are read, since the two length headers may come in either
  // order.
  if (!codings.empty()) {
    if (lengths > 0) return Refuse(std::move(p), 400, "Transfer-Encoding with Content-Length");
    if (http10) return Refuse(std::move(p), 400, "Transfer-Encoding in an HTTP/1.0 request");
    // Without chunked as the last coding the body's end is unknown.
    if (!util::EqualFold(codings.back(), "chunked")) {
      return Refuse(std::move(p), 400, "the last transfer coding is not chunked");
    }
    for (size_t i = 0; i + 1 < codings.size(); ++i) {
      if (util::EqualFold(codings[i], "chunked")) return Refuse(std::move(p), 400, "chunked more than once");
    }
    // Comes after the 400 checks: "chunked, chunked" is malformed, whereas "gzip, chunked" is well
    // formed and gets 501.
    if (codings.size() > 1) return Refuse(std::move(p), 501, "transfer coding not supported");
    p.head.body = BodyKind::kChunked;
    return p;
  }
  if (lengths > 0) {
    if (lengthTooLarge || length > maxBody) return Refuse(std::move(p), 413, "body too large");
    // A length of 0 leaves the body kind at its default, the same result as no Content-Length at
    // all.
    if (length > 0) {
      p.head.body = BodyKind::kLength;
      p.head.length = length;
    }
  }
  return p;
}

ChunkSize ParseChunkSize(std::string_view line, uint64_t room) {
  ChunkSize out;
  size_t digits = 0;
  bool tooLarge = false;
  for (; digits < line.size() && HexValue(line[digits]) >= 0; ++digits) {
    const auto v = static_cast<uint64_t>(HexValue(line[digits]));
    // The same test before multiplying as for Content-Length, in base 16: sixteen "f" digits still
    // fit, one more does not. Leading zeros do no harm, as the value is tested and not the number
    // of digits.
    if (out.size > (UINT64_MAX - v) / 16) {
      tooLarge = true;
    } else {
      out.size = out.size * 16 + v;
    }
  }
  // Extensions after ";" carry nothing the server needs.
  std::string_view rest = TrimWhitespace(line.substr(digits));
  // "1a;x=y" gives 1 * 16 + 10 = 26 with ";x=y" left over, which passes; "1a b" is refused because
  // the rest does not begin with ";". This is tested before the size, so a malformed line gets 400
  // even when its number is too large.
  if (digits == 0 || (!rest.empty() && rest.front() != ';') || !IsFieldValue(rest)) {
    out.refusal = Refusal{400, "malformed chunk size"};
  } else if (tooLarge || out.size > room) {
    out.refusal = Refusal{413, "body too large"};
  }
  return out;
}

std::optional<Refusal> CheckTrailerLine(std::string_view line) {
  // The empty line ends the trailer and is no field. Other lines are only checked; their names and
  // values are not handed back.
  if (line.empty()) return std::nullopt;
  return SplitField(line).refusal;
}

}  // namespace varnel::imedone::api::webhooks::framing
