// The prefix that marks a cross-reference as owned by another system: that
// system's identifier followed by ":". Appointment ids that iMedOne owns are
// stored on the platform with it, so they can be told apart from ours.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnel::hl7::xrefPrefix {

class XrefPrefix {
 public:
  // The empty prefix: values pass unchanged.
  XrefPrefix() = default;

  // The prefix of an external system; an empty identifier gives the empty
  // prefix.
  static XrefPrefix New(std::string_view identifier);

  // The prefixed value; an empty value stays empty.
  std::string AddPrefixTo(std::string_view value) const;

  struct Removed {
    std::string rest;
    bool found = false;
  };
  // The value without the prefix, found only when the value carried the
  // prefix and something follows it. An absent value gives ("", false); with
  // the empty prefix every non-empty value is found as it is.
  Removed RemovePrefix(const std::optional<std::string>& value) const;

  const std::string& String() const { return prefix_; }

  friend bool operator==(const XrefPrefix&, const XrefPrefix&) = default;

 private:
  explicit XrefPrefix(std::string prefix) : prefix_(std::move(prefix)) {}
  std::string prefix_;
};

}  // namespace varnel::hl7::xrefPrefix
