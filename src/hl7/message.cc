#include "hl7/message.h"

#include <stdexcept>
#include <string>

namespace varnel::hl7 {

namespace {

// The element at a 1-based position, or null when outside the list.
template <class List>
auto Find(List& list, int pos) -> decltype(&list[0]) {
  if (pos < 1 || static_cast<size_t>(pos) > list.size()) return nullptr;
  return &list[static_cast<size_t>(pos) - 1];
}

template <class List>
auto& Grow(List& list, int pos) {
  if (pos < 1) throw std::out_of_range("hl7: position " + std::to_string(pos) + " below 1");
  list.grow(static_cast<size_t>(pos));
  return list[static_cast<size_t>(pos) - 1];
}

bool HasText(const Subcomponent& s) { return !s.String().empty(); }

template <class List>
bool HasText(const List& list) {
  for (const auto& item : list) {
    if (HasText(item)) return true;
  }
  return false;
}

// 1 + index of the last element holding text; 0 when none.
template <class List>
int LastWithText(const List& list) {
  int n = 0;
  int i = 0;
  for (const auto& item : list) {
    ++i;
    if (HasText(item)) n = i;
  }
  return n;
}

}  // namespace

std::optional<Subcomponent> Component::Get(int subcomponent) const {
  if (const auto* s = Find(*this, subcomponent)) return *s;
  return std::nullopt;
}

std::optional<std::string> Component::GetString(int subcomponent) const {
  if (const auto* s = Find(*this, subcomponent)) return s->String();
  return std::nullopt;
}

int Component::Length() const { return LastWithText(*this); }

Subcomponent& Component::At(int subcomponent) { return Grow(*this, subcomponent); }

void Component::SetString(std::string text) {
  clear();
  emplace_back(std::move(text));
}

std::optional<Component> Repetition::Get(int component) const {
  if (const auto* c = Find(*this, component)) return *c;
  return std::nullopt;
}

std::optional<std::string> Repetition::GetString(int component, int subcomponent) const {
  if (const auto* c = Find(*this, component)) return c->GetString(subcomponent);
  return std::nullopt;
}

int Repetition::Length() const { return LastWithText(*this); }

Component& Repetition::At(int component) { return Grow(*this, component); }

std::optional<Repetition> Field::Get(int repetition) const {
  if (const auto* r = Find(*this, repetition)) return *r;
  return std::nullopt;
}

std::optional<std::string> Field::GetString(int repetition, int component,
                                            int subcomponent) const {
  if (const auto* r = Find(*this, repetition)) return r->GetString(component, subcomponent);
  return std::nullopt;
}

int Field::Length() const { return LastWithText(*this); }

Repetition& Field::At(int repetition) { return Grow(*this, repetition); }

void Field::Append(Repetition repetition) {
  auto index = static_cast<size_t>(Length());
  if (index < size()) {
    (*this)[index] = std::move(repetition);
  } else {
    emplace_back(std::move(repetition));
  }
}

void Field::SetString(std::string text) {
  clear();
  emplace_back().emplace_back().emplace_back(std::move(text));
}

std::optional<Field> Segment::Get(int field) const {
  if (const auto* f = Find(*this, field + 1)) return *f;
  return std::nullopt;
}

std::optional<std::string> Segment::GetString(int field, int repetition, int component,
                                              int subcomponent) const {
  if (const auto* f = Find(*this, field + 1)) {
    return f->GetString(repetition, component, subcomponent);
  }
  return std::nullopt;
}

int Segment::Length() const { return LastWithText(*this); }

Field& Segment::At(int field) {
  if (field < 0) throw std::out_of_range("hl7: field position " + std::to_string(field) + " below 0");
  return Grow(*this, field + 1);
}

std::string_view Segment::TypeView() const noexcept {
  if (empty()) return {};
  const Field& f = (*this)[0];
  if (f.empty()) return {};
  const Repetition& r = f[0];
  if (r.empty()) return {};
  const Component& c = r[0];
  if (c.empty()) return {};
  return c[0].String();
}

namespace {

template <class Msg>
auto FindAfter(Msg& message, std::string_view type, int start) {
  using S = std::remove_reference_t<decltype(message[0])>;
  int index = 0;
  for (auto& segment : message) {
    if (index >= start && segment.TypeView() == type) return BasicSegmentMatch<S>(&segment, index);
    ++index;
  }
  return BasicSegmentMatch<S>();
}

template <class Ptr, class Msg>
std::vector<Ptr> FindAll(Msg& message, std::string_view type) {
  std::vector<Ptr> out;
  for (auto& segment : message) {
    if (segment.TypeView() == type) out.push_back(&segment);
  }
  return out;
}

template <class Msg>
auto FirstOfType(Msg& message, std::string_view type) -> decltype(&message[0]) {
  for (auto& segment : message) {
    if (segment.TypeView() == type) return &segment;
  }
  return nullptr;
}

}  // namespace

SegmentMatch Message::SegmentByTypeAfterIndex(std::string_view type, int start) {
  return FindAfter(*this, type, start);
}

ConstSegmentMatch Message::SegmentByTypeAfterIndex(std::string_view type, int start) const {
  return FindAfter(*this, type, start);
}

std::vector<Segment*> Message::Segments(std::string_view type) {
  return FindAll<Segment*>(*this, type);
}

std::vector<const Segment*> Message::Segments(std::string_view type) const {
  return FindAll<const Segment*>(*this, type);
}

Segment& Message::At(std::string_view type) {
  if (Segment* s = FirstOfType(*this, type)) return *s;
  Segment& s = emplace_back();
  s.At(0).SetString(std::string(type));
  return s;
}

std::string Message::GetString(std::string_view type, int field, int repetition, int component,
                               int subcomponent) const {
  if (const Segment* s = FirstOfType(*this, type)) {
    return s->GetString(field, repetition, component, subcomponent).value_or("");
  }
  return "";
}

int Message::Length() const {
  int n = 0;
  int i = 0;
  for (const Segment& segment : *this) {
    ++i;
    if (segment.Length() > 0) n = i;
  }
  return n;
}

std::string Message::MessageID() const { return GetString("MSH", 10, 1, 1, 1); }

UnparsedMSG Message::MessageType() {
  Segment* msh = FirstOfType(*this, "MSH");
  if (msh == nullptr) return UnparsedMSG();
  msh->grow(10);
  Field& type = (*msh)[9];
  type.grow(1);
  return UnparsedMSG(type[0]);
}

UnparsedMSG Message::MessageType() const {
  const Segment* msh = FirstOfType(*this, "MSH");
  if (msh == nullptr) return UnparsedMSG();
  if (auto rep = msh->Get(9).value_or(Field()).Get(1)) return UnparsedMSG(std::move(*rep));
  return UnparsedMSG();
}

}  // namespace varnel::hl7
