/*
 * Gets a large text's string or length by running its WriteTo into a joining or counting sink.
 */
#include "util/logging/large_text.h"

namespace varnel::util::logging {

namespace {

// Counts what is written.
class Counter final : public PieceSink {
 public:
  void Append(std::string_view piece) override { size += piece.size(); }
  size_t size = 0;
};

// Builds the text whole.
class Joiner final : public PieceSink {
 public:
  void Append(std::string_view piece) override { text.append(piece); }
  std::string text;
};

}  // namespace

std::string LargeText::Text() const {
  Joiner joined;
  // This extra WriteTo pass only counts, so that joining needs no regrowth; both passes must give
  // the same bytes.
  joined.text.reserve(Size());
  WriteTo(joined);
  return std::move(joined.text);
}

size_t LargeText::Size() const {
  Counter counted;
  WriteTo(counted);
  return counted.size;
}

}  // namespace varnel::util::logging
