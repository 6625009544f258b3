// An incoming patient merge (ADT A40) as the patients to merge.
#pragma once

#include <optional>
#include <vector>

#include "hl7/authority/authority.h"
#include "hl7/message.h"
#include "trelvo/api/patient.h"

namespace varnel::api_adapter {

struct MergeablePatients {
  // The patient that remains; none when the message names nothing to merge.
  std::optional<trelvo::api::DecryptedPatient> target;
  // The patients merged into it, as references only: one with only ID per
  // platform id (an empty id included: the merge skips it), one with only
  // Xref per cross-reference, one with a single identifier per mapped
  // identifier, in that order.
  std::vector<trelvo::api::DecryptedPatient> duplicates;
};

// The target from PID and the duplicates from MRG-1 of the first MRG. A
// message without PID, without MRG or without MRG-1 gives no target and no
// duplicates; nothing here fails.
MergeablePatients ADTA40ToMergeablePatients(const hl7::Message& message,
                                            const hl7::authority::IdentifierAuthorities& authorities);

}  // namespace varnel::api_adapter
