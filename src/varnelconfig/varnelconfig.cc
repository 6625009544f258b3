/*
 * Parses a TOML file into a tree and hands out views of its tables whose typed getters mark what
 * they read, so that leftover keys can be listed afterwards. The getters share one path: Take
 * finds the node of a key and records it in the document's taken set, then the getter checks the
 * node's type and throws when it differs. UnknownKeys compares the tree with these marks, so it
 * means something only once decoding has asked for its keys. Views and marks are raw pointers into
 * the Document's tree, which must outlive the views and stay unchanged after parsing.
 */
#include "varnelconfig/varnelconfig.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "util/ascii.h"
#include "util/file.h"
#include "util/quote.h"

namespace varnel::varnelconfig {

namespace {

const toml::table* AsTable(const void* p) { return static_cast<const toml::table*>(p); }

// The article belongs to the phrase because WrongType puts it straight after "not", as in "port
// must be an integer, not a text".
std::string TypeName(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::string:
      return "a text";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a floating-point number";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::date:
      return "a date";
    case toml::node_type::time:
      return "a time";
    case toml::node_type::date_time:
      return "a date-time";
    default:
      return "nothing";
  }
}

bool IsBareKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A strict order, as the sorts below require: two equal positions compare false both ways.
bool Before(const toml::source_position& a, const toml::source_position& b) {
  return a.line != b.line ? a.line < b.line : a.column < b.column;
}

// Where a key stands in the file; a key without a position of its own (an
// implicit table) stands where its value does.
toml::source_position KeyPosition(const toml::key& key, const toml::node& value) {
  if (key.source().begin.line != 0) return key.source().begin;
  return value.source().begin;
}

// Removes every quoted input fragment that follows the marker, keeping the
// first `keep` characters of the marker.
std::string StripQuoted(std::string text, std::string_view marker, size_t keep) {
  // Each pass searches from the start again. The loop moves on because `keep` is smaller than the
  // marker, so what is left of a match no longer matches by itself.
  for (size_t at; (at = text.find(marker)) != std::string::npos;) {
    size_t close = text.find('\'', at + marker.size());
    if (close == std::string::npos) break;
    text.erase(at + keep, close + 1 - (at + keep));
  }
  return text;
}

// The parser's description without the input characters it quotes ("saw
// 'x'", "escape sequence '\\q'"): the line may hold a password.
std::string WithoutInput(std::string_view description) {
  // "bad value, saw 'x'" becomes "bad value". In the second call 9 is the length of " sequence"
  // with its leading blank, so "escape sequence '\q'" becomes "escape sequence".
  std::string text = StripQuoted(std::string(description), ", saw '", 0);
  return StripQuoted(std::move(text), " sequence '", 9);
}

}  // namespace

struct Document::Impl {
  toml::table root;
  // Nodes are known by address, not by name, so equal key names in different tables are kept apart
  // and taking a key twice does no harm.
  std::unordered_set<const toml::node*> taken;
  // Other spellings of a key whose exact (or first) spelling was taken:
  // neither used nor reported.
  std::unordered_set<const toml::node*> shadowed;
};

std::string JoinKey(std::string_view parent, std::string_view key) {
  // The key "a.b" below accounts is quoted, so its dot can't be read as one more level of nesting.
  std::string part = IsBareKey(key) ? std::string(key) : util::Quote(key);
  if (parent.empty()) return part;
  return std::string(parent) + "." + part;
}

Document::Document(const std::string& path) : impl_(std::make_unique<Impl>()) {
  std::string text = util::ReadFile(path);
  // Must come before toml::parse: the parser's own recursion is what the depth limit guards.
  CheckDepth(text);
  try {
    impl_->root = toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    if (where.line != 0) {
      throw errors::Errorf("line {}, column {}: {}", where.line, where.column, WithoutInput(e.description()));
    }
    throw Error(WithoutInput(e.description()));
  }
}

Document::~Document() = default;

// With the empty path JoinKey returns top-level keys without a leading dot.
Table Document::Root() { return Table(this, &impl_->root, ""); }

bool Document::Empty() const { return impl_->root.empty(); }

std::string QuotedPath(const std::string& path) { return util::QuoteShort(path); }

// Goes down from the root, but below a key only when that key was taken. An untaken key is handed
// to add_all, which reports everything under it without looking at the marks: if no field asked
// for [log], both log and log.level are listed.
std::vector<std::string> Document::UnknownKeys() const {
  struct Found {
    toml::source_position at;
    std::string name;
  };
  std::vector<Found> found;
  const Impl& impl = *impl_;

  // Every key below an untaken node is unknown too.
  auto add_all = [&](auto& self, const toml::node& node, const std::string& path) -> void {
    if (const auto* t = node.as_table()) {
      for (const auto& [k, v] : *t) {
        std::string name = JoinKey(path, k.str());
        found.push_back({KeyPosition(k, v), name});
        self(self, v, name);
      }
    } else if (const auto* a = node.as_array()) {
      // Elements add no index to the path, so a key x in two tables of the array a is listed twice
      // as a.x.
      for (const auto& element : *a) self(self, element, path);
    }
  };
  auto walk = [&](auto& self, const toml::node& node, const std::string& path) -> void {
    if (const auto* t = node.as_table()) {
      for (const auto& [k, v] : *t) {
        // Tested before the taken set, so another spelling is passed over together with everything
        // below it.
        if (impl.shadowed.count(&v) != 0) continue;
        std::string name = JoinKey(path, k.str());
        if (impl.taken.count(&v) == 0) {
          found.push_back({KeyPosition(k, v), name});
          add_all(add_all, v, name);
        } else {
          self(self, v, name);
        }
      }
    } else if (const auto* a = node.as_array()) {
      for (const auto& element : *a) {
        // Both array getters refuse nested arrays, so only tables can hold keys here. The element
        // itself has no key and isn't looked up in the marks.
        if (element.is_table()) self(self, element, path);
      }
    }
  };
  walk(walk, impl.root, "");
  // A toml::table iterates in the order of its keys, not of the file; the positions restore the
  // file order that UnknownOptionError relies on when it names the last entry.
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return Before(a.at, b.at); });
  std::vector<std::string> names;
  names.reserve(found.size());
  for (auto& f : found) names.push_back(std::move(f.name));
  return names;
}

std::optional<Error> UnknownOptionError(const std::string& path, const std::vector<std::string>& unknown) {
  if (unknown.empty()) return std::nullopt;
  // Each key replaces the previous error: the last of the file is named.
  return errors::Errorf("reading file {}: unknown option {}", util::QuoteShort(path), util::QuoteShort(unknown.back()));
}

std::string Table::KeyPath(std::string_view key) const { return JoinKey(path_, key); }

// Finds the node for a key and marks it as taken; returns null and leaves found_key alone when no
// spelling is there. The exact spelling is looked up first, then a scan of the whole table settles
// the other spellings. found_key gets the file's spelling, so that errors show the key as the user
// wrote it.
const void* Table::Take(std::string_view key, std::string* found_key) {
  const toml::table& table = *AsTable(table_);
  auto& impl = *doc_->impl_;
  const toml::node* chosen = nullptr;
  toml::source_position chosen_at{};
  if (auto it = table.find(key); it != table.end()) {
    chosen = &it->second;
    *found_key = std::string(it->first.str());
  }
  bool exact = chosen != nullptr;
  for (const auto& [k, v] : table) {
    if (&v == chosen || !util::EqualFold(k.str(), key)) continue;
    if (!exact && (chosen == nullptr || Before(KeyPosition(k, v), chosen_at))) {
      if (chosen != nullptr) impl.shadowed.insert(chosen);
      chosen = &v;
      chosen_at = KeyPosition(k, v);
      *found_key = std::string(k.str());
    } else {
      impl.shadowed.insert(&v);
    }
  }
  if (chosen != nullptr) {
    // An earlier lookup under another spelling may have shadowed this node. Left in that set, it
    // would hide the unknown keys below it from UnknownKeys.
    impl.shadowed.erase(chosen);
    impl.taken.insert(chosen);
  }
  return chosen;
}

namespace {

// Being noreturn, it lets the getters end on this call without a return value. The line is that of
// the value, which for an array element can differ from the line of the key.
[[noreturn]] void WrongType(const std::string& name, const toml::node& node, std::string_view want) {
  throw errors::Errorf("line {}: {} must be {}, not {}", node.source().begin.line, name, want, TypeName(node));
}

}  // namespace

std::optional<std::string> Table::String(std::string_view key) {
  std::string name;
  const auto* node = static_cast<const toml::node*>(Take(key, &name));
  if (node == nullptr) return std::nullopt;
  if (const auto* v = node->as_string()) return v->get();
  WrongType(KeyPath(name), *node, "a text");
}

// Nothing is converted: 8080.0 and "8080" are both refused, since as_integer matches integer nodes
// only.
std::optional<int64_t> Table::Integer(std::string_view key) {
  std::string name;
  const auto* node = static_cast<const toml::node*>(Take(key, &name));
  if (node == nullptr) return std::nullopt;
  if (const auto* v = node->as_integer()) return v->get();
  WrongType(KeyPath(name), *node, "an integer");
}

std::optional<bool> Table::Boolean(std::string_view key) {
  std::string name;
  const auto* node = static_cast<const toml::node*>(Take(key, &name));
  if (node == nullptr) return std::nullopt;
  if (const auto* v = node->as_boolean()) return v->get();
  WrongType(KeyPath(name), *node, "a boolean");
}

// An empty array gives an empty list, which callers can tell from the nullopt of an absent key.
// One element of another type fails the whole list.
std::optional<std::vector<std::string>> Table::Strings(std::string_view key) {
  std::string name;
  const auto* node = static_cast<const toml::node*>(Take(key, &name));
  if (node == nullptr) return std::nullopt;
  const auto* array = node->as_array();
  if (array == nullptr) WrongType(KeyPath(name), *node, "a list of texts");
  std::vector<std::string> out;
  out.reserve(array->size());
  for (const auto& element : *array) {
    const auto* s = element.as_string();
    if (s == nullptr) WrongType(KeyPath(name) + " (each element)", element, "a text");
    out.push_back(s->get());
  }
  return out;
}

std::optional<Table> Table::SubTable(std::string_view key) {
  std::string name;
  const auto* node = static_cast<const toml::node*>(Take(key, &name));
  if (node == nullptr) return std::nullopt;
  const auto* t = node->as_table();
  if (t == nullptr) WrongType(KeyPath(name), *node, "a table");
  return Table(doc_, t, KeyPath(name));
}

// SubTable takes the outer key. The names inside are kept exactly as written, so A and a are two
// entries.
std::optional<std::vector<std::pair<std::string, Table>>> Table::NamedTables(std::string_view key) {
  std::optional<Table> outer = SubTable(key);
  if (!outer) return std::nullopt;
  const toml::table& table = *AsTable(outer->table_);
  struct Entry {
    toml::source_position at;
    std::string name;
    const toml::table* table;
  };
  std::vector<Entry> entries;
  for (const auto& [k, v] : table) {
    const auto* t = v.as_table();
    if (t == nullptr) WrongType(outer->KeyPath(k.str()), v, "a table");
    // The names come from the file and no getter asks for them, so they are marked here; otherwise
    // UnknownKeys would report each one with all its contents. Keys inside an entry must still be
    // taken through its view.
    doc_->impl_->taken.insert(&v);
    entries.push_back({KeyPosition(k, v), std::string(k.str()), t});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return Before(a.at, b.at); });
  std::vector<std::pair<std::string, Table>> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.emplace_back(e.name, Table(doc_, e.table, outer->KeyPath(e.name)));
  return out;
}

// The elements need no marks of their own, because UnknownKeys walks into the tables of a taken
// array. They share one path without an index, so the line in an error tells them apart.
std::optional<std::vector<Table>> Table::ArrayOfTables(std::string_view key) {
  std::string name;
  const auto* node = static_cast<const toml::node*>(Take(key, &name));
  if (node == nullptr) return std::nullopt;
  const auto* array = node->as_array();
  if (array == nullptr) WrongType(KeyPath(name), *node, "an array of tables");
  std::vector<Table> out;
  out.reserve(array->size());
  for (const auto& element : *array) {
    const auto* t = element.as_table();
    if (t == nullptr) WrongType(KeyPath(name) + " (each element)", element, "a table");
    // The constructor is private to Table and Document, so the view is built here and moved in;
    // emplace_back could not call it.
    out.push_back(Table(doc_, t, KeyPath(name)));
  }
  return out;
}

}  // namespace varnel::varnelconfig
