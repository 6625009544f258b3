// The reason phrases of the HTTP status codes that the service's servers
// answer with.
#pragma once

#include <string_view>

namespace varnel::util {

// "Not Found" for 404; "" for a code the table lacks.
std::string_view HTTPStatusText(int code);

}  // namespace varnel::util
