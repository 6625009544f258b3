// The low-level parser on any bytes: no crash, no sanitizer report, and the
// only errors are its two kinds. The model parse must agree with it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hl7/parser/parser.h"
#include "hl7base/hl7base.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace varnel;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  bool lowOK = false;
  size_t segments = 0;
  try {
    auto parsed = hl7base::ParseMessage(bytes);
    lowOK = true;
    segments = parsed.message.size();
    if (segments == 0 || parsed.message[0].size() < 3) std::abort();
    (void)parsed.message.Query("PID-3(2)-1-1");
  } catch (const Error& e) {
    if (!errors::Is(e, hl7base::ErrTooShort) && !errors::Is(e, hl7base::ErrInvalidHeader)) {
      std::abort();
    }
  }
  try {
    auto message = hl7::parser::ParseMessage(bytes);
    if (!lowOK || message.size() != segments) std::abort();
  } catch (const Error& e) {
    if (lowOK) std::abort();
  }
  return 0;
}
