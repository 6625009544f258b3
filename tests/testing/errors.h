// Catching the error a call throws, for tests that compare error texts.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "util/errors.h"

namespace varnel::testing {

// What f throws, as an Error (other exceptions become one with their
// what() text); nullptr when it returns normally.
template <class F>
ErrorPtr CatchError(F&& f) {
  try {
    std::forward<F>(f)();
  } catch (...) {
    return errors::FromException(std::current_exception());
  }
  return nullptr;
}

// The text of an error, or "<no error>".
inline std::string TextOf(const ErrorPtr& err) { return err ? err->Text() : "<no error>"; }

// The text of what f throws, or "<no error>".
template <class F>
std::string ErrorText(F&& f) {
  return TextOf(CatchError(std::forward<F>(f)));
}

}  // namespace varnel::testing
