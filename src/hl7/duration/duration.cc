#include "hl7/duration/duration.h"

#include <charconv>
#include <cstdint>
#include <string>

#include "util/errors.h"

namespace varnel::hl7::duration {

namespace {

[[noreturn]] void Unparseable(std::string_view value) {
  throw errors::Errorf("hl7: unparseable duration: \"{}\"", value);
}

}  // namespace

std::optional<std::chrono::nanoseconds> Parse(std::string_view value, std::string_view unit) {
  if (value.empty()) return std::nullopt;

  std::string_view digits = value;
  if (digits.front() == '+') {  // from_chars takes a "-" only
    digits.remove_prefix(1);
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') Unparseable(value);
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, 10);
  if (ec != std::errc() || end != digits.data() + digits.size()) Unparseable(value);

  int64_t scale = 0;
  if (unit.empty() || unit == "s") {
    scale = 1'000'000'000;
  } else if (unit == "min") {
    scale = 60'000'000'000;
  } else {
    throw errors::Errorf("hl7: unknown unit for duration: \"{}\"", unit);
  }
  // A value whose nanoseconds do not fit is as unreadable as one that is no
  // number: it must never wrap into some other duration.
  int64_t ns = 0;
  if (__builtin_mul_overflow(n, scale, &ns)) Unparseable(value);
  return std::chrono::nanoseconds(ns);
}

}  // namespace varnel::hl7::duration
