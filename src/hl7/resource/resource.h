// Calendar resources as scheduling messages name them: AIG (general
// resources), AIL (locations) and AIP (personnel). A reader gives the
// platform's own resource id, the other system's cross-reference, the start,
// the duration and whether the segment deletes the resource. The outgoing
// builder writes the same positions, so what it writes reads back the same.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "hl7/authority/authority.h"
#include "hl7/message.h"
#include "util/time.h"

namespace varnel::hl7::resource {

// The authority of platform calendar resources.
inline const authority::AssigningAuthority DefaultAssigningAuthority{
    "99TRELVO-RESOURCE", "https://app.trelvo.com/fhir/sid/calendar-resource-id", "URI"};

// Kind of a platform resource: "general" (AIG), "location" (AIL) or
// "person" (AIP).
using ResourceType = std::string;
// Resource cross-reference to its kind.
using ResourceTypeMapping = std::unordered_map<std::string, ResourceType>;
// "AIG", "AIL" or "AIP".
using ResourceSegmentName = std::string;

// Where one segment type keeps what the readers look at (internal).
struct AuthorityConfig;
struct Position;

// What the three readers share. A view of a segment: it must not outlive
// the message.
class ResourceReader {
 public:
  virtual ~ResourceReader() = default;
  ResourceReader(const ResourceReader&) = default;
  ResourceReader(ResourceReader&&) = default;
  ResourceReader& operator=(const ResourceReader&) = default;
  ResourceReader& operator=(ResourceReader&&) = default;

  // The platform resource id; empty when the segment carries none.
  std::string ResourceID() const;
  // The other system's cross-reference; empty when none.
  std::string ResourceXref() const;
  // Parsed in `zone` (absent: local zone). Empty text is no time; text that
  // is no timestamp throws the reader's error.
  std::optional<util::Time> StartTime(const std::optional<util::Zone>& zone = std::nullopt) const;
  // Empty value: no duration. A bad value or unit throws.
  std::optional<std::chrono::nanoseconds> Duration() const;
  // No action code: no value; "D": true; any other code: false.
  std::optional<bool> Deleted() const;

  const Segment& segment() const { return *segment_; }

 protected:
  ResourceReader(const Segment& segment, std::vector<std::string> resourceIDNamespaces, const AuthorityConfig& config)
      : segment_(&segment), resourceIDNamespaces_(std::move(resourceIDNamespaces)), config_(&config) {}

 private:
  struct AuthoredID {
    std::string value;
    authority::AssigningAuthority authority;
  };
  std::vector<AuthoredID> AuthoredIDs() const;
  std::string Text(int field) const;
  std::string Text(int repetition, Position p) const;
  bool IsResourceIDNamespace(const std::string& text) const;

  const Segment* segment_;
  std::vector<std::string> resourceIDNamespaces_;
  const AuthorityConfig* config_;
};

class UnparsedAIG : public ResourceReader {
 public:
  UnparsedAIG(const Segment& segment, std::vector<std::string> resourceIDNamespaces);
};

class UnparsedAIL : public ResourceReader {
 public:
  UnparsedAIL(const Segment& segment, std::vector<std::string> resourceIDNamespaces);
};

class UnparsedAIP : public ResourceReader {
 public:
  UnparsedAIP(const Segment& segment, std::vector<std::string> resourceIDNamespace,
              authority::AssigningAuthority authority);

  authority::AssigningAuthority authority;
};

// An AIP reader with DefaultAssigningAuthority.
UnparsedAIP NewUnparsedAIP(const Segment& segment, std::vector<std::string> resourceIDNamespace);

}  // namespace varnel::hl7::resource
