// The pure steps of the iMedOne handler, kept apart for the tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hl7/xrefPrefix/xref_prefix.h"
#include "imedone/api/records.h"
#include "trelvo/api/audit.h"
#include "trelvo/api/calendar.h"
#include "trelvo/api/patient.h"

namespace varnel::imedone::pollingAdapter {

// Remarks longer than this many bytes are cut.
inline constexpr size_t kMaxCommentBytes = 1024;

// iMedOne's appointment id in the appointment's cross-reference: the text
// after the prefix, read as a signed decimal 64-bit integer. A
// cross-reference of another system, or one that is no such number, gives
// none.
std::optional<int64_t> parseAppointmentXref(const hl7::xrefPrefix::XrefPrefix& prefix,
                                            const trelvo::api::Appointment& appointment);

// Whether start, duration or comments differ between before and after (a
// missing start on either side counts as a change).
bool appointmentHasChangedForIMedOne(const trelvo::api::AuditAttributeChanges& changes);

// The remarks of the comments: one line per comment with values, "name:
// values" ("values" alone for "_default"), values joined with ", ", cut to
// kMaxCommentBytes without splitting a UTF-8 character.
std::string commentText(const std::vector<trelvo::api::StructuredComment>& comments);

api::PatientDetailsContract trelvoPatientToImedOnePatient(const trelvo::api::DecryptedPatient& patient);
// (street name, house number): the house number is the part after the last
// blank.
std::pair<std::string, std::string> trelvoPatientAddressToImedOne(std::string_view street);
// "M", "W" or "U".
api::Gender trelvoGenderToImedOne(const trelvo::api::Gender& gender);

}  // namespace varnel::imedone::pollingAdapter
