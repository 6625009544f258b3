/*
 * Turns the answers of the calendar feed into typed entries and details, builds the feed's query
 * variables, and sorts the blocks of a change into removed, added and unchanged. Reading a detail
 * descends into its appointment and its before and after states, which all go through the
 * appointment reader shared with plain calendar events. The block comparison then works on the
 * finished detail.
 */
#include "trelvo/api/audit.h"
#include "trelvo/api/audit_internal.h"
#include "trelvo/api/calendar_internal.h"

#include <chrono>
#include <set>

#include <fmt/format.h>

#include "util/json/time.h"
#include "util/quote.h"

namespace varnel::trelvo::api {

using util::json::Json;
using util::json::ReadMember;

void from_json(const Json& j, AuditAction& a) {
  // A value that is no string reads as the empty text, which no action has.
  const std::string text = j.is_string() ? j.get<std::string>() : std::string();
  for (const AuditAction* known :
       {&AuditActionCreate, &AuditActionUpdate, &AuditActionDestroy, &AuditActionReschedule}) {
    if (known->String() == text) {
      a = *known;
      return;
    }
  }
  throw errors::Errorf("api: unexpected audit action: {}", util::Quote(text));
}

void to_json(Json& j, const AuditAction& a) { j = a.String(); }

void from_json(const Json& j, AuditEntry& e) {
  ReadMember(j, "action", e.action);
  ReadMember(j, "event_id", e.event_id);
  ReadMember(j, "id", e.id);
  ReadMember(j, "created_at", e.created_at);
}

void from_json(const Json& j, AuditAppointmentWithAttendant& a) {
  ReadAppointmentMembers(j, a, &a.Blocks);
  ReadMember(j, "attendant", a.attendant);
}

void AuditChange::SetBlocks(std::vector<Block> blocks) {
  Blocks = std::move(blocks);
  has_blocks_ = true;
}

void from_json(const Json& j, AuditChange& c) {
  // The null pointer makes the shared reader skip "blocks": a change must also record whether a
  // list came, which that reader does not report.
  ReadAppointmentMembers(j, c, nullptr);
  ReadMember(j, "duration", c.duration);
  const Json* blocks = util::json::Find(j, "blocks");
  if (blocks != nullptr) {
    try {
      util::json::Read(*blocks, c.Blocks);
    } catch (const Error& e) {
      throw errors::WithCause(fmt::format("member \"blocks\": {}", e.Text()), e);
    }
    // An empty list gives true and null gives false, which an empty Blocks alone could not tell
    // apart.
    c.has_blocks_ = blocks->is_array();
  }
}

void from_json(const Json& j, AuditAttributeChanges& c) {
  ReadMember(j, "before", c.Before);
  ReadMember(j, "after", c.After);
}

void from_json(const Json& j, CalendarAuditDetail& d) {
  ReadMember(j, "action", d.Action);
  ReadMember(j, "appointment", d.Appointment);
  ReadMember(j, "attribute_changes", d.Changes);
}

BlockChanges CalendarAuditDetail::BlocksBeforeAfter() const {
  const std::vector<Block>& before = Changes.Before.Blocks;
  const std::vector<Block>& after = Changes.After.Blocks;
  std::vector<std::string> beforeTexts;
  std::vector<std::string> afterTexts;
  beforeTexts.reserve(before.size());
  afterTexts.reserve(after.size());
  for (const auto& b : before) beforeTexts.push_back(b.ToJSON());
  for (const auto& b : after) afterTexts.push_back(b.ToJSON());
  // The sets hold views into the text vectors, so neither vector may change from here on.
  const std::set<std::string_view> inBefore(beforeTexts.begin(), beforeTexts.end());
  const std::set<std::string_view> inAfter(afterTexts.begin(), afterTexts.end());

  BlockChanges out;
  // Membership decides, not count: with A, A, B before and B, C after, removed is A, A, unchanged
  // is B and added is C.
  for (size_t i = 0; i < before.size(); ++i) {
    if (!inAfter.contains(beforeTexts[i])) out.removed.push_back(before[i]);
  }
  for (size_t i = 0; i < after.size(); ++i) {
    if (inBefore.contains(afterTexts[i])) {
      out.unchanged.push_back(after[i]);
    } else {
      out.added.push_back(after[i]);
    }
  }
  // A block before is either removed or has an equal block after, so all three lists are empty
  // only when both sides had no blocks.
  if (out.removed.empty() && out.added.empty() && out.unchanged.empty()) out.unchanged = Appointment.Blocks;
  return out;
}

util::urlutil::Variables CalendarAuditsVariables(std::string_view index, const util::Time& now) {
  if (!index.empty()) return {{"id", std::string(index)}};
  const util::Time after = now.Add(-std::chrono::hours(24)).Local().Truncate(std::chrono::seconds(1));
  return {{"id", "0"}, {"after", after.RFC3339()}};
}

}  // namespace varnel::trelvo::api
