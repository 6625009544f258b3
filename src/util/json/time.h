// Times in JSON: RFC 3339 texts that keep the offset they were written with.
#pragma once

#include "util/json/json.h"
#include "util/time.h"

namespace varnel::util {

// A string in RFC 3339 (the time keeps the text's offset); null leaves the
// time unchanged; anything else fails.
void from_json(const json::Json& j, Time& t);
// RFC 3339 in the time's own offset.
void to_json(json::Json& j, const Time& t);

}  // namespace varnel::util
