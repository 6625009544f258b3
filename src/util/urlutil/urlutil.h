// URLs and URI references (RFC 3986): parsing, resolution of a reference
// against a base URL, and the URLs of endpoints named by URI templates.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/errors.h"
#include "util/urlutil/internal/uritemplates/uritemplates.h"

namespace varnel::util::urlutil {

using Variables = internal::uritemplates::Variables;

// A parsed URI reference. Path, query and fragment are kept in their
// percent-encoded form; characters that may not appear there unencoded
// (spaces, non-ASCII bytes) are encoded when parsing.
struct URL {
  std::string scheme;  // lower case; empty for a relative reference
  bool has_authority = false;
  std::optional<std::string> userinfo;
  std::string host;                 // as written, "[...]" for IPv6
  std::optional<std::string> port;  // the digits after ":" (may be empty)
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // The reference as text (RFC 3986 section 5.3).
  std::string String() const;
  // The port, or the scheme's default one (80 for http, 443 for https).
  std::string EffectivePort() const;
  // Whether both name the same scheme, host and port.
  bool SameOrigin(const URL& other) const;
};

// Parses a URI reference. Throws `parse "<text>": <reason>`.
URL Parse(std::string_view text);

// Parses the reference and, with a base, resolves it against the base
// (RFC 3986 section 5.2, dot segments removed).
URL Resolve(const URL* base, std::string_view reference);

// The URL of the template expanded with the variables (values escaped),
// resolved against the base. A template that does not parse expands to
// nothing and gives the base itself. Values that the template places
// unescaped ({+...}) must not lead to another scheme, host or port than the
// base's, and no value may leave a path segment "", "." or ".." (reserved
// ones: "." or "..") behind: both throw.
URL ResolveTemplate(const URL& base, std::string_view tmpl, const Variables& variables);

}  // namespace varnel::util::urlutil
