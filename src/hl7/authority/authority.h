// Assigning authorities (HL7 data type HD) and the configured sets of them
// that decide what an identifier in a message means.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "hl7/message.h"
#include "hl7/xrefPrefix/xref_prefix.h"

namespace varnel::hl7::authority {

struct AssigningAuthority {
  std::string NamespaceId;      // HD.1
  std::string UniversalId;      // HD.2
  std::string UniversalIdType;  // HD.3: ISO, UUID, DNS, URI, ...

  // Reads "namespace&universal id&type"; missing parts are empty and parts
  // after the third are ignored. Never fails.
  static AssigningAuthority FromString(std::string_view text);
  // The three parts joined by "&", without trailing "&".
  std::string String() const;

  // Same universal id (not empty) and type, namespaces ignored; or the same
  // non-empty namespace with no universal id on either side, types ignored.
  // Exact and symmetric; an all-empty authority matches nothing.
  bool Matches(const AssigningAuthority& other) const;

  // HD as one component: namespace, universal id, type; always all three
  // subcomponents, empty ones included.
  hl7::Component Component() const;
  // EI: value^namespace^universal id^type, one subcomponent each.
  hl7::Repetition EntityIdentifier(std::string value) const;

  friend bool operator==(const AssigningAuthority&, const AssigningAuthority&) = default;
};

// One configured mapping row: identifiers of this authority belong to the
// platform's identifier system `System`.
struct AuthoritySystem {
  AssigningAuthority Authority;
  std::string System;

  friend bool operator==(const AuthoritySystem&, const AuthoritySystem&) = default;
};

struct AuthorityWithPrefix {
  AssigningAuthority Authority;
  hl7::xrefPrefix::XrefPrefix Prefix;

  friend bool operator==(const AuthorityWithPrefix&, const AuthorityWithPrefix&) = default;
};

// The authority set handed to every conversion between messages and
// platform records.
struct IdentifierAuthorities {
  // In configuration order; the first match wins.
  std::vector<AuthoritySystem> ExternalPatientAuthoritySystems;
  AssigningAuthority TrelvoPatientIdAuthority;
  AssigningAuthority TrelvoAppointmentAuthority;
  AuthorityWithPrefix ExternalAppointmentAuthority;
};

}  // namespace varnel::hl7::authority
