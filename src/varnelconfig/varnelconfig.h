// Strict reading of a TOML configuration file into a schema record: every
// key of the file must be taken by a field of the schema, otherwise reading
// fails naming the last such key in file order.
//
// A schema record T is decoded by a function `Decode(Table&, T&)` found by
// argument-dependent lookup. Keys are matched exactly first and, failing
// that, without regard to ASCII case; when a table holds several spellings
// of one key the exact one wins (otherwise the first in the file), and the
// other spellings count as taken.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/errors.h"

namespace varnel::varnelconfig {

// The kind of the error for a file that holds no key and no table at all.
inline const Error ErrNoSettings{errors::kSentinel, "the file holds no settings"};

// The most parts a key may have, and the deepest nesting of tables and
// arrays around a key or value. The TOML library descends once per level,
// so a file of some ten thousand levels would overflow the stack; no
// configuration comes near this.
inline constexpr size_t kMaxKeyDepth = 64;

// Throws "line N: more than 64 key parts or nesting levels" for the first
// line of the text where a key has more parts, or keys and values are
// nested deeper, than kMaxKeyDepth. Looks only at structure: syntax errors
// are left to the parser.
void CheckDepth(std::string_view text);

class Document;

// A view of one table of the file while it is being decoded. Valid as long
// as the Document it came from.
class Table {
 public:
  // Each looks the key up, marks it as taken and converts its value
  // strictly: absent gives nullopt; a value of another type throws an
  // error naming the line and the full key.
  std::optional<std::string> String(std::string_view key);
  std::optional<int64_t> Integer(std::string_view key);
  std::optional<bool> Boolean(std::string_view key);
  std::optional<std::vector<std::string>> Strings(std::string_view key);
  std::optional<Table> SubTable(std::string_view key);
  // A table whose keys are names chosen by the file (accounts,
  // connections): every entry must be a table; entries in file order.
  std::optional<std::vector<std::pair<std::string, Table>>> NamedTables(std::string_view key);
  // An array of tables, in file order.
  std::optional<std::vector<Table>> ArrayOfTables(std::string_view key);

  // The dotted name of this table ("" for the top level).
  const std::string& Path() const { return path_; }
  // The dotted name of a key of this table.
  std::string KeyPath(std::string_view key) const;

 private:
  friend class Document;
  Table(Document* doc, const void* table, std::string path) : doc_(doc), table_(table), path_(std::move(path)) {}
  const void* Take(std::string_view key, std::string* found_key);

  Document* doc_;
  const void* table_;  // a toml::table
  std::string path_;
};

// A parsed file and the record of which of its keys were taken.
class Document {
 public:
  // Reads and parses the file; throws the read or syntax error (with the
  // line where the parser names one).
  explicit Document(const std::string& path);
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  Table Root();
  // Whether the file holds no key and no table.
  bool Empty() const;
  // The full dotted names of every key that no schema field took, in file
  // order.
  std::vector<std::string> UnknownKeys() const;

 private:
  friend class Table;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The full dotted name of a key path, each part written as a bare key when
// it is one and quoted otherwise.
std::string JoinKey(std::string_view parent, std::string_view key);

// The path as error texts quote it (cut when it is very long).
std::string QuotedPath(const std::string& path);

// "reading file %q: unknown option %q" for the last unknown key, or nothing.
std::optional<Error> UnknownOptionError(const std::string& path, const std::vector<std::string>& unknown);

// Decodes the file at the path into a new record. A read or syntax error,
// a file without settings (ErrNoSettings), keys nested too deeply, or a
// value of the wrong type, throws "reading configuration: %w"; a key
// that no field took throws "reading file %q: unknown option %q" naming the
// last such key of the file.
template <class T>
T ReadToml(const std::string& path) {
  T record{};
  std::vector<std::string> unknown;
  try {
    Document doc(path);
    if (doc.Empty()) throw errors::OfKind(ErrNoSettings, QuotedPath(path) + " holds no settings");
    Table root = doc.Root();
    Decode(root, record);
    unknown = doc.UnknownKeys();
  } catch (const Error& e) {
    throw errors::Wrap(e, "reading configuration");
  }
  if (auto err = UnknownOptionError(path, unknown)) throw *err;
  return record;
}

// The first argument that is not the zero value of its type, else the zero
// value.
template <class T, class... Rest>
T Coalesce(const T& first, const Rest&... rest) {
  if (first != T{}) return first;
  if constexpr (sizeof...(rest) > 0) {
    return Coalesce<T>(rest...);
  } else {
    return T{};
  }
}

}  // namespace varnel::varnelconfig
