// The platform's identifier of patients, events, keys, files and practices
// (the key store's key identifiers too): a text that the platform sends as a
// JSON string or integer and that is always written back as a string.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "util/json/json.h"

namespace varnel::util::json {

class Identifier {
 public:
  Identifier() = default;
  Identifier(std::string text) : text_(std::move(text)) {}  // NOLINT: an identifier is its text
  Identifier(const char* text) : text_(text) {}             // NOLINT

  const std::string& String() const { return text_; }
  bool Empty() const { return text_.empty(); }

  friend bool operator==(const Identifier&, const Identifier&) = default;
  friend std::strong_ordering operator<=>(const Identifier&, const Identifier&) = default;

 private:
  std::string text_;
};

inline bool IsEmpty(const Identifier& id) { return id.Empty(); }

// The identifier text of a JSON value: a string unchanged, an integer as
// its decimal text, null as the empty text; nullopt for anything else.
// Works with every nlohmann value type (the key store reads plain
// nlohmann::json).
template <class J>
std::optional<std::string> IdentifierText(const J& j) {
  if (j.is_null()) return std::string();
  if (j.is_string()) return j.template get<std::string>();
  if (j.is_number_unsigned()) return std::to_string(j.template get<std::uint64_t>());
  if (j.is_number_integer()) return std::to_string(j.template get<std::int64_t>());
  return std::nullopt;
}

// A string is taken unchanged, an integer becomes its decimal text and null
// the empty text; anything else fails.
void from_json(const Json& j, Identifier& id);
void to_json(Json& j, const Identifier& id);

}  // namespace varnel::util::json

template <>
struct fmt::formatter<varnel::util::json::Identifier> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const varnel::util::json::Identifier& id, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(id.String(), ctx);
  }
};
