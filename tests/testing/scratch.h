// Scratch folders and whole-file reads and writes for tests.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace varnel::testing {

// A folder of its own below the system's temporary folder, removed with
// everything in it when the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& Dir() const { return dir_; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // Writes the file below the folder and returns its path.
  std::string Write(const std::string& name, const std::string& content, mode_t mode = 0600) const;
  // Names in the folder, sorted.
  std::vector<std::string> Names() const;

 private:
  std::string dir_;
};

// The whole content of a file; nullopt when it cannot be opened.
std::optional<std::string> ReadFile(const std::string& path);
// Writes (replaces) the file and gives it the mode; throws on failure.
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0600);
// The permission bits of a file (0 when it does not exist).
mode_t ModeOf(const std::string& path);

}  // namespace varnel::testing
