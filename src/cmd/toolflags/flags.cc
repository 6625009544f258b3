/*
 * Parses command lines for the tools into variables the caller owns. String and Bool register a
 * flag with a pointer to its target, Parse writes through these pointers, and ParseMain turns the
 * result into an exit status or lets the program go on. Registration has to come before parsing,
 * and the targets must outlive the last Parse.
 */
#include "cmd/toolflags/flags.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "util/quote.h"

namespace varnel::cmd::toolflags {

namespace {

// Just these spellings count: "yes" or "tRUE" gives nothing, which Parse reports as an error.
std::optional<bool> ParseBool(const std::string& v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

}  // namespace

void FlagSet::String(const std::string& name, std::string* target, std::string default_value, std::string usage) {
  Flag f;
  f.text = target;
  f.default_text = std::move(default_value);
  f.usage = std::move(usage);
  *target = f.default_text;
  // Registering a name again replaces the earlier flag.
  flags_[name] = std::move(f);
}

void FlagSet::Bool(const std::string& name, bool* target, bool default_value, std::string usage) {
  Flag f;
  f.is_bool = true;
  f.flag = target;
  f.default_bool = default_value;
  f.usage = std::move(usage);
  *target = default_value;
  flags_[name] = std::move(f);
}

FlagSet::Result FlagSet::Parse(const std::vector<std::string>& args) {
  using Status = Result::Status;
  // Values of an earlier Parse must not leak into this one.
  for (auto& [name, f] : flags_) {
    if (f.is_bool) {
      *f.flag = f.default_bool;
    } else {
      *f.text = f.default_text;
    }
  }
  Result result;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" is an ordinary argument and ends the flags, as any word without a dash does.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {  // "--" ends the flags
      ++i;
      break;
    }
    std::string body = arg.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return {Status::kError, fmt::format("bad flag syntax: {}", arg), {}};
    }
    std::string name = body;
    std::optional<std::string> value;
    // Only the first "=" splits, so "-a=b=c" gives a the value "b=c". "-a=" gives an empty value,
    // which differs from no value.
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only when the tool has not defined a flag of that name itself.
      if (name == "h" || name == "help") return {Status::kHelp, {}, {}};
      return {Status::kError, fmt::format("flag provided but not defined: -{}", name), {}};
    }
    Flag& f = it->second;
    if (f.is_bool) {
      // A boolean never takes the next argument: "-tls false" sets tls to true and leaves "false"
      // as the first remaining argument.
      if (!value) {
        *f.flag = true;
        continue;
      }
      auto b = ParseBool(*value);
      if (!b) {
        return {Status::kError,
                fmt::format("invalid boolean value {} for -{}: parse error", util::Quote(*value), name),
                {}};
      }
      *f.flag = *b;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return {Status::kError, fmt::format("flag needs an argument: -{}", name), {}};
      // Takes the next argument whatever it looks like, even one that starts with a dash.
      value = args[++i];
    }
    *f.text = *value;
  }
  // i stands at the first argument that is not a flag, or just past "--".
  result.args.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return result;
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const auto& [name, f] : flags_) {
    out += "  -" + name;
    if (!f.is_bool) out += " string";
    out += "\n    \t" + f.usage;
    if (f.is_bool && f.default_bool) out += " (default true)";
    if (!f.is_bool && !f.default_text.empty()) out += fmt::format(" (default {})", util::Quote(f.default_text));
    out += "\n";
  }
  return out;
}

std::optional<int> FlagSet::ParseMain(int argc, char** argv, std::vector<std::string>* rest) {
  // std::min keeps the range valid when argc is 0.
  return ParseMain(std::vector<std::string>(argv + std::min(argc, 1), argv + argc), rest);
}

std::optional<int> FlagSet::ParseMain(const std::vector<std::string>& args, std::vector<std::string>* rest) {
  Result r = Parse(args);
  switch (r.status) {
    case Result::Status::kHelp:
      std::fputs(Usage().c_str(), stderr);
      return 0;
    case Result::Status::kError:
      std::fprintf(stderr, "%s\n%s", r.error.c_str(), Usage().c_str());
      return 2;
    case Result::Status::kOk:
      break;
  }
  if (rest != nullptr) *rest = std::move(r.args);
  return std::nullopt;
}

}  // namespace varnel::cmd::toolflags
