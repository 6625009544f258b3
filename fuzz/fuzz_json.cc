// The JSON helpers on any text: reading fails only with varnel::Error (never
// an exception of the JSON library, never a crash or a stack overflow on
// deep nesting); a value that reads is written and read back to the same
// value; a record that decodes is encoded and decoded back to the same
// record; member look-up finds an exact key before a case-folded one.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json/identifier.h"
#include "util/json/json.h"

namespace {

using namespace varnel;
using util::json::Json;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_json: %s\n", what);
  std::abort();
}

// A record with a member of each kind that the platform's records use.
struct Record {
  std::string text;
  bool flag = false;
  int64_t count = 0;
  uint8_t small = 0;
  double number = 0;
  std::optional<std::string> maybe;
  std::optional<int32_t> maybe_number;
  std::vector<std::string> list;
  std::map<std::string, int64_t> table;
  util::json::Identifier id;
  Json raw;
  std::vector<Record> children;

  bool operator==(const Record&) const = default;
};

void from_json(const Json& j, Record& r) {
  using util::json::ReadMember;
  if (!j.is_null() && !j.is_object()) throw Error("not an object");
  ReadMember(j, "text", r.text);
  ReadMember(j, "flag", r.flag);
  ReadMember(j, "count", r.count);
  ReadMember(j, "small", r.small);
  ReadMember(j, "number", r.number);
  ReadMember(j, "maybe", r.maybe);
  ReadMember(j, "maybe_number", r.maybe_number);
  ReadMember(j, "list", r.list);
  ReadMember(j, "table", r.table);
  ReadMember(j, "id", r.id);
  ReadMember(j, "raw", r.raw);
  ReadMember(j, "children", r.children);
}

void to_json(Json& j, const Record& r) {
  using util::json::Put;
  using util::json::PutOmitEmpty;
  j = Json::object();
  Put(j, "text", r.text);
  Put(j, "flag", r.flag);
  Put(j, "count", r.count);
  Put(j, "small", r.small);
  Put(j, "number", r.number);
  Put(j, "maybe", r.maybe);
  Put(j, "maybe_number", r.maybe_number);
  PutOmitEmpty(j, "list", r.list);
  PutOmitEmpty(j, "table", r.table);
  PutOmitEmpty(j, "id", r.id);
  Put(j, "raw", r.raw);
  PutOmitEmpty(j, "children", r.children);
}

// Runs f; an Error is an answer, anything else a fault.
template <class F>
bool Reads(F f) {
  try {
    f();
    return true;
  } catch (const Error&) {
    return false;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fuzz_json: %s\n", e.what());
    Fail("an exception other than varnel::Error");
  }
}

void CheckFind(const Json& value) {
  if (!value.is_object()) return;
  for (const auto& [key, member] : value.items()) {
    const Json* found = util::json::Find(value, key);
    if (found != &member) Fail("an exact key is not found first");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  Json value;
  if (Reads([&] { value = util::json::Parse(text); })) {
    const Json copy = value;  // copying recurses: deep values must have been refused
    std::string written = util::json::Dump(copy);
    Json again;
    if (!Reads([&] { again = util::json::Parse(written); })) Fail("written JSON does not read");
    if (again != value) Fail("written JSON reads to another value");
    if (util::json::Dump(again) != written) Fail("writing is not stable");
    CheckFind(value);
    if (value.is_object()) {
      for (const auto& [key, member] : value.items()) CheckFind(member);
    }
    util::json::Identifier id;
    (void)Reads([&] { util::json::Read(value, id); });
  }

  Record record;
  if (Reads([&] { util::json::Decode(text, record); })) {
    std::string encoded;
    if (!Reads([&] { encoded = util::json::Encode(record); })) Fail("a decoded record does not encode");
    Record back;
    if (!Reads([&] { util::json::Decode(encoded, back); })) Fail("an encoded record does not decode");
    if (!(back == record)) {
      // NaN cannot come from JSON, so the records compare exactly.
      Fail("an encoded record decodes to another record");
    }
  }
  return 0;
}
