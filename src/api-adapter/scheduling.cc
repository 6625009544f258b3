/*
 * Supplies the steps for reading scheduling messages: entity identifiers, resource segments,
 * comments and the notification flag. Resources take two steps: extractResourceSegments wraps the
 * segments in readers, and resourceSegmentsToBulkResources turns those into bookings with the
 * appointment's times as defaults. Nothing is kept between calls, but the readers refer to the
 * message, which must outlive them.
 */
#include "api-adapter/scheduling_internal.h"

#include <utility>

namespace varnel::api_adapter::detail {

namespace {

// U+200C ZERO WIDTH NON-JOINER: the platform splits comment values at it.
constexpr std::string_view kValueSeparator = "\xE2\x80\x8C";

std::string Text(const hl7::Repetition& r, int component) { return r.GetString(component, 1).value_or(""); }

// The value that read gives; the fallback when it gives none or its text
// cannot be read.
template <class Read, class T>
std::optional<T> readOr(Read&& read, const std::optional<T>& fallback) {
  // Stays empty when read throws an Error, so a failed read and a missing value both end in the
  // fallback. Other exception types pass through.
  std::optional<T> value;
  try {
    value = read();
  } catch (const Error&) {
  }
  return value ? value : fallback;
}

}  // namespace

// Missing components become empty strings, so an absent id still gives a value whose authority can
// be compared.
idWithAuthority ReadEI(const hl7::Repetition& r) { return {Text(r, 1), {Text(r, 2), Text(r, 3), Text(r, 4)}}; }

std::string Text(const hl7::Segment& segment, int field, int component) {
  return segment.GetString(field, 1, component, 1).value_or("");
}

std::vector<hl7::resource::ResourceReader> extractResourceSegments(const hl7::Message& message) {
  std::vector<hl7::resource::ResourceReader> readers;
  for (const hl7::Segment* s : message.Segments("AIG")) {
    readers.push_back(hl7::resource::UnparsedAIG(*s, resourceIDNamesOfCodingSystem));
  }
  for (const hl7::Segment* s : message.Segments("AIL")) {
    readers.push_back(hl7::resource::UnparsedAIL(*s, resourceIDNamesOfCodingSystem));
  }
  for (const hl7::Segment* s : message.Segments("AIP")) {
    readers.push_back(hl7::resource::NewUnparsedAIP(*s, resourceIDNamesOfCodingSystem));
  }
  return readers;
}

std::vector<trelvo::api::BulkResource> resourceSegmentsToBulkResources(
    const std::vector<hl7::resource::ResourceReader>& readers, const std::optional<util::Time>& defaultStart,
    const std::optional<std::chrono::nanoseconds>& defaultDuration, bool defaultDeleted) {
  std::vector<trelvo::api::BulkResource> out;
  for (const auto& reader : readers) {
    // A resource's own action code outranks the default: with defaultDeleted true, one that is
    // explicitly not deleted is still booked.
    if (reader.Deleted().value_or(defaultDeleted)) continue;

    // A resource's own start or duration that cannot be read is taken as
    // not given: the appointment's values stand in for it.
    const std::optional<util::Time> start = readOr([&] { return reader.StartTime(); }, defaultStart);
    // Start and duration fall back separately. With defaults of 10:00 and 30 minutes, a resource
    // that gives only 45 minutes runs from 10:00 to 10:45.
    const std::optional<std::chrono::nanoseconds> duration = readOr([&] { return reader.Duration(); }, defaultDuration);

    trelvo::api::BulkResource r;
    r.ID = reader.ResourceID();
    r.Xref = reader.ResourceXref();
    r.StartsAt = start;
    if (start && duration) r.EndsAt = start->Add(*duration);
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<trelvo::api::CommentUpdate> commentUpdates(const hl7::Message& message) {
  std::vector<trelvo::api::CommentUpdate> out;
  for (const hl7::Segment* nte : message.Segments("NTE")) {
    std::string key = Text(*nte, 2, 1);
    if (key.empty()) continue;
    std::string value;
    if (auto field = nte->Get(3)) {
      // A flag rather than a test for empty text, so that an empty first repetition still gets its
      // separator and the later values keep their positions.
      bool first = true;
      for (const hl7::Repetition& r : *field) {
        if (!first) value += kValueSeparator;
        first = false;
        value += Text(r, 1);
      }
    }
    // A key without NTE-3 is still passed on, with an empty value.
    out.push_back({std::move(key), std::move(value)});
  }
  return out;
}

bool NotificationRequested(const hl7::Field& field) {
  for (const hl7::Repetition& r : field) {
    // Both components must match within the same repetition; a missing one is an empty optional
    // and compares unequal.
    if (r.GetString(1, 1) == "notify" && r.GetString(2, 1) == "true") return true;
  }
  return false;
}

}  // namespace varnel::api_adapter::detail
