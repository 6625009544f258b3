#include "util/file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "util/errors.h"

namespace varnel::util {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw errors::Errorf("open {}: {}", path, std::strerror(errno));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw errors::Errorf("read {}: {}", path, std::strerror(errno));
  return data;
}

}  // namespace varnel::util
