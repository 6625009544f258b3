/*
 * Converts between times and JSON strings; null must return before the string check, which would
 * reject it.
 */
#include "util/json/time.h"

namespace varnel::util {

void from_json(const json::Json& j, Time& t) {
  if (j.is_null()) return;
  if (!j.is_string()) json::detail::ThrowType(j, "time");
  t = Time::ParseRFC3339(j.get_ref<const std::string&>());
}

void to_json(json::Json& j, const Time& t) { j = t.RFC3339(); }

}  // namespace varnel::util
