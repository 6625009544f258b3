// The one HL7 parse, over any tree of lists: the low-level tree of this
// package and the message model of package hl7 are both built by it, so the
// model needs no second pass over a temporary tree.
//
// Internal to the HL7 library.
#pragma once

#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hl7base/hl7base.h"
#include "util/quote.h"

namespace varnel::hl7base::detail {

// Throws an error of the kind whose text is the message followed by a line
// break and the call stack.
[[noreturn]] void Raise(const Error& kind, const std::string& message);

// Checks the header (steps that can fail before the body) and returns the
// delimiters.
Delimiters ReadHeader(std::string_view bytes);

// Resolves escape sequences. Only E F R S T are resolved; the byte after
// the letter is skipped unexamined; any other sequence is copied up to the
// next escape character and closed with one; a final lone escape character
// is dropped.
std::string Unescape(std::string_view text, const Delimiters& d);

// Tree names the list types: Sub (from std::string), Comp, Rep, Fld, Seg, Msg.
//
// Parts are built where they will live: a part is added to its parent when
// its first text arrives, or when a delimiter closes it while it is still
// empty and the rules keep empty parts of that kind. That gives the same
// tree as collecting each part and appending it when it closes, without
// moving anything. Only the last part of each level is ever pointed at, and
// its list grows only after that pointer is dropped.
template <class Tree>
class Parser {
  using Sub = typename Tree::Sub;
  using Comp = typename Tree::Comp;
  using Rep = typename Tree::Rep;
  using Fld = typename Tree::Fld;
  using Seg = typename Tree::Seg;
  using Msg = typename Tree::Msg;

 public:
  Parser(std::string_view bytes, const Delimiters& d) : bytes_(bytes), d_(d) {}

  Msg Run() {
    // Elements 0 to 2 of the header: the type, the field separator as a
    // character, and the encoding characters exactly as received.
    seg_ = &msg_.emplace_back();
    Single("MSH");
    std::string separator;
    util::AppendRune(separator, static_cast<unsigned char>(d_.Field));
    Single(std::move(separator));
    Single(std::string(bytes_.substr(4, 4)));
    start_ = bytes_.size();
    if (bytes_.size() > 8) Body();
    CloseText(bytes_.size());
    return std::move(msg_);
  }

 private:
  void Single(std::string text) {
    seg_->emplace_back().emplace_back().emplace_back().emplace_back(std::move(text));
  }

  // The bytes after the header's closing field delimiter.
  void Body() {
    bool special[256] = {};
    special[static_cast<unsigned char>('\r')] = true;
    special[static_cast<unsigned char>(d_.Field)] = true;
    special[static_cast<unsigned char>(d_.Component)] = true;
    special[static_cast<unsigned char>(d_.Repeat)] = true;
    special[static_cast<unsigned char>(d_.Subcomponent)] = true;

    const auto* b = reinterpret_cast<const unsigned char*>(bytes_.data());
    const size_t n = bytes_.size();
    size_t i = 9;
    start_ = 9;
    while (i < n) {
      while (i < n && !special[b[i]]) ++i;
      if (i == n) break;
      const char c = static_cast<char>(b[i]);
      if (c == '\r') {
        // Closes the segment; a run of carriage returns ends just one.
        CloseText(i);
        seg_ = nullptr;
        fld_ = nullptr;
        rep_ = nullptr;
        comp_ = nullptr;
      } else if (c == d_.Field) {
        CloseText(i);
        EnsureField();  // kept even when empty
        fld_ = nullptr;
        rep_ = nullptr;
        comp_ = nullptr;
      } else if (c == d_.Repeat) {
        CloseText(i);
        EnsureRep();
        rep_ = nullptr;
        comp_ = nullptr;
      } else if (c == d_.Component) {
        CloseText(i);
        EnsureComp();
        comp_ = nullptr;
      } else {  // subcomponent delimiter: an absent text is an empty one
        AddText(i);
      }
      ++i;
      start_ = i;
    }
  }

  void EnsureSegment() {
    if (seg_ == nullptr) seg_ = &msg_.emplace_back();
  }
  void EnsureField() {
    EnsureSegment();
    if (fld_ == nullptr) fld_ = &seg_->emplace_back();
  }
  void EnsureRep() {
    EnsureField();
    if (rep_ == nullptr) rep_ = &fld_->emplace_back();
  }
  void EnsureComp() {
    EnsureRep();
    if (comp_ == nullptr) comp_ = &rep_->emplace_back();
  }
  void AddText(size_t end) {
    EnsureComp();
    comp_->emplace_back(Unescape(bytes_.substr(start_, end - start_), d_));
  }
  void CloseText(size_t end) {
    if (end > start_) AddText(end);
  }

  std::string_view bytes_;
  Delimiters d_;
  size_t start_ = 0;  // first byte of the text being collected
  Msg msg_;
  // The part being built at each level, null until something goes into it.
  Seg* seg_ = nullptr;
  Fld* fld_ = nullptr;
  Rep* rep_ = nullptr;
  Comp* comp_ = nullptr;
};

}  // namespace varnel::hl7base::detail
