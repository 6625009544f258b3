#include "util/rest/mask.h"

#include <array>

#include "util/ascii.h"
#include "util/json/json.h"

namespace varnel::util::rest {

namespace {

constexpr std::array<std::string_view, 5> kSecretHeaders = {"Authorization", "Proxy-Authorization", "Cookie",
                                                            "Set-Cookie", "SecurityID"};
// Our JSON reader matches keys without regard to case, so a secret under
// any spelling of these keys would be taken as one.
constexpr std::array<std::string_view, 3> kSecretMembers = {"password", "access_token", "SessionID"};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The index just past the string that starts at text[i] (a '"').
size_t SkipString(std::string_view text, size_t i) {
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

// The index just past the JSON value that starts at text[i].
size_t SkipValue(std::string_view text, size_t i) {
  if (i >= text.size()) return i;
  char c = text[i];
  if (c == '"') return SkipString(text, i);
  if (c == '{' || c == '[') {
    int depth = 0;
    while (i < text.size()) {
      char d = text[i];
      if (d == '"') {
        i = SkipString(text, i);
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && !IsSpace(text[i])) ++i;
  return i;
}

// The text of a JSON string token; escapes such as \u0070 are decoded so
// that they cannot hide a key.
std::string KeyText(std::string_view token) {
  if (token.find('\\') == std::string_view::npos) {
    return std::string(token.substr(1, token.size() >= 2 ? token.size() - 2 : 0));
  }
  try {
    auto v = json::Json::parse(token);
    if (v.is_string()) return v.get<std::string>();
  } catch (const nlohmann::json::exception&) {
  }
  return std::string(token.substr(1, token.size() >= 2 ? token.size() - 2 : 0));
}

bool IsSecretMember(std::string_view key) {
  for (auto name : kSecretMembers) {
    if (EqualFold(key, name)) return true;
  }
  return false;
}

}  // namespace

std::string MaskHeaders(std::string_view head) {
  std::string out;
  out.reserve(head.size());
  bool secret = false;
  while (!head.empty()) {
    size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl == std::string_view::npos ? head.size() : nl + 1);
    head.remove_prefix(line.size());
    // A folded line continues the value of the header before it.
    if (secret && (line[0] == ' ' || line[0] == '\t')) continue;
    size_t colon = line.find(':');
    secret = false;
    if (colon != std::string_view::npos) {
      std::string_view name = line.substr(0, colon);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
      for (auto h : kSecretHeaders) secret = secret || EqualFold(name, h);
    }
    if (!secret) {
      out += line;
      continue;
    }
    out += line.substr(0, colon);
    out += ": ***";
    if (line.ends_with("\r\n")) {
      out += "\r\n";
    } else if (line.ends_with("\n")) {
      out += "\n";
    }
  }
  return out;
}

std::string MaskJSONMembers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      out += text[i++];
      continue;
    }
    size_t end = SkipString(text, i);
    std::string_view token = text.substr(i, end - i);
    out += token;
    i = end;
    size_t j = i;
    while (j < text.size() && IsSpace(text[j])) ++j;
    if (j >= text.size() || text[j] != ':' || !IsSecretMember(KeyText(token))) continue;
    ++j;
    while (j < text.size() && IsSpace(text[j])) ++j;
    out += text.substr(i, j - i);
    out += "\"***\"";
    i = SkipValue(text, j);
  }
  return out;
}

}  // namespace varnel::util::rest
