#include "util/logging/line_breaks_internal.h"

namespace varnel::util::logging {

namespace {

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

class StringSink final : public PieceSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  void Append(std::string_view piece) override { out_ += piece; }

 private:
  std::string& out_;
};

}  // namespace

bool HasInnerLineBreak(std::string_view line) {
  if (!line.empty()) line.remove_suffix(1);
  for (char c : line) {
    if (IsLineBreak(c)) return true;
  }
  return false;
}

std::string IndentInnerLines(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 16);
  StringSink sink(out);
  LineIndenter indenter(sink);
  indenter.Append(line);
  return out;
}

void LineIndenter::Append(std::string_view piece) {
  while (!piece.empty()) {
    if (after_break_ && !IsLineBreak(piece.front())) {
      out_.Append("\t");
      after_break_ = false;
    }
    // Up to and including the next line break.
    size_t n = 0;
    while (n < piece.size() && !IsLineBreak(piece[n])) ++n;
    if (n < piece.size()) {
      ++n;
      after_break_ = true;
    }
    out_.Append(piece.substr(0, n));
    piece.remove_prefix(n);
  }
}

}  // namespace varnel::util::logging
