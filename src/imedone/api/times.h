// The two time forms of iMedOne's web services.
#pragma once

#include "util/json/json.h"
#include "util/time.h"

namespace varnel::imedone::api {

// A point in time written as a JSON string of decimal milliseconds since
// 1970-01-01 UTC («1738312200000»). Read to the whole second (the
// milliseconds are dropped, toward zero) in UTC; a JSON number or a text
// that is not a decimal 64-bit integer fails to decode.
struct IMedOneEpochMilli {
  util::Time time;
};
void to_json(util::json::Json& j, const IMedOneEpochMilli& t);
void from_json(const util::json::Json& j, IMedOneEpochMilli& t);

// A date written as a JSON string YYYY-MM-DD: the date of the time in its
// own zone (the zero time gives 0001-01-01).
struct IMedOneDate {
  util::Time time;
};
void to_json(util::json::Json& j, const IMedOneDate& d);

}  // namespace varnel::imedone::api
