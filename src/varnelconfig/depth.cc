// The structural pre-check of a TOML text: key parts and nesting levels,
// counted without parsing, so that a hostile or broken file fails with a
// line number before the recursive parser sees it.
#include <vector>

#include "varnelconfig/varnelconfig.h"

namespace varnel::varnelconfig {

namespace {

class DepthScanner {
 public:
  explicit DepthScanner(std::string_view text) : text_(text) {}

  void Run() {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == '#') {
        SkipComment();
        continue;
      }
      if (c == '"' || c == '\'') {
        SkipString();
        if (mode_ == Mode::Key) StartPart();
        continue;
      }
      ++at_;
      if (c == '\n') {
        ++line_;
        if (open_.empty()) StartLine();
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\r') continue;
      switch (mode_) {
        case Mode::Key:
          OnKey(c);
          break;
        case Mode::Value:
          OnValue(c);
          break;
        case Mode::Rest:
          break;
      }
    }
  }

 private:
  enum class Mode { Key, Value, Rest };

  [[noreturn]] void TooDeep() const {
    throw errors::Errorf("line {}: more than {} key parts or nesting levels", line_, kMaxKeyDepth);
  }

  void StartLine() {
    mode_ = Mode::Key;
    parts_ = 0;
  }

  void StartPart() {
    if (parts_ == 0) parts_ = 1;
  }

  void OnKey(char c) {
    if (c == '[' && open_.empty() && parts_ == 0) {
      Header();
      return;
    }
    if (c == '.') {
      ++parts_;
      if (open_.size() + parts_ > kMaxKeyDepth) TooDeep();
      return;
    }
    if (c == '=') {
      mode_ = Mode::Value;
      parts_ = 0;
      return;
    }
    if (c == '}' && !open_.empty() && open_.back() == '{') {  // an empty inline table
      open_.pop_back();
      mode_ = Mode::Value;
      return;
    }
    StartPart();
  }

  void OnValue(char c) {
    switch (c) {
      case '[':
      case '{':
        open_.push_back(c);
        if (open_.size() > kMaxKeyDepth) TooDeep();
        if (c == '{') {
          mode_ = Mode::Key;
          parts_ = 0;
        }
        break;
      case ']':
      case '}':
        if (!open_.empty()) open_.pop_back();
        break;
      case ',':
        if (!open_.empty() && open_.back() == '{') {
          mode_ = Mode::Key;
          parts_ = 0;
        }
        break;
      default:
        break;
    }
  }

  // "[a.b]" or "[[a.b]]", up to its end or the end of the line.
  void Header() {
    size_t parts = 1;
    while (at_ < text_.size() && text_[at_] != '\n') {
      const char c = text_[at_];
      if (c == '"' || c == '\'') {
        SkipString();
        continue;
      }
      ++at_;
      if (c == ']') break;
      if (c == '.' && ++parts > kMaxKeyDepth) TooDeep();
    }
    mode_ = Mode::Rest;
  }

  void SkipComment() {
    while (at_ < text_.size() && text_[at_] != '\n') ++at_;
  }

  // A basic or literal string, one line or several; an unclosed one ends
  // at the end of its line (or of the text), where the parser will fail.
  void SkipString() {
    const char quote = text_[at_];
    const bool multi = text_.substr(at_, 3) == std::string_view(quote == '"' ? "\"\"\"" : "'''");
    at_ += multi ? 3 : 1;
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == '\n') {
        if (!multi) return;
        ++line_;
      }
      if (c == '\\' && quote == '"') {
        if (at_ + 1 < text_.size() && text_[at_ + 1] == '\n') ++line_;
        at_ += 2;
        continue;
      }
      if (c == quote && (!multi || text_.substr(at_, 3) == std::string_view(quote == '"' ? "\"\"\"" : "'''"))) {
        at_ += multi ? 3 : 1;
        // A closing run may hold up to two more quotes that belong to the
        // text.
        while (multi && at_ < text_.size() && text_[at_] == quote) ++at_;
        return;
      }
      ++at_;
    }
  }

  std::string_view text_;
  size_t at_ = 0;
  size_t line_ = 1;
  Mode mode_ = Mode::Key;
  size_t parts_ = 0;
  std::vector<char> open_;  // the arrays ('[') and inline tables ('{') around
};

}  // namespace

void CheckDepth(std::string_view text) { DepthScanner(text).Run(); }

}  // namespace varnel::varnelconfig
