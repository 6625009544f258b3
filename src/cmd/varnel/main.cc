#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/varnel/varnel.h"

int main(int argc, char** argv) {
  using namespace varnel;
  cmd::varnel::Program program;
  // The runner comes with the service's run; until then a run ends on the
  // exit path with this error, after the configuration was read.
  program.newRunner = [](std::string_view, std::shared_ptr<const cmd::varnel::config::Config>)
      -> std::shared_ptr<servicewrapper::AsyncRunner> {
    throw Error("varnel: the service runner is not part of this build yet");
  };
  return cmd::varnel::Main(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), program);
}
