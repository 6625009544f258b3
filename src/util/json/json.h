// JSON reading and writing on top of nlohmann-json, with the rules that the
// platform's and iMedOne's records share: member keys match exactly first and
// then without regard to ASCII case; scalars are read strictly (no fraction
// into an integer, no overflow, no number into a text); only the first JSON
// value of a text counts; and written text never fails on invalid UTF-8 (HL7
// texts may carry any bytes), which is replaced.
//
// Records take part by defining from_json/to_json next to their type (found
// by argument-dependent look-up) in terms of ReadMember and Put.
#pragma once

#include <concepts>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/ascii.h"
#include "util/errors.h"

namespace varnel::util::json {

// Objects keep their members in insertion order, so records are written in
// the order of their declaration.
using Json = nlohmann::ordered_json;

// The member of an object: an exact match first, otherwise the first member
// whose key equals the given one without regard to ASCII case. nullptr when
// there is none or the value is not an object. Works for every nlohmann
// value type (the key store reads plain nlohmann::json).
template <class J>
const J* Find(const J& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const J* folded = nullptr;
  for (const auto& [k, v] : object.items()) {
    if (k == key) return &v;
    if (folded == nullptr && EqualFold(k, key)) folded = &v;
  }
  return folded;
}

// The first JSON value of a text; what follows it is not read. Throws an
// Error ("json: ...") when the text does not start with a JSON value.
Json Parse(std::string_view text);

// Parse for records that ignore the members they do not have: when the
// first JSON value of text is an object, the members whose keys none of
// `known` names (exactly or without regard to ASCII case) are checked as
// JSON but not converted, so that nothing they hold (a number beyond the
// range of a double, a string of invalid UTF-8) fails the text; they are
// read as 0. The known members are read as Parse reads them, with the same
// error texts.
Json ParseKnown(std::string_view text, std::span<const std::string_view> known);

// Compact JSON text; invalid UTF-8 in strings is replaced by U+FFFD.
std::string Dump(const Json& value);

// A text written as Dump writes a JSON string holding it (quotes included),
// appended to out: for bodies that frame megabytes of text by hand instead
// of copying it into a JSON value first.
void AppendDumpedString(std::string& out, std::string_view text);

namespace detail {
// "number 1.5", "string", "bool", "array", "object".
std::string Describe(const Json& value);
[[noreturn]] void ThrowType(const Json& value, std::string_view into);
}  // namespace detail

// Strict readers. A JSON null leaves a scalar or record unchanged, empties a
// list or table and resets an optional; any other mismatch throws an Error.
void Read(const Json& j, std::string& out);
void Read(const Json& j, bool& out);
void Read(const Json& j, double& out);
void Read(const Json& j, Json& out);

template <std::integral T>
requires(!std::same_as<T, bool>) void Read(const Json& j, T& out) {
  if (j.is_null()) return;
  if (j.is_number_unsigned()) {
    auto v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) detail::ThrowType(j, "integer");
    out = static_cast<T>(v);
    return;
  }
  if (j.is_number_integer()) {
    auto v = j.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (v < 0 || static_cast<uint64_t>(v) > std::numeric_limits<T>::max()) detail::ThrowType(j, "integer");
    } else {
      if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) detail::ThrowType(j, "integer");
    }
    out = static_cast<T>(v);
    return;
  }
  detail::ThrowType(j, "integer");
}

// Records and other types with a from_json of their own.
template <class T>
requires requires(const Json& j, T& t) { from_json(j, t); }
void Read(const Json& j, T& out) { from_json(j, out); }

template <class T>
void Read(const Json& j, std::optional<T>& out) {
  if (j.is_null()) {
    out.reset();
    return;
  }
  T value = out.value_or(T{});
  Read(j, value);
  out = std::move(value);
}

template <class T>
void Read(const Json& j, std::vector<T>& out) {
  if (j.is_null()) {
    out.clear();
    return;
  }
  if (!j.is_array()) detail::ThrowType(j, "list");
  std::vector<T> values;
  values.reserve(j.size());
  for (const auto& item : j) {
    T value{};
    Read(item, value);
    values.push_back(std::move(value));
  }
  out = std::move(values);
}

template <class T>
void Read(const Json& j, std::map<std::string, T>& out) {
  if (j.is_null()) {
    out.clear();
    return;
  }
  if (!j.is_object()) detail::ThrowType(j, "table");
  std::map<std::string, T> values;
  for (const auto& [key, item] : j.items()) {
    T value{};
    Read(item, value);
    values[key] = std::move(value);
  }
  out = std::move(values);
}

// Reads the member into out; a missing member leaves out unchanged. The
// object itself may be null (a record given as null keeps its values); any
// other non-object fails. A failure names the member's key.
template <class T>
void ReadMember(const Json& object, std::string_view key, T& out) {
  if (object.is_null()) return;
  if (!object.is_object()) detail::ThrowType(object, "record");
  const Json* member = Find(object, key);
  if (member == nullptr) return;
  try {
    Read(*member, out);
  } catch (const Error& e) {
    throw errors::WithCause(fmt::format("member \"{}\": {}", key, e.Text()), e);
  }
}

// Parses the first JSON value of text and reads it into out. Every failure,
// also one raised by nlohmann-json inside a record's from_json, is an Error
// whose text begins with "json: ".
template <class T>
void Decode(std::string_view text, T& out) {
  Json value = Parse(text);
  try {
    Read(value, out);
  } catch (const Error& e) {
    throw errors::WithCause("json: " + e.Text(), e);
  } catch (const nlohmann::json::exception& e) {
    throw errors::Errorf("json: {}", e.what());
  }
}

// Whether a value counts as empty for members that are left out when empty:
// "", false, 0, an absent optional, an empty list or table.
inline bool IsEmpty(const std::string& v) { return v.empty(); }
inline bool IsEmpty(bool v) { return !v; }
template <class T>
requires std::is_arithmetic_v<T>
bool IsEmpty(T v) { return v == T{}; }
template <class T>
bool IsEmpty(const std::optional<T>& v) {
  return !v.has_value();
}
template <class T>
bool IsEmpty(const std::vector<T>& v) {
  return v.empty();
}
template <class K, class V>
bool IsEmpty(const std::map<K, V>& v) {
  return v.empty();
}
inline bool IsEmpty(const Json& v) { return v.is_null(); }

// Writes a member (after the ones already written).
template <class T>
void Put(Json& object, std::string_view key, const T& value) {
  object[std::string(key)] = value;
}

template <class T>
void Put(Json& object, std::string_view key, const std::optional<T>& value) {
  if (value) {
    Put(object, key, *value);
  } else {
    object[std::string(key)] = nullptr;
  }
}

// Writes a member unless its value is empty.
template <class T>
void PutOmitEmpty(Json& object, std::string_view key, const T& value) {
  if (!IsEmpty(value)) Put(object, key, value);
}

// Writes any value with a to_json as compact JSON text.
template <class T>
std::string Encode(const T& value) {
  try {
    return Dump(Json(value));
  } catch (const nlohmann::json::exception& e) {
    throw errors::Errorf("json: {}", e.what());
  }
}

}  // namespace varnel::util::json
