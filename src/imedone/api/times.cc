/*
 * Converts between the web services' two time texts and util::Time. Points in time go out as
 * decimal text and come in through a strict check of the characters before the number is parsed;
 * dates are only written here.
 */
#include "imedone/api/times.h"

#include <charconv>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "util/quote.h"

namespace varnel::imedone::api {

namespace json = util::json;

void to_json(json::Json& j, const IMedOneEpochMilli& t) { j = std::to_string(t.time.UnixMilli()); }

void from_json(const json::Json& j, IMedOneEpochMilli& t) {
  if (j.is_null()) return;
  if (!j.is_string()) json::detail::ThrowType(j, "IMedOneEpochMilli");
  const std::string& text = j.get_ref<const std::string&>();
  // A decimal integer with an optional sign, nothing else.
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    throw errors::Errorf("IMedOneEpochMilli: invalid decimal number {}", util::Quote(text));
  }
  // std::from_chars accepts a minus but no plus, so the sign is rebuilt: "+1500" is parsed as
  // "1500", while "-1500" stays as it is.
  std::string number = (negative ? "-" : "") + std::string(digits);
  int64_t millis = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), millis);
  if (ec != std::errc() || end != number.data() + number.size()) {
    throw errors::Errorf("IMedOneEpochMilli: number out of range {}", util::Quote(text));
  }
  // Integer division cuts toward zero: 1999 gives second 1, and -1999 gives second -1.
  t.time = util::Time::FromUnix(millis / 1000);
}

void to_json(json::Json& j, const IMedOneDate& d) {
  const util::CivilTime c = d.time.Civil();
  j = fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
}

}  // namespace varnel::imedone::api
