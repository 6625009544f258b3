/*
 * Converts assigning authorities between "&"-joined text, struct fields and HL7 message parts, and
 * compares them.
 */
#include "hl7/authority/authority.h"

namespace varnel::hl7::authority {

AssigningAuthority AssigningAuthority::FromString(std::string_view text) {
  AssigningAuthority a;
  std::string* parts[] = {&a.NamespaceId, &a.UniversalId, &a.UniversalIdType};
  for (std::string* part : parts) {
    // When no "&" is left, npos makes substr take the rest and the break leaves the later fields
    // empty: "A&1.2" sets only the first two.
    size_t amp = text.find('&');
    *part = std::string(text.substr(0, amp));
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return a;
}

std::string AssigningAuthority::String() const {
  std::string s = NamespaceId + "&" + UniversalId + "&" + UniversalIdType;
  while (!s.empty() && s.back() == '&') s.pop_back();
  return s;
}

// An authority with a universal id is never matched by its namespace alone: "A&1.2&ISO" does not
// match "A".
bool AssigningAuthority::Matches(const AssigningAuthority& other) const {
  if (!UniversalId.empty() && UniversalId == other.UniversalId && UniversalIdType == other.UniversalIdType) {
    return true;
  }
  return !NamespaceId.empty() && NamespaceId == other.NamespaceId && UniversalId.empty() && other.UniversalId.empty();
}

hl7::Component AssigningAuthority::Component() const {
  return hl7::Component{NamespaceId, UniversalId, UniversalIdType};
}

hl7::Repetition AssigningAuthority::EntityIdentifier(std::string value) const {
  return hl7::Repetition{hl7::Component{std::move(value)}, hl7::Component{NamespaceId}, hl7::Component{UniversalId},
                         hl7::Component{UniversalIdType}};
}

}  // namespace varnel::hl7::authority
