#pragma once

#include <string>

namespace varnel::util {

// The whole content of a file; fails with "open <path>: <reason>" or
// "read <path>: <reason>".
std::string ReadFile(const std::string& path);

}  // namespace varnel::util
