// Memory that several parses share: the connections of one listener take
// the parsed forms of their messages from one budget.
#pragma once

#include <cstddef>

#include "util/errors.h"

namespace varnel::hl7base {

// A parse takes its memory from it beyond a small allowance of its own,
// and the message gives it back when it goes.
class SharedBudget {
 public:
  virtual ~SharedBudget() = default;
  virtual bool Take(size_t n) = 0;
  virtual void Give(size_t n) = 0;
  virtual size_t Limit() const = 0;
};

// A parse found the shared budget spent; the parse may pass once other
// parsed messages are gone.
inline const Error ErrBudgetSpent{errors::kSentinel, "the memory for parsed messages is spent"};
// A parse that needs more than the whole shared budget.
inline const Error ErrOverBudget{errors::kSentinel, "the parsed form of the message needs more memory than allowed"};

}  // namespace varnel::hl7base
