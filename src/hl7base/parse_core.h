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

// A list built from the collected elements, moved, in one allocation.
template <class List, class Elem>
List TakeList(std::vector<Elem>& items) {
  List out;
  if constexpr (requires { out.assign_moved(items); }) {
    out.assign_moved(items);
  } else {
    out.assign(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  }
  items.clear();
  return out;
}

// Tree names the list types: Sub (from std::string), Comp, Rep, Fld, Seg, Msg.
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
    seg_.push_back(Single("MSH"));
    std::string separator;
    util::AppendRune(separator, static_cast<unsigned char>(d_.Field));
    seg_.push_back(Single(std::move(separator)));
    seg_.push_back(Single(std::string(bytes_.substr(4, 4))));
    bool started = true;  // something since the last carriage return
    start_ = bytes_.size();
    if (bytes_.size() > 8) {
      started = Body();
    }
    if (started) {
      CloseText(bytes_.size());
      CompIntoRep(false);
      RepIntoField(false);
      FieldIntoSeg(false);
      msg_.push_back(TakeList<Seg>(seg_));
    }
    return TakeList<Msg>(msg_);
  }

 private:
  Fld Single(std::string text) {
    comp_.emplace_back(std::move(text));
    CompIntoRep(true);
    RepIntoField(true);
    return TakeList<Fld>(field_);
  }

  // The bytes after the header's closing field delimiter; returns whether
  // anything followed the last carriage return.
  bool Body() {
    bool special[256] = {};
    special[static_cast<unsigned char>('\r')] = true;
    special[static_cast<unsigned char>(d_.Field)] = true;
    special[static_cast<unsigned char>(d_.Component)] = true;
    special[static_cast<unsigned char>(d_.Repeat)] = true;
    special[static_cast<unsigned char>(d_.Subcomponent)] = true;

    const auto* b = reinterpret_cast<const unsigned char*>(bytes_.data());
    const size_t n = bytes_.size();
    bool afterCR = false;
    bool started = true;
    size_t i = 9;
    start_ = 9;
    while (i < n) {
      while (i < n && !special[b[i]]) ++i;
      if (i == n) {
        started = started || i > start_;
        break;
      }
      const char c = static_cast<char>(b[i]);
      if (c == '\r') {
        if (!afterCR) {
          CloseText(i);
          CompIntoRep(false);
          RepIntoField(false);
          FieldIntoSeg(false);
          msg_.push_back(TakeList<Seg>(seg_));
          afterCR = true;
        }
        started = false;
      } else {
        afterCR = false;
        started = true;
        if (c == d_.Field) {
          CloseText(i);
          CompIntoRep(false);
          RepIntoField(false);
          FieldIntoSeg(true);
        } else if (c == d_.Repeat) {
          CloseText(i);
          CompIntoRep(false);
          RepIntoField(true);
        } else if (c == d_.Component) {
          CloseText(i);
          CompIntoRep(true);
        } else {  // subcomponent delimiter: an absent text is an empty one
          comp_.emplace_back(Unescape(bytes_.substr(start_, i - start_), d_));
        }
      }
      ++i;
      start_ = i;
      // Ordinary bytes right after a carriage return start the next segment.
      if (i < n && !special[b[i]]) afterCR = false, started = true;
    }
    return started;
  }

  void CloseText(size_t end) {
    if (end > start_) comp_.emplace_back(Unescape(bytes_.substr(start_, end - start_), d_));
  }
  void CompIntoRep(bool always) {
    if (always || !comp_.empty()) rep_.push_back(TakeList<Comp>(comp_));
  }
  void RepIntoField(bool always) {
    if (always || !rep_.empty()) field_.push_back(TakeList<Rep>(rep_));
  }
  void FieldIntoSeg(bool always) {
    if (always || !field_.empty()) seg_.push_back(TakeList<Fld>(field_));
  }

  std::string_view bytes_;
  Delimiters d_;
  size_t start_ = 0;  // first byte of the text being collected
  std::vector<Sub> comp_;
  std::vector<Comp> rep_;
  std::vector<Rep> field_;
  std::vector<Fld> seg_;
  std::vector<Seg> msg_;
};

}  // namespace varnel::hl7base::detail
