/*
 * Parses URI references into their parts, resolves them against a base, writes them back as text
 * and builds endpoint URLs from templates. Parse does the checking and encoding, so Resolve,
 * String and the origin comparison can work on the parts without looking at single characters
 * again. ResolveTemplate expands first, resolves the encoded text and compares origins last, since
 * only the parsed result shows whether a value changed the host.
 */
#include "util/urlutil/urlutil.h"

#include <algorithm>

#include "util/ascii.h"
#include "util/quote.h"

namespace varnel::util::urlutil {

namespace {

bool IsAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

bool IsUnreserved(char c) { return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool IsSubDelim(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

// Callers pass the whole input as text, even when the fault lies in one part, so that the message
// shows what was given to Parse.
[[noreturn]] void Fail(std::string_view text, std::string_view reason) {
  throw errors::Errorf("parse {}: {}", Quote(text), reason);
}

// Percent-encodes what may not stand unencoded in a path (query and
// fragment also allow "?"), and checks that every "%" starts an escape.
std::string Normalize(std::string_view whole, std::string_view part, bool queryLike) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(part.size());
  for (size_t i = 0; i < part.size(); ++i) {
    char c = part[i];
    if (c == '%') {
      // Both hex digits must lie inside this part: "a%2" fails, although in the whole text a "?"
      // or "#" may follow.
      if (i + 2 >= part.size() || !IsHex(part[i + 1]) || !IsHex(part[i + 2])) {
        Fail(whole, fmt::format("invalid URL escape {}", Quote(part.substr(i, 3))));
      }
      // An escape is copied unchanged, so encoded input is not encoded twice: "a b%2f" becomes
      // "a%20b%2f".
      out += part.substr(i, 3);
      i += 2;
      continue;
    }
    if (IsUnreserved(c) || IsSubDelim(c) || c == ':' || c == '@' || c == '/' || (queryLike && c == '?')) {
      out += c;
      continue;
    }
    // As a signed char, a non-ASCII byte could be negative and index outside kHex.
    auto b = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

void ParseAuthority(std::string_view whole, std::string_view authority, URL& url) {
  url.has_authority = true;
  // The last "@" ends the userinfo, so "a@b@h" has the userinfo "a@b" and the host "h".
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    url.userinfo = Normalize(whole, authority.substr(0, at), false);
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  // A bracketed host holds colons of its own, so the port is looked for only behind the "]":
  // "[::1]:8080" gives the host "[::1]" and the port "8080".
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) Fail(whole, "missing ']' in host");
    host = authority.substr(0, close + 1);
    for (char c : host.substr(1, host.size() - 2)) {
      if (!IsHex(c) && c != ':' && c != '.')
        Fail(whole, fmt::format("invalid character {} in host name", Quote(std::string(1, c))));
    }
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') Fail(whole, fmt::format("invalid port {} after host", Quote(rest)));
      url.port = std::string(rest.substr(1));
    }
  } else {
    // Splitting at the last colon leaves any earlier one in the host, where the loop below refuses
    // it: "a:b:80" fails on the host "a:b".
    auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      url.port = std::string(authority.substr(colon + 1));
    }
    for (size_t i = 0; i < host.size(); ++i) {
      char c = host[i];
      if (IsUnreserved(c) || IsSubDelim(c)) continue;
      if (c == '%' && i + 2 < host.size() && IsHex(host[i + 1]) && IsHex(host[i + 2])) {
        i += 2;
        continue;
      }
      Fail(whole, fmt::format("invalid character {} in host name", Quote(std::string(1, c))));
    }
  }
  // An empty port, as in "h:", passes, since all_of holds for an empty range. It stays distinct
  // from no port, so String can write the colon back.
  if (url.port && !std::all_of(url.port->begin(), url.port->end(), IsDigit)) {
    Fail(whole, fmt::format("invalid port {} after host", Quote(":" + *url.port)));
  }
  url.host = std::string(host);
}

// RFC 3986 section 5.2.4.
std::string RemoveDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      // Removes two characters of three, because the second "/" begins the next segment.
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      if (in == "/..") {
        in = "/";
      } else {
        in.remove_prefix(3);
      }
      auto slash = out.rfind('/');
      // With nothing left to drop, out simply becomes empty, so "/../x" ends as "/x" and cannot
      // climb above the root.
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // Skips the leading "/" in the search; otherwise it would be found at 0 and nothing would be
      // consumed.
      size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      out += in.substr(0, next);
      in = next == std::string_view::npos ? std::string_view{} : in.substr(next);
    }
  }
  return out;
}

// Replaces what follows the base path's last "/": "/a/b" with "c" gives "/a/c". A base with an
// authority but no path counts as "/", so the result is "/c".
std::string Merge(const URL& base, const std::string& path) {
  if (base.has_authority && base.path.empty()) return "/" + path;
  auto slash = base.path.rfind('/');
  if (slash == std::string::npos) return path;
  return base.path.substr(0, slash + 1) + path;
}

}  // namespace

URL Parse(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) Fail(text, "net/url: invalid control character in URL");
  }
  URL url;
  std::string_view rest = text;
  // The fragment is cut off before the scheme and the query are looked for, because it may hold
  // ":" and "?" itself: "a#b?c" has the fragment "b?c" and no query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = Normalize(text, rest.substr(hash + 1), true);
    rest = rest.substr(0, hash);
  }
  // A scheme is letters, digits, "+", "-" and "." up to the first ":",
  // starting with a letter; anything else before a ":" makes a path.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if ((IsDigit(c) || c == '+' || c == '-' || c == '.') && i > 0) continue;
    if (c == ':') {
      if (i == 0) Fail(text, "missing protocol scheme");
      url.scheme = ToLowerASCII(rest.substr(0, i));
      // Changes rest while the loop walks it, which works because the break below follows at once.
      rest.remove_prefix(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.query = Normalize(text, rest.substr(q + 1), true);
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    ParseAuthority(text, rest.substr(0, slash), url);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  } else if (url.scheme.empty()) {
    auto colon = rest.find(':');
    // Without a "/" the find gives npos, which is greater than any position, so "1a:b" is refused
    // while "a/b:c" is a valid path.
    if (colon != std::string_view::npos && colon < rest.find('/')) {
      Fail(text, "first path segment in URL cannot contain colon");
    }
  }
  url.path = Normalize(text, rest, false);
  return url;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (has_authority) {
    out += "//";
    if (userinfo) out += *userinfo + "@";
    out += host;
    if (port) out += ":" + *port;
    // Without the slash, the start of the path would read as part of the host or port.
    if (!path.empty() && path[0] != '/') out += '/';
  } else if (path.starts_with("//")) {
    // Without an authority a path may not start with "//".
    out += "/.";
  }
  out += path;
  // A query that is present but empty still writes its "?", so "a?" and "a" stay different.
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string URL::EffectivePort() const {
  // An empty port counts as none given, so "h:" under https yields "443". A scheme without a known
  // default yields "".
  if (port && !port->empty()) return *port;
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  return "";
}

bool URL::SameOrigin(const URL& other) const {
  // Ports are compared after defaults are filled in, so an explicit 80 under http equals no port
  // at all. Hosts are compared without regard to case.
  return scheme == other.scheme && has_authority == other.has_authority && EqualFold(host, other.host) &&
         EffectivePort() == other.EffectivePort();
}

URL Resolve(const URL* base, std::string_view reference) {
  URL r = Parse(reference);
  // Without a base the reference comes back as parsed, with its dot segments still in place.
  if (base == nullptr) return r;
  URL t;
  if (!r.scheme.empty()) {
    t = r;
    t.path = RemoveDotSegments(r.path);
  } else {
    if (r.has_authority) {
      t = r;
      t.path = RemoveDotSegments(r.path);
    } else {
      // An empty path keeps the base's path, and also its query unless the reference brings one.
      // With the base "/a/b?x=1", the reference "" gives "/a/b?x=1", "?y=2" gives "/a/b?y=2" and
      // "c" gives "/a/c".
      if (r.path.empty()) {
        t.path = base->path;
        t.query = r.query ? r.query : base->query;
      } else {
        t.path = RemoveDotSegments(r.path[0] == '/' ? r.path : Merge(*base, r.path));
        t.query = r.query;
      }
      t.has_authority = base->has_authority;
      t.userinfo = base->userinfo;
      t.host = base->host;
      t.port = base->port;
    }
    t.scheme = base->scheme;
  }
  // The fragment comes from the reference alone; the base's is not inherited.
  t.fragment = r.fragment;
  return t;
}

namespace {

// Whether the URL is on the origin that the template's own text names: the
// text before its first expression decides it (the base's for a relative
// template), and no value may change it.
bool KeepsOwnOrigin(const URL& url, const URL& base, std::string_view tmpl) {
  try {
    // For "//h{x}" with the value "y", the text before "{" names the host "h" but the result has
    // "hy", so the origin is not kept. A template without "{" is compared as a whole. If the
    // leading text does not parse on its own, the answer is false and ResolveTemplate refuses the
    // URL unless it is on the base's origin.
    return url.SameOrigin(Resolve(&base, tmpl.substr(0, tmpl.find('{'))));
  } catch (const Error&) {
    return false;
  }
}

}  // namespace

URL ResolveTemplate(const URL& base, std::string_view tmpl, const Variables& variables) {
  internal::uritemplates::Expansion expansion;
  try {
    expansion = internal::uritemplates::Expand(tmpl, variables);
  } catch (const Error& e) {
    // Swallowing this kind too would turn a refused value into a request to the base URL.
    if (errors::Is(e, internal::uritemplates::ErrUnsafeSegment)) throw;
    // A template that does not parse names the base URL itself.
  }
  // After a parse error expansion still has its initial state, so the empty reference resolves to
  // the base's path and query, and the origin check below passes.
  URL url = Resolve(&base, expansion.escaped);
  // Values never decide where a request goes: a value placed by reserved
  // expansion must keep the base's origin, and any other must keep the one
  // that the template's own text names (a template "/{/a}" with the value
  // "x" would otherwise expand to "//x", a host).
  if (!url.SameOrigin(base) && (expansion.reserved || !KeepsOwnOrigin(url, base, tmpl))) {
    throw errors::Errorf("urlutil: template {} leads to {}, away from {}", Quote(tmpl), Quote(url.String()),
                         Quote(base.String()));
  }
  return url;
}

}  // namespace varnel::util::urlutil
