// Texts that are never built whole, and where their pieces go.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace varnel::util::logging {

// Where a text written piece by piece goes.
class PieceSink {
 public:
  virtual void Append(std::string_view piece) = 0;

 protected:
  ~PieceSink() = default;
};

// A text that is never built whole: the log form of a message of a hundred
// megabytes is several times its size. It writes itself into a sink piece
// by piece, the same bytes every time it is asked. It may refer to what it
// shows (a message), so a record that holds one is written at once and
// never kept: a handler that keeps records keeps Text().
class LargeText {
 public:
  virtual ~LargeText() = default;
  virtual void WriteTo(PieceSink& out) const = 0;
  // The text built whole.
  std::string Text() const;
  // Its length, counted as it is written.
  size_t Size() const;
};
using LargeValue = std::shared_ptr<const LargeText>;

}  // namespace varnel::util::logging
