/*
 * Converts identifiers from and to JSON; unlike the scalar readers, a null here replaces the old
 * value with empty text.
 */
#include "util/json/identifier.h"

namespace varnel::util::json {

void from_json(const Json& j, Identifier& id) {
  std::optional<std::string> text = IdentifierText(j);
  if (!text) detail::ThrowType(j, "identifier");
  id = Identifier(std::move(*text));
}

void to_json(Json& j, const Identifier& id) { j = id.String(); }

}  // namespace varnel::util::json
