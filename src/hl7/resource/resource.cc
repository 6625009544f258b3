#include "hl7/resource/resource.h"

#include <algorithm>

#include "hl7/duration/duration.h"
#include "hl7/types/dtm/dtm.h"

namespace varnel::hl7::resource {

// AIG-3 is a CWE (id^text^coding system^alternate id); AIL-3 a PL whose
// tenth component is an EI; AIP-3 an XCN with the authority in component 9.
const AuthorityConfig aigAuthorityConfig{
    .id = {3, 1},
    .namespaceID = {3, 3},
    .universalID = {0, 0},
    .universalType = {0, 0},
    .xref = {4, 1},
    .startField = 8,
    .durationField = 11,
    .unitField = 12,
    .actionField = 2,
};
const AuthorityConfig ailAuthorityConfig{
    .id = {10, 1},
    .namespaceID = {10, 2},
    .universalID = {10, 3},
    .universalType = {10, 4},
    .xref = {10, 1},
    .startField = 6,
    .durationField = 9,
    .unitField = 10,
    .actionField = 2,
};
const AuthorityConfig aipAuthorityConfig{
    .id = {1, 1},
    .namespaceID = {9, 1},
    .universalID = {9, 2},
    .universalType = {9, 3},
    .xref = {1, 1},
    .startField = 6,
    .durationField = 9,
    .unitField = 10,
    .actionField = 2,
};

namespace {
constexpr int kResourceField = 3;
}  // namespace

UnparsedAIP NewUnparsedAIP(const Segment& segment, std::vector<std::string> resourceIDNamespace) {
  return UnparsedAIP(segment, std::move(resourceIDNamespace), DefaultAssigningAuthority);
}

std::string ResourceReader::Text(int field) const {
  return segment_->GetString(field, 1, 1, 1).value_or("");
}

std::string ResourceReader::Text(int repetition, Position p) const {
  if (p.component == 0) return "";
  return segment_->GetString(kResourceField, repetition, p.component, p.subcomponent)
      .value_or("");
}

bool ResourceReader::IsResourceIDNamespace(const std::string& text) const {
  return std::find(resourceIDNamespaces_.begin(), resourceIDNamespaces_.end(), text) !=
         resourceIDNamespaces_.end();
}

std::vector<ResourceReader::AuthoredID> ResourceReader::AuthoredIDs() const {
  std::vector<AuthoredID> out;
  const int n = segment_->Get(kResourceField).value_or(Field()).Length();
  for (int rep = 1; rep <= n; ++rep) {
    authority::AssigningAuthority a{Text(rep, config_->namespaceID),
                                    Text(rep, config_->universalID),
                                    Text(rep, config_->universalType)};
    if (a.NamespaceId.empty() && a.UniversalId.empty() && a.UniversalIdType.empty()) continue;
    out.push_back({Text(rep, config_->id), std::move(a)});
  }
  return out;
}

std::string ResourceReader::ResourceID() const {
  const auto authored = AuthoredIDs();
  if (authored.empty()) {
    if (IsResourceIDNamespace(Text(1, {3, 1}))) return Text(1, {1, 1});
    return "";
  }
  for (const auto& id : authored) {
    if (id.authority.Matches(DefaultAssigningAuthority)) return id.value;
  }
  return "";
}

std::string ResourceReader::ResourceXref() const {
  if (!AuthoredIDs().empty()) {
    std::string xref = Text(1, config_->xref);
    if (!xref.empty()) return xref;
  }
  // The same for all three segment types: an alternate id in component 4,
  // else component 1 unless component 3 marks it as our own id.
  std::string alternate = Text(1, {4, 1});
  if (!alternate.empty()) return alternate;
  if (IsResourceIDNamespace(Text(1, {3, 1}))) return "";
  return Text(1, {1, 1});
}

std::optional<util::Time> ResourceReader::StartTime(const std::optional<util::Zone>& zone) const {
  types::dtm::DTM d = types::dtm::ParseFromString(Text(config_->startField), zone);
  if (!d.Present) return std::nullopt;
  return d.Time;
}

std::optional<std::chrono::nanoseconds> ResourceReader::Duration() const {
  return duration::Parse(Text(config_->durationField), Text(config_->unitField));
}

std::optional<bool> ResourceReader::Deleted() const {
  std::string code = Text(config_->actionField);
  if (code.empty()) return std::nullopt;
  return code == "D";
}

}  // namespace varnel::hl7::resource
