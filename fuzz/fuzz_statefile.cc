// The state-file reader on any text: it fails only with varnel::Error, and
// a text that reads is written in the version 2 form, which reads back to
// the same data and is written again byte for byte the same. An error text
// never quotes the file (it holds access tokens): a file that fails to
// read cut in the middle of a string does not show the string's start.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/errors.h"
#include "util/persistence/json_file.h"

namespace {

using namespace varnel;
using util::persistence::StateData;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_statefile: %s\n", what);
  std::abort();
}

template <class F>
bool Reads(F f) {
  try {
    f();
    return true;
  } catch (const Error&) {
    return false;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fuzz_statefile: %s\n", e.what());
    Fail("an exception other than varnel::Error");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  StateData state;
  if (!Reads([&] { state = util::persistence::DecodeStateFile(text, "state.json"); })) {
    // A secret cut off in the middle: its start must not show in the error.
    std::string cut = "{\"version\":\"2\",\"data\":{\"a\":{\"access_token\":\"SECRET-0123456789";
    try {
      util::persistence::DecodeStateFile(cut + std::string(text.substr(0, 8)), "state.json");
    } catch (const Error& e) {
      if (e.Text().find("SECRET-0123456789") != std::string::npos) Fail("an error text quotes the file");
    }
    return 0;
  }
  const std::string written = util::persistence::EncodeStateData(state);
  StateData back;
  if (!Reads([&] { back = util::persistence::DecodeStateFile(written, "state.json"); })) {
    Fail("the written form does not read");
  }
  if (back != state) Fail("the written form reads to other data");
  if (util::persistence::EncodeStateData(back) != written) Fail("writing is not stable");
  return 0;
}
