/*
 * Keeps a map of scope, key and value in memory and mirrors it to a JSON file. NewJSONFileState
 * reads and decodes the file, removes left-over temporary files, builds the store and saves it at
 * once. From then on getValue answers from the map alone, while setValue and deleteValue change
 * the map and rewrite the whole file under the same mutex. Versions 1 and 2 decode into the same
 * map, and version 2 is the form written. Encoding is done by hand, so the layout and the escaping
 * are set here, while decoding goes through the JSON library.
 */
#include "util/persistence/json_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/errors.h"
#include "util/json/json.h"
#include "util/logging/slog.h"
#include "util/persistence/atomic_file.h"
#include "util/quote.h"

namespace varnel::util::persistence {

namespace {

using Json = nlohmann::ordered_json;

// JSON text escaping that is also safe inside HTML: <, > and & become
// \u003c, \u003e and \u0026 (and so do the two line separators), and every
// byte of invalid UTF-8 becomes \ufffd.
void AppendString(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s.front());
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          out += fmt::format("\\u{:04x}", c);
          break;
        default:
          if (c < 0x20) {
            out += fmt::format("\\u{:04x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      s.remove_prefix(1);
      continue;
    }
    auto [rune, size] = DecodeRune(s);
    // Size 1 marks an invalid byte. A U+FFFD that really stands in the text takes three bytes and
    // is copied unchanged below.
    if (rune == 0xFFFD && size == 1) {
      out += "\\ufffd";
    } else if (rune == 0x2028 || rune == 0x2029) {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(rune));
    } else {
      out.append(s.substr(0, size));
    }
    s.remove_prefix(size);
  }
  out += '"';
}

// The parser's message without the excerpt of the input that it quotes:
// the file holds access tokens, and this text ends up in logs and error
// reports.
std::string ParseErrorText(const nlohmann::json::exception& e) {
  std::string text = e.what();
  // Cuts a leading tag such as "[json.exception.parse_error.101] "; start is at the "]", so two
  // more characters go with it. A text without the tag stays whole.
  if (auto start = text.find("] "); text.rfind("[json.exception.", 0) == 0 && start != std::string::npos) {
    text.erase(0, start + 2);
  }
  if (auto excerpt = text.find("; last read:"); excerpt != std::string::npos) text.erase(excerpt);
  return text;
}

// A value that must be a text; null counts as the empty text.
std::string TextValue(const Json& value, const std::string& what) {
  if (value.is_null()) return "";
  if (!value.is_string()) throw errors::Errorf("{} is a JSON {}, not a text", what, value.type_name());
  return value.get<std::string>();
}

// The "data" member as an object; absent and null count as empty.
const Json* DataObject(const Json& top) {
  const Json* data = json::Find(top, "data");
  if (data == nullptr || data->is_null()) return nullptr;
  if (!data->is_object()) throw errors::Errorf("\"data\" is a JSON {}, not an object", data->type_name());
  return data;
}

// Version 1 holds one text per scope, which is stored under the key "audit": {"a": "x"} becomes
// scope a with audit = x. A null gives the key an empty text and does not drop it.
StateData DecodeV1(const Json& top) {
  StateData out;
  const Json* data = DataObject(top);
  if (data == nullptr) return out;
  for (const auto& [scope, value] : data->items()) {
    out[scope]["audit"] = TextValue(value, fmt::format("scope {}", Quote(scope)));
  }
  return out;
}

StateData DecodeV2(const Json& top) {
  StateData out;
  const Json* data = DataObject(top);
  if (data == nullptr) return out;
  for (const auto& [scope, entries] : data->items()) {
    // Creates the scope before its entries are looked at, so a null or empty scope is kept and
    // written back as {}.
    auto& keys = out[scope];
    if (entries.is_null()) continue;
    if (!entries.is_object()) {
      throw errors::Errorf("scope {} is a JSON {}, not an object", Quote(scope), entries.type_name());
    }
    for (const auto& [key, value] : entries.items()) {
      keys[key] = TextValue(value, fmt::format("key {} of scope {}", Quote(key), Quote(scope)));
    }
  }
  return out;
}

// The file's content, or nothing when there is no file. Any other failure
// to read is an error: an unreadable file must not be replaced by an empty
// store.
std::optional<std::string> ReadStateFile(const std::string& path) {
  auto fail = [&](const char* op, int err) {
    return errors::Errorf("persistence: unable to read state file {}: {} {}: {}", path, op, path,
                          errors::ErrnoText(err));
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw fail("open", errno);
  }
  struct stat st {};
  // Group or other read permission only causes a warning; the file is loaded all the same. fstat
  // looks at the descriptor, so the mode is that of the file being read even if path is replaced
  // meanwhile.
  if (::fstat(fd, &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    logging::LogWarn("state file can be read by group or others; it holds access tokens",
                     {{"path", path}, {"mode", fmt::format("{:04o}", st.st_mode & 07777)}});
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may change errno.
      int err = errno;
      ::close(fd);
      throw fail("read", err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

// Indents by two spaces per level and ends without a newline. The line breaks inside braces are
// added only when there are entries, so an empty map gives "data": {} and an empty scope gives {}.
std::string EncodeStateData(const StateData& data) {
  std::string out = "{\n  \"version\": \"2\",\n  \"data\": {";
  bool first_scope = true;
  for (const auto& [scope, keys] : data) {
    out += first_scope ? "\n    " : ",\n    ";
    first_scope = false;
    AppendString(out, scope);
    out += ": {";
    bool first_key = true;
    for (const auto& [key, value] : keys) {
      out += first_key ? "\n      " : ",\n      ";
      first_key = false;
      AppendString(out, key);
      out += ": ";
      AppendString(out, value);
    }
    if (!first_key) out += "\n    ";
    out += '}';
  }
  if (!first_scope) out += "\n  ";
  out += "}\n}";
  return out;
}

StateData DecodeStateFile(std::string_view text, const std::string& path) {
  Json top;
  try {
    top = Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw errors::Errorf("persistence: unable to parse JSON in {}: {}", path, ParseErrorText(e));
  }
  // A file that holds just null is taken as an empty object and then refused below for having no
  // version.
  if (top.is_null()) top = Json::object();
  if (!top.is_object()) {
    throw errors::Errorf("persistence: unable to parse JSON in {}: the file holds a JSON {}, not an object", path,
                         top.type_name());
  }
  std::string version;
  try {
    if (const Json* v = json::Find(top, "version")) version = TextValue(*v, "\"version\"");
  } catch (const Error& e) {
    throw errors::WithCause(fmt::format("persistence: unable to parse JSON in {}: {}", path, e.Text()), e);
  }
  // A missing, null or empty version ends up here. A number does not: "version": 2 already failed
  // in TextValue, since the version must be a text.
  if (version.empty()) throw errors::Errorf("persistence: no version found in {}", path);
  // Runs one version's decoder and adds the version and the path to its errors, which the decoders
  // themselves do not know.
  auto decode = [&](StateData (*body)(const Json&)) {
    try {
      return body(top);
    } catch (const Error& e) {
      throw errors::WithCause(
          fmt::format("persistence: error reading sync state v{} from {}: {}", version, path, e.Text()), e);
    }
  };
  if (version == "1") return decode(DecodeV1);
  if (version == "2") return decode(DecodeV2);
  throw errors::Errorf("persistence: unsupported version \"{}\" in {}", version, path);
}

// Passes on a failed write as an error that names the path and keeps the original as its cause.
// With an empty path it returns without touching the disk.
void jsonFile::SaveLocked() {
  std::string bytes = EncodeStateData(data_);
  if (path_.empty()) return;
  try {
    WriteFileAtomically(path_, bytes);
  } catch (const Error& e) {
    throw errors::WithCause(fmt::format("persistence: unable to write state file at '{}': {}", path_, e.Text()), e);
  }
}

std::optional<std::string> jsonFile::getValue(std::string_view scope, std::string_view key) {
  // The lock covers the lookup and the copy into the result, so the caller's text is unaffected by
  // later changes to the map.
  std::lock_guard guard(mu_);
  auto s = data_.find(scope);
  if (s == data_.end()) return std::nullopt;
  auto k = s->second.find(key);
  if (k == s->second.end()) return std::nullopt;
  return k->second;
}

void jsonFile::setValue(std::string_view scope, std::string_view key, std::string_view value) {
  std::lock_guard guard(mu_);
  auto& keys = data_[std::string(scope)];
  keys.insert_or_assign(std::string(key), std::string(value));
  // The map already holds the new value at this point. When the write throws, getValue still
  // returns that value, and the next save that succeeds writes it.
  SaveLocked();
}

void jsonFile::deleteValue(std::string_view scope, std::string_view key) {
  std::lock_guard guard(mu_);
  if (auto s = data_.find(scope); s != data_.end()) {
    // Only the key goes; a scope that loses its last key stays as an empty object.
    if (auto k = s->second.find(key); k != s->second.end()) s->second.erase(k);
  }
  // Saves even when there was nothing to delete, so a write error can be thrown in that case too.
  SaveLocked();
}

// shared_from_this needs a store that a shared_ptr already owns, as the one made in
// NewJSONFileState is.
ScopedState dataPersister::ScopedBy(std::string scope) { return ScopedState(std::move(scope), shared_from_this()); }

State NewJSONFileState(const std::string& path) {
  StateData data;
  if (!path.empty()) {
    auto text = ReadStateFile(path);
    // An empty file is treated like a missing one and gives an empty store. A decoding error
    // leaves the function here, before anything is removed or written, so the file stays as it
    // was.
    if (text && !text->empty()) data = DecodeStateFile(*text, path);
    // Each left-over of an interrupted write is a full copy of the file,
    // access tokens included; none can be in use before the store exists.
    try {
      for (const auto& removed : RemoveStaleTemporaryFiles(path)) {
        logging::LogInfo("removed temporary state file of an interrupted write", {{"path", removed}});
      }
    } catch (const Error& e) {
      // A failed clean-up is only logged, since the store can work without it.
      logging::LogWarn("cannot remove temporary state files of interrupted writes",
                       {{"path", path}, {"error", e.Text()}});
    }
  }
  // Nobody else has the store until it is returned, so the save below runs without the mutex.
  auto store = std::make_shared<jsonFile>(path, std::move(data));
  // Rewriting at once creates a missing file, upgrades an old one, and
  // shows at start-up whether the file can be written at all.
  store->SaveLocked();
  return State(store);
}

}  // namespace varnel::util::persistence
