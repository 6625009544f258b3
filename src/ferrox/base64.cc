/*
 * Hands encoding and decoding to the shared base64 code and rethrows its decoding errors under
 * this library's name.
 */
#include "ferrox/base64.h"

#include "util/base64.h"
#include "util/errors.h"

namespace varnel::ferrox {

std::string EncodeBase64(ByteView data) { return util::EncodeBase64(data); }

Bytes DecodeBase64(std::string_view text) {
  try {
    return util::DecodeBase64(text, util::Base64ShortEnd::kTextEnd);
  } catch (const Error& e) {
    throw errors::Wrap(e, "ferrox");
  }
}

}  // namespace varnel::ferrox
