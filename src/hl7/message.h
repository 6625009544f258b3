// The HL7 v2 message model that the whole system reads and builds.
//
// A message is a list of segments, a segment a list of fields (element 0
// holds the segment type; in MSH element n is MSH-n), a field a list of
// repetitions, a repetition a list of components, a component a list of
// subcomponents, and a subcomponent a text. All are plain values: copying
// copies the lists.
//
// Positions are 1-based except the field position of a segment, which is
// 0-based. Getters are tolerant: a position outside its list (or below 1)
// reads as not found, never as an error; an element that exists but is empty
// is found. `At` grows the list up to the position and returns a reference.
//
// References handed out (by `At`, `SegmentByType`, `Segments`, or by indexing)
// stay valid while the message grows: lists never move their elements. They
// end with the element itself, or when an ancestor is replaced by `Set` or
// assignment.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hl7/stable_list.h"

namespace varnel::hl7 {

class Subcomponent {
 public:
  Subcomponent() = default;
  Subcomponent(std::string text) : text_(std::move(text)) {}  // NOLINT: a text is a subcomponent
  Subcomponent(std::string_view text) : text_(text) {}        // NOLINT
  Subcomponent(const char* text) : text_(text) {}             // NOLINT

  const std::string& String() const noexcept { return text_; }
  void Set(std::string text) { text_ = std::move(text); }
  void SetString(std::string text) { text_ = std::move(text); }

  bool operator==(const Subcomponent&) const = default;

 private:
  std::string text_;
};

class Component : public StableList<Subcomponent> {
 public:
  using StableList::StableList;

  std::optional<Subcomponent> Get(int subcomponent) const;
  std::optional<std::string> GetString(int subcomponent) const;
  // Position of the last non-empty subcomponent, 0 when none.
  int Length() const;
  Subcomponent& At(int subcomponent);
  void Set(Component component) { *this = std::move(component); }
  // Makes the component one subcomponent holding the text.
  void SetString(std::string text);
};

class Repetition : public StableList<Component> {
 public:
  using StableList::StableList;

  std::optional<Component> Get(int component) const;
  std::optional<std::string> GetString(int component, int subcomponent) const;
  int Length() const;
  Component& At(int component);
  void Set(Repetition repetition) { *this = std::move(repetition); }
};

class Field : public StableList<Repetition> {
 public:
  using StableList::StableList;

  std::optional<Repetition> Get(int repetition) const;
  std::optional<std::string> GetString(int repetition, int component, int subcomponent) const;
  int Length() const;
  Repetition& At(int repetition);
  // Puts the repetition directly behind the last one that holds text,
  // replacing an empty repetition there or extending the field by one.
  void Append(Repetition repetition);
  void Set(Field field) { *this = std::move(field); }
  // Makes the field one repetition of one component of one subcomponent
  // holding the text; the text is not split at delimiters.
  void SetString(std::string text);
};

class Segment : public StableList<Field> {
 public:
  using StableList::StableList;

  // Field positions are 0-based (0 is the type); a negative one is not found.
  std::optional<Field> Get(int field) const;
  std::optional<std::string> GetString(int field, int repetition, int component,
                                       int subcomponent) const;
  // Count of elements from element 0 up to the last one holding text.
  int Length() const;
  // Grows to field + 1 elements.
  Field& At(int field);
  // Element 0, repetition 1, component 1, subcomponent 1; empty when missing.
  std::string Type() const { return std::string(TypeView()); }
  std::string_view TypeView() const noexcept;
};

// MSH-9 seen as the message type.
class UnparsedMSG : public Repetition {
 public:
  UnparsedMSG() = default;
  explicit UnparsedMSG(Repetition repetition) : Repetition(std::move(repetition)) {}

  std::string MessageCode() const { return GetString(1, 1).value_or(""); }
  std::string TriggerEvent() const { return GetString(2, 1).value_or(""); }
  std::string MessageStructure() const { return GetString(3, 1).value_or(""); }
};

// What SegmentByType finds: a segment of the message, or (not found) an
// empty segment of its own that is not part of the message, index -1.
template <class S>
class BasicSegmentMatch {
 public:
  BasicSegmentMatch(S* segment, int index) : segment_(segment), index_(index) {}
  BasicSegmentMatch() = default;

  S& segment() const { return segment_ != nullptr ? *segment_ : detached_; }
  S* operator->() const { return &segment(); }
  S& operator*() const { return segment(); }
  int index() const noexcept { return index_; }
  bool found() const noexcept { return segment_ != nullptr; }
  explicit operator bool() const noexcept { return found(); }

 private:
  S* segment_ = nullptr;
  int index_ = -1;
  mutable Segment detached_;
};
using SegmentMatch = BasicSegmentMatch<Segment>;
using ConstSegmentMatch = BasicSegmentMatch<const Segment>;

class Message : public StableList<Segment> {
 public:
  using StableList::StableList;

  // The first segment of the type at or after the 0-based start index
  // (between 0 and the number of segments).
  SegmentMatch SegmentByTypeAfterIndex(std::string_view type, int start);
  ConstSegmentMatch SegmentByTypeAfterIndex(std::string_view type, int start) const;
  SegmentMatch SegmentByType(std::string_view type) { return SegmentByTypeAfterIndex(type, 0); }
  ConstSegmentMatch SegmentByType(std::string_view type) const {
    return SegmentByTypeAfterIndex(type, 0);
  }
  // Every segment of the type, in message order.
  std::vector<Segment*> Segments(std::string_view type);
  std::vector<const Segment*> Segments(std::string_view type) const;
  // The first segment of the type, appending one that holds only the type
  // when there is none.
  Segment& At(std::string_view type);
  // Text of the first segment of the type; empty when anything is missing.
  std::string GetString(std::string_view type, int field, int repetition, int component,
                        int subcomponent) const;
  // Position of the last segment whose Length is above 0.
  int Length() const;
  // A deep copy sharing nothing with this message.
  Message Copy() const { return *this; }
  // MSH-10, repetition 1, component 1, subcomponent 1.
  std::string MessageID() const;
  // MSH-9 repetition 1. On a message with MSH, that MSH is padded to 10
  // elements and MSH-9 given one empty repetition when it has none; these
  // additions change nothing in the encoded form. Without MSH the message is
  // left alone and the view is empty.
  UnparsedMSG MessageType();
  UnparsedMSG MessageType() const;
};

}  // namespace varnel::hl7
