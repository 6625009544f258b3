/*
 * Reads resource ids, cross-references, times and deletion from AIG, AIL and AIP segments with one
 * shared set of methods. Each segment class only passes its own position table to ResourceReader,
 * and the Text helpers look those positions up. Ids come in two forms: authored ones, whose
 * repetition carries an authority, and plain ones marked by a namespace in component 3. The plain
 * form counts as an id only when no repetition is authored.
 */
#include "hl7/resource/resource.h"

#include <algorithm>

#include "hl7/duration/duration.h"
#include "hl7/types/dtm/dtm.h"

namespace varnel::hl7::resource {

// A place inside field 3; component 0 reads nothing.
struct Position {
  int component = 0;
  int subcomponent = 0;
};

// The readers keep a pointer to one of these tables, so a table must outlive every reader that
// uses it; the constants below last for the whole program.
struct AuthorityConfig {
  // Inside field 3: the value of an authored id and the three parts of its
  // authority, and the cross-reference when authored ids exist.
  Position id, namespace_id, universal_id, universal_type, xref;
  int start_field;
  int duration_field;
  int unit_field;
  int action_field;
};

namespace {

// AIG-3 is a CWE (id^text^coding system^alternate id); AIL-3 a PL whose
// tenth component is an EI; AIP-3 an XCN with the authority in component 9.
const AuthorityConfig aigAuthorityConfig{
    .id = {3, 1},
    .namespace_id = {3, 3},
    .universal_id = {0, 0},
    .universal_type = {0, 0},
    .xref = {4, 1},
    .start_field = 8,
    .duration_field = 11,
    .unit_field = 12,
    .action_field = 2,
};
// The id and its authority are subcomponents of the same component 10, so {10, 3} is the universal
// id.
const AuthorityConfig ailAuthorityConfig{
    .id = {10, 1},
    .namespace_id = {10, 2},
    .universal_id = {10, 3},
    .universal_type = {10, 4},
    .xref = {10, 1},
    .start_field = 6,
    .duration_field = 9,
    .unit_field = 10,
    .action_field = 2,
};
// The id stands alone in component 1, apart from its authority in component 9.
const AuthorityConfig aipAuthorityConfig{
    .id = {1, 1},
    .namespace_id = {9, 1},
    .universal_id = {9, 2},
    .universal_type = {9, 3},
    .xref = {1, 1},
    .start_field = 6,
    .duration_field = 9,
    .unit_field = 10,
    .action_field = 2,
};

constexpr int kResourceField = 3;

}  // namespace

UnparsedAIG::UnparsedAIG(const Segment& segment, std::vector<std::string> resourceIDNamespaces)
    : ResourceReader(segment, std::move(resourceIDNamespaces), aigAuthorityConfig) {}

UnparsedAIL::UnparsedAIL(const Segment& segment, std::vector<std::string> resourceIDNamespaces)
    : ResourceReader(segment, std::move(resourceIDNamespaces), ailAuthorityConfig) {}

UnparsedAIP::UnparsedAIP(const Segment& segment, std::vector<std::string> resourceIDNamespace,
                         authority::AssigningAuthority authority)
    : ResourceReader(segment, std::move(resourceIDNamespace), aipAuthorityConfig), authority(std::move(authority)) {}

UnparsedAIP NewUnparsedAIP(const Segment& segment, std::vector<std::string> resourceIDNamespace) {
  return UnparsedAIP(segment, std::move(resourceIDNamespace), DefaultAssigningAuthority);
}

// Reads the first repetition, component and subcomponent; anything absent comes back as empty
// text.
std::string ResourceReader::Text(int field) const { return segment_->GetString(field, 1, 1, 1).value_or(""); }

std::string ResourceReader::Text(int repetition, Position p) const {
  // Lets a table say that a segment type has no such part, as AIG does for the universal id and
  // its type.
  if (p.component == 0) return "";
  return segment_->GetString(kResourceField, repetition, p.component, p.subcomponent).value_or("");
}

bool ResourceReader::IsResourceIDNamespace(const std::string& text) const {
  return std::find(resourceIDNamespaces_.begin(), resourceIDNamespaces_.end(), text) != resourceIDNamespaces_.end();
}

// Collects the repetitions in which at least one authority part has text, in their order. The
// value may still be empty.
std::vector<ResourceReader::AuthoredID> ResourceReader::AuthoredIDs() const {
  std::vector<AuthoredID> out;
  // An absent field is replaced by an empty one, so the loop has nothing to visit.
  const int n = segment_->Get(kResourceField).value_or(Field()).Length();
  for (int rep = 1; rep <= n; ++rep) {
    authority::AssigningAuthority a{Text(rep, config_->namespace_id), Text(rep, config_->universal_id),
                                    Text(rep, config_->universal_type)};
    if (a.NamespaceId.empty() && a.UniversalId.empty() && a.UniversalIdType.empty()) continue;
    out.push_back({Text(rep, config_->id), std::move(a)});
  }
  return out;
}

// Given authored ids, returns the first whose authority matches the platform's. Otherwise, with
// "NS" among the namespaces, field 3 holding 42^Room^NS gives "42".
std::string ResourceReader::ResourceID() const {
  const auto authored = AuthoredIDs();
  if (authored.empty()) {
    if (IsResourceIDNamespace(Text(1, {3, 1}))) return Text(1, {1, 1});
    return "";
  }
  for (const auto& id : authored) {
    if (id.authority.Matches(DefaultAssigningAuthority)) return id.value;
  }
  // Authored ids of other systems only: the plain form is deliberately not tried, so a foreign id
  // is not taken for a platform one.
  return "";
}

std::string ResourceReader::ResourceXref() const {
  if (!AuthoredIDs().empty()) {
    // Looks at the first repetition only, even when the authored id was found in a later one.
    // Empty text falls through to the plain form.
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
  types::dtm::DTM d = types::dtm::ParseFromString(Text(config_->start_field), zone);
  // Not present means the field was empty; unreadable text has already thrown in the parse.
  if (!d.Present) return std::nullopt;
  return d.Time;
}

std::optional<std::chrono::nanoseconds> ResourceReader::Duration() const {
  return duration::Parse(Text(config_->duration_field), Text(config_->unit_field));
}

std::optional<bool> ResourceReader::Deleted() const {
  std::string code = Text(config_->action_field);
  if (code.empty()) return std::nullopt;
  return code == "D";
}

}  // namespace varnel::hl7::resource
