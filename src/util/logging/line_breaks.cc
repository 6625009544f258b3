#include "util/logging/line_breaks_internal.h"

#include <cstring>

namespace varnel::util::logging {

namespace {

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

// The first c in [p, end), or end.
const char* Find(const char* p, const char* end, char c) {
  const void* at = std::memchr(p, c, static_cast<size_t>(end - p));
  return at != nullptr ? static_cast<const char*>(at) : end;
}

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
  // A document may pass here whole: the breaks are found with memchr, the
  // next line feed once for all the carriage returns before it.
  if (piece.empty()) return;
  const char* p = piece.data();
  const char* const end = p + piece.size();
  const char* lf = Find(p, end, '\n');
  while (p != end) {
    if (after_break_ && !IsLineBreak(*p)) {
      out_.Append("\t");
      after_break_ = false;
    }
    if (lf < p) lf = Find(p, end, '\n');
    const char* stop = Find(p, lf, '\r');
    // Up to and including the next line break.
    if (stop != end) {
      ++stop;
      after_break_ = true;
    }
    out_.Append(std::string_view(p, static_cast<size_t>(stop - p)));
    p = stop;
  }
}

}  // namespace varnel::util::logging
