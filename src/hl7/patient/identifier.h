// A patient identifier as the platform knows it (identifier-system URI plus
// value) and its HL7 form, a CX repetition of PID-3.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "hl7/authority/authority.h"
#include "hl7/message.h"

namespace varnel::hl7::patient {

struct Identifier {
  std::string System;
  std::string Value;

  // value^^^namespace&universal id&type^PI. The authority comes from the
  // first mapped row of the same system; otherwise an "urn:oid:" or
  // "urn:uuid:" system is written as an ISO or UUID universal id. Any other
  // system throws varnel::Error.
  Repetition ToPidComponent(const std::vector<authority::AuthoritySystem>& mapped) const;

  friend bool operator==(const Identifier&, const Identifier&) = default;
};

// The identifier in a CX repetition whose type (CX.5) is one of typeCodes
// (absent: "PI" alone) and whose authority (CX.4) maps to a system, through
// the first mapped row it matches or as an ISO or UUID universal id. No
// identifier when the type, the system or the value is missing.
std::optional<Identifier> IdentifierFromPidRepetition(const Repetition& repetition,
                                                      const std::optional<std::vector<std::string>>& typeCodes,
                                                      const std::vector<authority::AuthoritySystem>& mapped);

}  // namespace varnel::hl7::patient
