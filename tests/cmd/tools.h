// Helpers of the tests of kelmar and dovrin, which run the built programs.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/certificates.h"
#include "testing/mllp.h"
#include "testing/process.h"
#include "testing/scratch.h"

namespace varnel::cmd::testing {

using namespace ::varnel::testing;

// The mllp_send script of python3-hl7.
inline constexpr const char* kMllpSend = "/usr/bin/mllp_send";

// kelmar started on 127.0.0.1 port 0 (the other arguments follow) in the
// folder, under the open-file limit when one is given (see CannotApply);
// address gets the bound address that it printed.
inline std::unique_ptr<Process> StartKelmar(const std::vector<std::string>& args, std::string* address,
                                            const std::string& dir = "",
                                            const std::optional<FileLimitSetting>& files = std::nullopt) {
  std::vector<std::string> all{"-address", "127.0.0.1:0"};
  all.insert(all.end(), args.begin(), args.end());
  auto p = files ? std::make_unique<Process>(kPrlimit, UnderFileLimit(*files, KELMAR_PATH, all), dir)
                 : std::make_unique<Process>(KELMAR_PATH, all, dir);
  std::string quoted = p->WaitForLine("listening on ");
  *address = quoted.substr(1, quoted.size() - 2);
  return p;
}

}  // namespace varnel::cmd::testing
