#include "util/file.h"

#include <cerrno>
#include <fstream>
#include <iterator>

#include "util/errors.h"

namespace varnel::util {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw errors::Errorf("open {}: {}", path, errors::ErrnoText(errno));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw errors::Errorf("read {}: {}", path, errors::ErrnoText(errno));
  return data;
}

}  // namespace varnel::util
