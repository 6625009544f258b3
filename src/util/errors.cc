#include "util/errors.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <cstring>

namespace varnel::errors {

ErrorPtr FromException(const std::exception_ptr& ex) {
  try {
    std::rethrow_exception(ex);
  } catch (const Error& e) {
    return e.Clone();
  } catch (const std::exception& e) {
    return std::make_shared<Error>(e.what());
  } catch (...) {
    return std::make_shared<Error>("unknown exception");
  }
}

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->Cause().get()) {
    if (IsExactly(*e, target)) return true;
  }
  return false;
}

bool IsExactly(const Error& err, const Error& target) { return &err == &target || err.Kind() == &target; }

std::string ErrnoText(int err) {
  // The GNU form of strerror_r: it returns the text, which may or may not
  // be in the buffer given.
  char buf[256];
  return strerror_r(err, buf, sizeof buf);
}

namespace {

// backtrace_symbols gives "binary(mangled+0x12) [0xaddr]"; the mangled name
// is turned into a readable one where possible.
std::string Demangle(const char* line) {
  std::string s(line);
  auto open = s.find('(');
  auto plus = s.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return s;
  std::string mangled = s.substr(open + 1, plus - open - 1);
  int status = 0;
  char* name = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || name == nullptr) return s;
  std::string out = s.substr(0, open + 1) + name + s.substr(plus);
  std::free(name);
  return out;
}

}  // namespace

std::string CaptureStack(int skip) {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = skip; i < n; ++i) {
    if (!out.empty()) out += '\n';
    out += "\t";
    out += symbols != nullptr ? Demangle(symbols[i]) : fmt::format("{}", frames[i]);
  }
  std::free(symbols);
  return out;
}

}  // namespace varnel::errors
