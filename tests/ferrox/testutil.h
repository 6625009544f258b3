// Test vectors made by scripts/gen_ferrox_vectors.py, and a way to run the
// openssl command on bytes.
#pragma once

#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "ferrox/bytes.h"
#include "testing/errors.h"
#include "testing/process.h"
#include "testing/scratch.h"

namespace varnel::ferrox::testutil {

// Reads two digits per byte, so "00ff" gives {0x00, 0xFF}; an unpaired last digit is ignored.
inline Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The file is parsed once, on first use, and kept until the program ends. If loading throws, the
// static stays uninitialized and the next call tries again.
inline const std::map<std::string, Bytes>& Vectors() {
  static const std::map<std::string, Bytes> vectors = [] {
    std::map<std::string, Bytes> v;
    std::ifstream in(VARNEL_SOURCE_DIR "/tests/ferrox/testdata/vectors.txt");
    if (!in) throw std::runtime_error("test vectors not found");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      auto eq = line.find(" = ");
      // An empty value is legal: "a = " has length 4 and its separator at 1, so nothing follows
      // and the vector is empty.
      auto hex = line.size() > eq + 3 ? line.substr(eq + 3) : std::string();
      v[line.substr(0, eq)] = FromHex(hex);
    }
    return v;
  }();
  return vectors;
}

// The reference stays valid because the map is never changed after loading. An unknown name
// throws, so a misspelling cannot pass as an empty vector.
inline const Bytes& V(const std::string& name) {
  auto it = Vectors().find(name);
  if (it == Vectors().end()) throw std::runtime_error("no test vector " + name);
  return it->second;
}

inline std::string VText(const std::string& name) {
  const Bytes& b = V(name);
  return std::string(b.begin(), b.end());
}

using ::varnel::testing::ErrorText;

// A random source that hands out the given bytes in order.
inline RandomSource Fixed(std::vector<Bytes> chunks) {
  // The position sits behind a shared pointer, so copies of the returned callable continue one
  // sequence instead of restarting it.
  auto state = std::make_shared<std::pair<std::vector<Bytes>, std::size_t>>(std::move(chunks), 0);
  return [state](std::span<std::uint8_t> out) {
    auto& [list, next] = *state;
    // A draw must match the next chunk's size exactly; asking for 12 bytes of a 16-byte chunk
    // throws.
    if (next >= list.size() || list[next].size() != out.size()) throw std::runtime_error("unexpected draw");
    std::copy(list[next].begin(), list[next].end(), out.begin());
    ++next;
  };
}

// Bytes into a file and back.
inline void WriteFile(const std::string& path, const Bytes& data) {
  ::varnel::testing::WriteFile(path, std::string(data.begin(), data.end()));
}

// When the underlying read yields no value, the result is empty bytes, the same as for an empty
// file.
inline Bytes ReadFile(const std::string& path) {
  std::string text = ::varnel::testing::ReadFile(path).value_or("");
  return Bytes(text.begin(), text.end());
}

// Runs "openssl <args>" in the folder; returns the exit status, standard
// output in *out.
inline int OpenSSL(const ::varnel::testing::ScratchDir& dir, const std::string& args, std::string* out = nullptr) {
  // The arguments reach the shell unquoted, so they may hold several words or redirections. Error
  // output is discarded.
  int status = -1;
  std::string text =
      ::varnel::testing::RunCommand("cd '" + dir.Dir() + "' && openssl " + args + " 2>/dev/null", &status);
  if (out) *out = std::move(text);
  return status;
}

}  // namespace varnel::ferrox::testutil
