// Test vectors made by scripts/gen_ferrox_vectors.py, and a way to run the
// openssl command on bytes.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "ferrox/internal/bytes.h"
#include "util/errors.h"

namespace varnel::ferrox::testutil {

inline Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline const std::map<std::string, Bytes>& Vectors() {
  static const std::map<std::string, Bytes> vectors = [] {
    std::map<std::string, Bytes> v;
    std::ifstream in(VARNEL_SOURCE_DIR "/tests/ferrox/testdata/vectors.txt");
    if (!in) throw std::runtime_error("test vectors not found");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      auto eq = line.find(" = ");
      auto hex = line.size() > eq + 3 ? line.substr(eq + 3) : std::string();
      v[line.substr(0, eq)] = FromHex(hex);
    }
    return v;
  }();
  return vectors;
}

inline const Bytes& V(const std::string& name) {
  auto it = Vectors().find(name);
  if (it == Vectors().end()) throw std::runtime_error("no test vector " + name);
  return it->second;
}

inline std::string VText(const std::string& name) {
  const Bytes& b = V(name);
  return std::string(b.begin(), b.end());
}

// The text of the error that f throws, or "no error".
inline std::string ErrorText(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.Text();
  }
  return "no error";
}

// A random source that hands out the given bytes in order.
inline RandomSource Fixed(std::vector<Bytes> chunks) {
  auto state = std::make_shared<std::pair<std::vector<Bytes>, std::size_t>>(std::move(chunks), 0);
  return [state](std::span<std::uint8_t> out) {
    auto& [list, next] = *state;
    if (next >= list.size() || list[next].size() != out.size()) throw std::runtime_error("unexpected draw");
    std::copy(list[next].begin(), list[next].end(), out.begin());
    ++next;
  };
}

// A scratch directory removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ferrox-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline void WriteFile(const std::filesystem::path& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline Bytes ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Runs "openssl <args>" with the input file `in` in `dir`; returns the exit
// code, standard output in *out.
inline int OpenSSL(const TempDir& dir, const std::string& args, std::string* out = nullptr) {
  std::string cmd = "cd '" + (dir / "").string() + "' && openssl " + args + " > stdout.txt 2> stderr.txt";
  int rc = std::system(cmd.c_str());
  if (out) {
    Bytes b = ReadFile(dir / "stdout.txt");
    out->assign(b.begin(), b.end());
  }
  return rc;
}

}  // namespace varnel::ferrox::testutil
