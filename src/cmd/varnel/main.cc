/*
 * Starts the program: supplies the function that makes its runner and passes on the command line
 * without the program name.
 */
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/varnel/runner/runner.h"
#include "cmd/varnel/varnel.h"

int main(int argc, char** argv) {
  using namespace varnel;
  cmd::varnel::Program program;
  program.newRunner = [](std::string_view version, std::shared_ptr<const cmd::varnel::config::Config> configuration)
      -> std::shared_ptr<servicewrapper::AsyncRunner> {
    return cmd::varnel::runner::New(version, std::move(configuration));
  };
  // With argc 0 both ends of the range are argv, giving an empty list.
  return cmd::varnel::Main(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), program);
}
