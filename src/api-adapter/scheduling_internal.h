// Steps that the conversions of SIU and SRM messages share.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "hl7/authority/authority.h"
#include "hl7/message.h"
#include "hl7/resource/resource.h"
#include "trelvo/api/calendar.h"
#include "util/time.h"

namespace varnel::api_adapter::detail {

// The coding-system names that mark a platform resource id.
inline const std::vector<std::string> resourceIDNamesOfCodingSystem{"99TRELVO-RESOURCE", "TRELVO-RESOURCE"};

// An EI: component 1 is the id, components 2 to 4 the authority.
struct idWithAuthority {
  std::string Id;
  hl7::authority::AssigningAuthority Authority;
};

idWithAuthority ReadEI(const hl7::Repetition& repetition);

// Text of repetition 1, the component and subcomponent 1 of a field of the
// segment; empty when anything is missing.
std::string Text(const hl7::Segment& segment, int field, int component);

// Readers of every AIG of the message, then every AIL, then every AIP. They
// are views of the message's segments.
std::vector<hl7::resource::ResourceReader> extractResourceSegments(const hl7::Message& message);

// The resources that the readers book, deleted ones left out. A reader
// without action code takes defaultDeleted; a start or duration that is
// missing or unreadable takes the default; the end is known only when both
// start and duration are.
std::vector<trelvo::api::BulkResource> resourceSegmentsToBulkResources(
    const std::vector<hl7::resource::ResourceReader>& readers, const std::optional<util::Time>& defaultStart,
    const std::optional<std::chrono::nanoseconds>& defaultDuration, bool defaultDeleted);

// The comments of the NTE segments in message order: NTE-2 is the key
// (segments without one are skipped), the first subcomponents of the NTE-3
// repetitions joined by U+200C the value.
std::vector<trelvo::api::CommentUpdate> commentUpdates(const hl7::Message& message);

// Whether a repetition of the field (AIS-12) is notify^true (first
// subcomponents of components 1 and 2, exactly).
bool NotificationRequested(const hl7::Field& field);

}  // namespace varnel::api_adapter::detail
