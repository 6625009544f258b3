// The calendar change feed (audits): the feed's items, the detail of one
// change with the appointment before and after it, and the block changes
// that the outgoing SIU messages are built from.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "trelvo/api/calendar.h"
#include "trelvo/api/patient.h"
#include "util/json/json.h"
#include "util/time.h"

namespace varnel::trelvo::api {

// The feed after an audit id ("id"), or from a time ("after") with id 0;
// the practice URI fills "{+practice}".
inline constexpr std::string_view kCalendarAuditsTemplate = "{+practice}/calendar/audits.json{?id,after}";
inline constexpr std::string_view kGetCalendarAuditTemplate = "{+practice}/calendar/audits/{id}.json";

// What happened to an event. Only the four actions below are read; any
// other value fails the read of the whole answer.
class AuditAction {
 public:
  AuditAction() = default;
  explicit AuditAction(std::string text) : text_(std::move(text)) {}

  const std::string& String() const { return text_; }
  bool Empty() const { return text_.empty(); }

  friend bool operator==(const AuditAction&, const AuditAction&) = default;

 private:
  std::string text_;
};

inline const AuditAction AuditActionCreate{"create"};
inline const AuditAction AuditActionUpdate{"update"};
inline const AuditAction AuditActionDestroy{"destroy"};
inline const AuditAction AuditActionReschedule{"reschedule"};

// "create", "update", "destroy" or "reschedule"; anything else, null
// included, fails with "api: unexpected audit action: %#v" (the text
// quoted; "" for a value that is no string).
void from_json(const util::json::Json& j, AuditAction& a);
void to_json(util::json::Json& j, const AuditAction& a);

// An item of the calendar feed; its id is the feed index.
struct AuditEntry {
  AuditAction action;
  Identifier event_id;
  Identifier id;
  std::optional<util::Time> created_at;

  friend bool operator==(const AuditEntry&, const AuditEntry&) = default;
};

void from_json(const util::json::Json& j, AuditEntry& e);

// The audited appointment with its attendant, absent when it has none.
struct AuditAppointmentWithAttendant : Appointment {
  std::optional<Patient> attendant;

  friend bool operator==(const AuditAppointmentWithAttendant&, const AuditAppointmentWithAttendant&) = default;
};

void from_json(const util::json::Json& j, AuditAppointmentWithAttendant& a);

// The appointment's attributes before or after a change: the keys of an
// appointment, "duration", and the blocks, which the change may leave out.
class AuditChange : public Appointment {
 public:
  int64_t duration = 0;

  // Whether "blocks" came as a list, also an empty one (not when it was
  // missing or null).
  bool HasBlocks() const { return has_blocks_; }
  void SetBlocks(std::vector<Block> blocks);

  friend bool operator==(const AuditChange&, const AuditChange&) = default;
  friend void from_json(const util::json::Json& j, AuditChange& c);

 private:
  bool has_blocks_ = false;
};

struct AuditAttributeChanges {
  AuditChange Before;
  AuditChange After;

  friend bool operator==(const AuditAttributeChanges&, const AuditAttributeChanges&) = default;
};

void from_json(const util::json::Json& j, AuditAttributeChanges& c);

// The blocks of a change: in before only, in after only, and in both.
struct BlockChanges {
  std::vector<Block> removed;
  std::vector<Block> added;
  std::vector<Block> unchanged;
};

// One calendar change in detail. An empty detail (no action, no
// appointment) stands for an audit that the platform no longer has.
struct CalendarAuditDetail {
  AuditAction Action;
  AuditAppointmentWithAttendant Appointment;
  AuditAttributeChanges Changes;

  // Removed: the blocks before that are not after, in before's order.
  // Added: the blocks after that were not before, in after's order.
  // Unchanged: the blocks after that were also before, in after's order.
  // When all three are empty, Unchanged holds the appointment's own blocks.
  // Blocks compare by Block::ToJSON; duplicates stay.
  BlockChanges BlocksBeforeAfter() const;

  friend bool operator==(const CalendarAuditDetail&, const CalendarAuditDetail&) = default;
};

void from_json(const util::json::Json& j, CalendarAuditDetail& d);

}  // namespace varnel::trelvo::api
