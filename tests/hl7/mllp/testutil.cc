#include "hl7/mllp/testutil.h"

#include <algorithm>
#include <chrono>

namespace varnel::hl7::mllp::testing {

size_t StringStream::Read(char* data, size_t size, const util::Context&) {
  ++reads;
  size_t n = std::min({size, chunk_, input_.size() - pos_});
  std::copy_n(input_.data() + pos_, n, data);
  pos_ += n;
  return n;
}

std::unique_ptr<Conn> DialPlain(const std::string& address) {
  return Dial(address, nullptr, std::chrono::seconds(5), util::Context());
}

}  // namespace varnel::hl7::mllp::testing
