// Line breaks inside a record of the text forms. A record may show what a
// peer sent (a message with each segment on a line of its own, a reply as it
// came), and a peer chooses every byte of that: each line of a record after
// its first starts with a tab, so that no line a peer wrote can read as a
// record of the service's own. A run of line breaks (carriage returns and
// line feeds, as different readers split lines at either) is followed by
// one tab.
#pragma once

#include <string>
#include <string_view>

#include "util/logging/large_text.h"

namespace varnel::util::logging {

// Whether the line holds a line break before its last byte (a record's own
// line break ends it).
bool HasInnerLineBreak(std::string_view line);

// The line with a tab after every run of line breaks that more text
// follows.
std::string IndentInnerLines(std::string_view line);

// The same for a line written piece by piece, handed on as it comes: the
// tab after a run of line breaks goes out only once more text follows, so
// the record's own final line break stays last.
class LineIndenter final : public PieceSink {
 public:
  explicit LineIndenter(PieceSink& out) : out_(out) {}
  void Append(std::string_view piece) override;

 private:
  PieceSink& out_;
  bool after_break_ = false;
};

}  // namespace varnel::util::logging
