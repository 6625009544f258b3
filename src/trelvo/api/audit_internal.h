// The query of the calendar feed, kept inside the platform client.
#pragma once

#include <string_view>

#include "trelvo/api/audit.h"
#include "util/time.h"
#include "util/urlutil/urlutil.h"

namespace varnel::trelvo::api {

// The query variables of the feed request after index (without the
// practice): a stored index gives id = index; an empty one (no index yet)
// gives id = "0" and after = now minus 24 hours, to the second, in the
// local zone's offset.
util::urlutil::Variables CalendarAuditsVariables(std::string_view index, const util::Time& now);

}  // namespace varnel::trelvo::api
