// The one way from bytes into the message model: the low-level parse, then
// decoding of every text from the character set that MSH-18 names.
#pragma once

#include <string>
#include <string_view>

#include "hl7/message.h"
#include "hl7base/budget.h"
#include "hl7base/hl7base.h"
#include "util/errors.h"

namespace varnel::hl7::parser {

// Parses one message (MLLP frame removed). Throws the low-level parser's
// error unchanged (kinds hl7base::ErrTooShort, hl7base::ErrInvalidHeader).
// An MSH-18 naming an unknown character set leaves the texts as received.
// A message whose parsed form would take more than a few bytes per byte of
// it throws hl7base::detail::ErrTooManyParts.
Message ParseMessage(std::string_view bytes);
// The same, keeping the given bytes instead of a copy.
Message ParseMessage(std::string&& bytes);
// The same, with the parsed form's memory taken from a budget that several
// parses share, beyond a small allowance per message; the message gives it
// back when it goes. The bytes are moved out of `bytes`, and handed back
// there when the parse fails for its size: the budget is spent for now
// (hl7base::ErrBudgetSpent: try again once others are gone), the
// message would need more than the whole budget
// (hl7base::ErrOverBudget), or more than the bound of bytes per
// byte (hl7base::detail::ErrTooManyParts).
Message ParseMessage(std::string& bytes, hl7base::SharedBudget& budget);
inline Message ParseMessage(const char* bytes) { return ParseMessage(std::string_view(bytes)); }

// A configured HL7 value in default notation ("FAC^1.2.3^ISO") as a field;
// a "|" or carriage return ends it. Never fails.
Field ParseFieldFromString(std::string_view text);

}  // namespace varnel::hl7::parser
