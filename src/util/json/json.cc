#include "util/json/json.h"

#include <sstream>

#include "util/ascii.h"

namespace varnel::util::json {

const Json* Find(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const Json* folded = nullptr;
  for (const auto& [k, v] : object.items()) {
    if (k == key) return &v;
    if (folded == nullptr && EqualFold(k, key)) folded = &v;
  }
  return folded;
}

Json Parse(std::string_view text) {
  // The stream form of the parser stops after the first value instead of
  // insisting on the end of the input.
  std::istringstream in{std::string(text)};
  Json value;
  try {
    in >> value;
  } catch (const nlohmann::json::exception& e) {
    throw errors::Errorf("json: {}", e.what());
  }
  return value;
}

std::string Dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

namespace detail {

std::string Describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number " + Dump(value);
    default:
      return "value";
  }
}

void ThrowType(const Json& value, std::string_view into) {
  throw errors::Errorf("cannot unmarshal {} into {}", Describe(value), into);
}

}  // namespace detail

void Read(const Json& j, std::string& out) {
  if (j.is_null()) return;
  if (!j.is_string()) detail::ThrowType(j, "text");
  out = j.get_ref<const std::string&>();
}

void Read(const Json& j, bool& out) {
  if (j.is_null()) return;
  if (!j.is_boolean()) detail::ThrowType(j, "boolean");
  out = j.get<bool>();
}

void Read(const Json& j, double& out) {
  if (j.is_null()) return;
  if (!j.is_number()) detail::ThrowType(j, "number");
  out = j.get<double>();
}

void Read(const Json& j, Json& out) { out = j; }

}  // namespace varnel::util::json
