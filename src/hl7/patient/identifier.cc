/*
 * Converts patient identifiers to and from CX repetitions. Both directions consult the mapped rows
 * first and fall back to the two URN prefixes, which stand for ISO and UUID universal ids. Writing
 * throws when neither way fits, while reading returns no identifier.
 */
#include "hl7/patient/identifier.h"

#include <algorithm>
#include <string_view>

#include "util/errors.h"

namespace varnel::hl7::patient {

namespace {

constexpr std::string_view kOIDPrefix = "urn:oid:";
constexpr std::string_view kUUIDPrefix = "urn:uuid:";

// Sets the universal id and its type only when they have text; the namespace is set even when
// empty. The type is fixed to PI, which is also what reading accepts by default.
Repetition CX(const std::string& value, const authority::AssigningAuthority& a) {
  Repetition r;
  r.At(1).SetString(value);
  Component& hd = r.At(4);
  hd.At(1).SetString(a.NamespaceId);
  if (!a.UniversalId.empty()) hd.At(2).SetString(a.UniversalId);
  if (!a.UniversalIdType.empty()) hd.At(3).SetString(a.UniversalIdType);
  r.At(5).SetString("PI");
  return r;
}

// The text after the first occurrence of the marker.
std::optional<std::string> After(const std::string& system, std::string_view marker) {
  size_t at = system.find(marker);
  if (at == std::string::npos) return std::nullopt;
  return system.substr(at + marker.size());
}

}  // namespace

Repetition Identifier::ToPidComponent(const std::vector<authority::AuthoritySystem>& mapped) const {
  for (const auto& row : mapped) {
    // The first row wins, and a mapped row takes precedence even when the system is a URN.
    if (row.System == System) return CX(Value, row.Authority);
  }
  // System "urn:oid:1.2.3" with value "42" gives 42^^^&1.2.3&ISO^PI.
  if (auto oid = After(System, kOIDPrefix)) return CX(Value, {"", *oid, "ISO"});
  if (auto uuid = After(System, kUUIDPrefix)) return CX(Value, {"", *uuid, "UUID"});
  throw errors::Errorf(
      "unable map PID system to HL7 message. Only 'urn:oid:' or 'urn:uuid:' are supported, got: "
      "{}",
      System);
}

std::optional<Identifier> IdentifierFromPidRepetition(const Repetition& repetition,
                                                      const std::optional<std::vector<std::string>>& typeCodes,
                                                      const std::vector<authority::AuthoritySystem>& mapped) {
  static const std::vector<std::string> kPatientInternal{"PI"};
  // Both branches are lasting objects, so the reference copies nothing. A list that is present but
  // empty accepts no type at all.
  const auto& codes = typeCodes ? *typeCodes : kPatientInternal;
  // A missing type becomes empty text and so passes only if the caller lists an empty code.
  const std::string type = repetition.GetString(5, 1).value_or("");
  if (std::find(codes.begin(), codes.end(), type) == codes.end()) return std::nullopt;

  const authority::AssigningAuthority a{repetition.GetString(4, 1).value_or(""),
                                        repetition.GetString(4, 2).value_or(""),
                                        repetition.GetString(4, 3).value_or("")};
  std::string system;
  for (const auto& row : mapped) {
    if (row.Authority.Matches(a)) {
      system = row.System;
      break;
    }
  }
  // Also reached when the matching row has an empty system. A universal id of any other type
  // leaves the system empty, which ends in no identifier below.
  if (system.empty() && !a.UniversalId.empty()) {
    if (a.UniversalIdType == "ISO") {
      system = std::string(kOIDPrefix) + a.UniversalId;
    } else if (a.UniversalIdType == "UUID") {
      system = std::string(kUUIDPrefix) + a.UniversalId;
    }
  }
  std::string value = repetition.GetString(1, 1).value_or("");
  if (system.empty() || value.empty()) return std::nullopt;
  return Identifier{std::move(system), std::move(value)};
}

}  // namespace varnel::hl7::patient
