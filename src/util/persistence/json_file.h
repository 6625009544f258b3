// The state file's store and its on-disk form.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "util/persistence/state.h"

namespace varnel::util::persistence {

// Scope name to key to value; std::map keeps both levels in byte order,
// the order the file is written in.
using StateData = std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>;

// The version 2 form of the file, byte for byte.
std::string EncodeStateData(const StateData& data);

// Decodes the text of a state file (either version); throws the open's
// errors, naming path.
StateData DecodeStateFile(std::string_view text, const std::string& path);

class jsonFile final : public dataPersister {
 public:
  // An empty path keeps the store in memory only.
  jsonFile(std::string path, StateData data) : path_(std::move(path)), data_(std::move(data)) {}

  void deleteValue(std::string_view scope, std::string_view key) override;
  std::optional<std::string> getValue(std::string_view scope, std::string_view key) override;
  void setValue(std::string_view scope, std::string_view key, std::string_view value) override;

  // Writes the whole store; the caller holds the mutex or is the only user.
  void SaveLocked();

 private:
  std::mutex mu_;
  const std::string path_;
  StateData data_;
};

}  // namespace varnel::util::persistence
