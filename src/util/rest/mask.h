// Masking of secrets in the request dumps that the REST client logs.
#pragma once

#include <string>
#include <string_view>

namespace varnel::util::rest {

// An HTTP/1.1 head (start line and "Name: value" lines) with the values of
// credential headers (Authorization, Proxy-Authorization, Cookie,
// Set-Cookie, SecurityID; names in any case) replaced by "***".
std::string MaskHeaders(std::string_view head);

// JSON text with the value of every member named password, access_token or
// SessionID (in any case), at any depth, replaced by "***". Works on the
// text as it is, so a body that is cut off or not quite JSON is still
// masked and everything else keeps its bytes.
std::string MaskJSONMembers(std::string_view text);

}  // namespace varnel::util::rest
