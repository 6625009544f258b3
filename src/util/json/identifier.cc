#include "util/json/identifier.h"

namespace varnel::util::json {

void from_json(const Json& j, Identifier& id) {
  if (j.is_null()) {
    id = Identifier();
  } else if (j.is_string()) {
    id = Identifier(j.get<std::string>());
  } else if (j.is_number_unsigned()) {
    id = Identifier(std::to_string(j.get<uint64_t>()));
  } else if (j.is_number_integer()) {
    id = Identifier(std::to_string(j.get<int64_t>()));
  } else {
    detail::ThrowType(j, "identifier");
  }
}

void to_json(Json& j, const Identifier& id) { j = id.String(); }

}  // namespace varnel::util::json
