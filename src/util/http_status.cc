/*
 * Maps a fixed set of HTTP status codes to their reason phrases, with no state.
 */
#include "util/http_status.h"

namespace varnel::util {

// The views point at string literals, so they stay valid for the whole run.
std::string_view HTTPStatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

}  // namespace varnel::util
