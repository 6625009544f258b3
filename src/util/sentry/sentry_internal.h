// Helpers of the error-reporting client that its tests reach.
#pragma once

#include <string>
#include <string_view>

namespace varnel::util::sentry::internal {

// The text with the query and fragment cut from every absolute URL
// ("scheme://..."). A URL ends at white space, a quote, an angle bracket or
// a backslash; punctuation that closes it (":", ",", ";", ".", ")", "]")
// stays, so "GET https://h/p?a=b: 404" gives "GET https://h/p: 404".
std::string StripURLQueries(std::string_view text);

}  // namespace varnel::util::sentry::internal
