/*
 * Puts an identifier and a colon in front of a value and takes them off again, passing values
 * through when the prefix is empty.
 */
#include "hl7/xrefPrefix/xref_prefix.h"

namespace varnel::hl7::xrefPrefix {

XrefPrefix XrefPrefix::New(std::string_view identifier) {
  if (identifier.empty()) return XrefPrefix();
  return XrefPrefix(std::string(identifier) + ":");
}

std::string XrefPrefix::AddPrefixTo(std::string_view value) const {
  if (value.empty()) return "";
  return prefix_ + std::string(value);
}

XrefPrefix::Removed XrefPrefix::RemovePrefix(const std::optional<std::string>& value) const {
  if (!value) return {"", false};
  if (prefix_.empty()) return {*value, !value->empty()};
  if (value->starts_with(prefix_)) {
    std::string rest = value->substr(prefix_.size());
    // With the prefix "A:", "A:7" gives "7" and true, while "A:" gives "" and false.
    bool found = !rest.empty();
    return {std::move(rest), found};
  }
  return {*value, false};
}

}  // namespace varnel::hl7::xrefPrefix
