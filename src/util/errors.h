// The one error type of varnel: a text, an optional kind (a sentinel it
// belongs to) and an optional cause. Callers add context by wrapping; the
// identity of a sentinel survives any number of wraps.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace varnel {

class Error;
using ErrorPtr = std::shared_ptr<const Error>;

namespace errors {
struct SentinelTag {};
inline constexpr SentinelTag kSentinel{};
}  // namespace errors

class Error : public std::exception {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  // A sentinel: a named error value that is its own kind. Copies (also the
  // ones made by `throw`) keep pointing at the original, so identity holds.
  Error(errors::SentinelTag, std::string text) : text_(std::move(text)), kind_(this) {}
  Error(std::string text, const Error* kind, ErrorPtr cause)
      : text_(std::move(text)), kind_(kind), cause_(std::move(cause)) {}

  Error(const Error&) = default;
  Error& operator=(const Error&) = default;
  ~Error() override = default;

  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& Text() const noexcept { return text_; }
  const Error* Kind() const noexcept { return kind_; }
  const ErrorPtr& Cause() const noexcept { return cause_; }

  // A copy that keeps the dynamic type; typed errors override it (or derive
  // from TypedError, which does).
  virtual ErrorPtr Clone() const { return std::make_shared<Error>(*this); }

 private:
  std::string text_;
  const Error* kind_ = nullptr;
  ErrorPtr cause_;
};

// Base for error types that callers find with errors::As<T>.
template <class Derived>
class TypedError : public Error {
 public:
  using Error::Error;
  ErrorPtr Clone() const override { return std::make_shared<Derived>(static_cast<const Derived&>(*this)); }
};

namespace errors {

// An error of a sentinel's kind with a text of its own.
inline Error OfKind(const Error& kind, std::string text) { return Error(std::move(text), &kind, nullptr); }

template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// "prefix: <cause text>", keeping the cause for identity tests.
inline Error Wrap(const Error& cause, std::string_view prefix) {
  return Error(std::string(prefix) + ": " + cause.Text(), nullptr, cause.Clone());
}

// A full text of the caller's making (for a cause that is not at the end),
// keeping the cause.
inline Error WithCause(std::string text, const Error& cause) { return Error(std::move(text), nullptr, cause.Clone()); }

// Any exception as an Error: varnel errors keep their type, others become
// a plain error with their what() text.
ErrorPtr FromException(const std::exception_ptr& ex);

// Walks the cause chain looking for the sentinel.
bool Is(const Error& err, const Error& target);
// Only the error itself, not its causes.
bool IsExactly(const Error& err, const Error& target);

template <class T>
const T* As(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause().get()) {
    if (auto* t = dynamic_cast<const T*>(e)) return t;
  }
  return nullptr;
}

// The system's text for an errno value ("Connection refused"); safe to
// call from any thread, unlike std::strerror.
std::string ErrnoText(int err);

// A listing of the current call stack, one frame a line, for errors that
// must say where they were raised.
std::string CaptureStack(int skip = 1);

}  // namespace errors
}  // namespace varnel
