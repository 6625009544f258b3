// Expansion of URI templates with text variables: the part of RFC 6570 that
// the platform's and iMedOne's endpoints need (the eight operators, prefix
// modifiers; explode is accepted and has no effect on texts).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "util/errors.h"

namespace varnel::util::urlutil::internal::uritemplates {

using Variables = std::map<std::string, std::string, std::less<>>;

// A value that would move the request to another path: one expanded without
// reserved characters whose path segment is "", "." or "..", or one
// expanded with them ("+", "#") that holds or completes a "." or ".."
// segment. Query and fragment are not checked.
inline const Error ErrUnsafeSegment{errors::kSentinel, "uritemplates: unsafe path segment"};

struct Expansion {
  std::string escaped;    // values percent-encoded
  std::string unescaped;  // values as they are
  // Some value was written by reserved expansion ("+" or "#"), so it may
  // carry its own scheme, host or path.
  bool reserved = false;
};

// Expands the template. Throws the parse error ("malformed template",
// "unexpected }", ...) or an error of kind ErrUnsafeSegment.
Expansion Expand(std::string_view tmpl, const Variables& variables);

}  // namespace varnel::util::urlutil::internal::uritemplates
