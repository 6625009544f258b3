// The command-line flags of the tools: "-name value", "-name=value",
// "--name value", and boolean flags as "-name" or "-name=false". Flags end
// at the first argument that is not a flag, or after "--".
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace varnel::cmd::toolflags {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void String(const std::string& name, std::string* target, std::string default_value, std::string usage);
  void Bool(const std::string& name, bool* target, bool default_value, std::string usage);

  struct Result {
    enum class Status { kOk, kHelp, kError };
    Status status = Status::kOk;
    std::string error;              // for kError
    std::vector<std::string> args;  // what follows the flags
  };
  // Sets every flag to its default, then reads the arguments (without the
  // program name).
  Result Parse(const std::vector<std::string>& args);

  // "Usage of <program>:" and one entry per flag, sorted by name.
  std::string Usage() const;

  // Parses argv; on help prints the usage to standard error and returns 0,
  // on a bad command line prints the error and the usage and returns 2.
  // Returns nothing when the program should go on; rest gets the arguments.
  std::optional<int> ParseMain(int argc, char** argv, std::vector<std::string>* rest);
  // The same for the arguments without the program name.
  std::optional<int> ParseMain(const std::vector<std::string>& args, std::vector<std::string>* rest);

 private:
  struct Flag {
    bool is_bool = false;
    std::string* text = nullptr;
    bool* flag = nullptr;
    std::string default_text;
    bool default_bool = false;
    std::string usage;
  };
  std::string program_;
  std::map<std::string, Flag> flags_;
};

}  // namespace varnel::cmd::toolflags
