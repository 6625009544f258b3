/*
 * Runs Expand over tables of templates and variables and compares both texts it returns, or the
 * Error it throws, with the expected ones. An expansion ends here in one of three ways: a pair of
 * texts, a parse error caused by the template alone, or a refusal because a value would change the
 * path around it. The rows share no state, so they can be added or reordered freely.
 */
#include "util/urlutil/internal/uritemplates/uritemplates.h"

#include <gtest/gtest.h>

namespace varnel::util::urlutil::internal::uritemplates {
namespace {

// A name left out of vars is undefined, which is not the same as an empty value: {?missing}
// expands to nothing, not even the "?", while {?a,b} with an empty b still writes "b=".
struct ExpandCase {
  const char* tmpl;
  Variables vars;
  // Values are percent-encoded byte by byte. With "+" or "#" the reserved characters stay, but a
  // "%" is still encoded: "%41" becomes "%2541" and is not taken for an existing escape.
  const char* escaped;
  // The same expansion with the value's own bytes, so operators, separators and prefix cuts must
  // agree with the escaped text.
  const char* unescaped;
};

TEST(Expand, Table) {
  // A prefix length of zero or less does not cut: {id:-2} on "abcdef" gives all six characters,
  // while {id:+2} gives "ab". An empty value keeps its "=" after "?" but loses it after ";".
  // Undefined names take their separator with them, so x{?a,missing,b} with only b set gives
  // "x?b=2". Literal text is copied unchanged into both results.
  const ExpandCase cases[] = {
      {"{id:3}", {{"id", "abcdef"}}, "abc", "abc"},
      {"{id:3}", {{"id", "ab"}}, "ab", "ab"},
      {"{id:0}", {{"id", "abcdef"}}, "abcdef", "abcdef"},
      {"{id:-2}", {{"id", "abcdef"}}, "abcdef", "abcdef"},
      {"{id:+2}", {{"id", "abcdef"}}, "ab", "ab"},
      {"{?a,b}", {{"a", "x"}, {"b", ""}}, "?a=x&b=", "?a=x&b="},
      {"{&a,b}", {{"a", "x"}, {"b", "y z"}}, "&a=x&b=y%20z", "&a=x&b=y z"},
      {"{;a}", {{"a", ""}}, ";a", ";a"},
      {"{;a,b}", {{"a", "1"}, {"b", "2"}}, ";a=1;b=2", ";a=1;b=2"},
      {"{/a,b}", {{"a", "x y"}}, "/x%20y", "/x y"},
      {"{.a,b}", {{"a", "x"}, {"b", "y"}}, ".x.y", ".x.y"},
      {"{#a}", {{"a", "x/y"}}, "#x/y", "#x/y"},
      {"{a,b}", {{"a", "x"}, {"b", "y"}}, "x,y", "x,y"},
      {"{a}", {{"a", "\xc3\xa9"}}, "%C3%A9", "\xc3\xa9"},
      {"{a}", {{"a", "a/b?c"}}, "a%2Fb%3Fc", "a/b?c"},
      {"{+p}", {{"p", "a/b?c"}}, "a/b?c", "a/b?c"},
      {"{+p}", {{"p", "50%"}}, "50%25", "50%"},
      {"{#p}", {{"p", "%41"}}, "#%2541", "#%41"},
      {"{+p}", {{"p", "[x]@!$&'()*+,;=:"}}, "[x]@!$&'()*+,;=:", "[x]@!$&'()*+,;=:"},
      {"{+p}", {{"p", "a b<>\"{}|\\^`"}}, "a%20b%3C%3E%22%7B%7D%7C%5C%5E%60", "a b<>\"{}|\\^`"},
      {"{a*}", {{"a", "x"}}, "x", "x"},
      {"{?missing}", {}, "", ""},
      {"x{?a,missing,b}", {{"b", "2"}}, "x?b=2", "x?b=2"},
      {"{%41}", {{"%41", "v"}}, "v", "v"},
      {"{a.b_c}", {{"a.b_c", "v"}}, "v", "v"},
      {"lit %20 é/{a}", {{"a", "v"}}, "lit %20 é/v", "lit %20 é/v"},
      {"no expressions", {}, "no expressions", "no expressions"},
      // A cut may split a character; each byte is encoded on its own.
      {"{a:1}", {{"a", "\xc3\xa9"}}, "%C3", "\xc3"},
  };
  for (const auto& c : cases) {
    auto got = Expand(c.tmpl, c.vars);
    EXPECT_EQ(got.escaped, c.escaped) << c.tmpl;
    EXPECT_EQ(got.unescaped, c.unescaped) << c.tmpl;
  }
}

TEST(Expand, ParseErrors) {
  struct Case {
    const char* tmpl;
    const char* text;
  };
  // A closing brace with no expression before it has its own message, while a second one after an
  // expression counts as a malformed template. Between terms the first faulty one decides:
  // {a,b:1:2,c d} reports the colons of its second term, not the bad name "c d".
  const Case cases[] = {
      {"{}", "malformed template"},
      {"a}b", "unexpected }"},
      {"{a", "malformed template"},
      {"{a}}", "malformed template"},
      {"x{a}{", "malformed template"},
      {"{+}", "not a valid name: "},
      {"{a,}", "not a valid name: "},
      {"{a:2*}", "both explode and prefix modifers on same term"},
      {"{a:x}", "parsing \"x\": invalid syntax"},
      {"{a:}", "parsing \"\": invalid syntax"},
      {"{a:99999999999999999999}", "parsing \"99999999999999999999\": value out of range"},
      {"{a b}", "not a valid name: a b"},
      {"{a:1:2}", "multiple colons in same term"},
      {"{%4}", "not a valid name: %4"},
      {"{%zz}", "not a valid name: %zz"},
      // With several faults in one term the last one is reported.
      {"{a b:x}", "not a valid name: a b"},
      {"{a b:3*}", "both explode and prefix modifers on same term"},
      {"{a,b:1:2,c d}", "multiple colons in same term"},
  };
  for (const auto& c : cases) {
    try {
      Expand(c.tmpl, {{"a", "v"}});
      // Reached only when Expand returns. Without it a template that is wrongly accepted would
      // pass unnoticed, because the check in the handler would not run.
      ADD_FAILURE() << c.tmpl << " expanded";
    } catch (const Error& e) {
      EXPECT_EQ(e.Text(), c.text) << c.tmpl;
    }
  }
}

// What counts is the finished segment, not the value alone: ".." is refused in forms/forms/{id}
// but accepted in a/x{id}, where the segment becomes "x..".
TEST(Expand, ValuesThatWouldLeaveTheirPathAreRefused) {
  struct Case {
    const char* tmpl;
    Variables vars;
    bool rejected;
  };
  // Some rows worked out: practices/{id}.json with ".." gives the ordinary name "...json";
  // a/.{id}/b with "." would give "a/../b" and is refused; {+practice}./x with "a/." would give
  // "a/../x" and is refused. A "?" or "#" ends a segment just as "/" does, so a/{id}?q is treated
  // like a/{id}.
  const Case cases[] = {
      // Plain expressions forming a whole segment.
      {"forms/forms/{id}", {{"id", ".."}}, true},
      {"forms/forms/{id}", {{"id", "."}}, true},
      {"forms/forms/{id}", {{"id", ""}}, true},
      {"forms/forms/{id}", {}, true},  // absent: "forms/forms/" would name the list
      {"{id}", {{"id", ".."}}, true},
      {"{id}/x", {{"id", ".."}}, true},
      {"a/{id}?q", {{"id", "."}}, true},
      {"a/{id}#f", {{"id", ".."}}, true},
      {"a/{id}/b", {{"id", "x"}}, false},
      {"a/{id}/b", {{"id", "..."}}, false},
      {"a/{id}/b", {{"id", "%2E%2E"}}, false},  // the "%" is encoded itself
      {"a/{id}/b", {{"id", "a/.."}}, false},    // "/" is encoded, so this stays one segment
      {"practices/{id}.json", {{"id", ""}}, false},
      {"practices/{id}.json", {{"id", ".."}}, false},
      {"a/x{id}", {{"id", ".."}}, false},
      {"a?q={id}", {{"id", ".."}}, false},
      {"a{?id}", {{"id", ".."}}, false},
      // The "/" operator: every value is a segment of its own.
      {"patients{/id}/notes", {{"id", ".."}}, true},
      {"patients{/id}/notes", {{"id", "."}}, true},
      {"patients{/id}/notes", {{"id", ""}}, true},
      {"patients{/id}/notes", {{"id", "7"}}, false},
      {"patients{/id}/notes", {}, false},  // absent: nothing is written
      {"{/a,id}", {{"a", "x"}, {"id", ".."}}, true},
      {"{/id,a}", {{"a", "x"}, {"id", ".."}}, true},
      {"a{/id}?q", {{"id", ""}}, true},
      {"a{/id}.json", {{"id", ".."}}, false},
      // Values that complete a dot segment with what stands beside them.
      {"x/{.id}", {{"id", ""}}, true},   // "x/."
      {"x/{.id}", {{"id", "."}}, true},  // "x/.."
      {"x{.id}", {{"id", "."}}, false},
      {"a/.{id}/b", {{"id", "."}}, true},
      {"a/{id}{b}/c", {{"id", "."}, {"b", "."}}, true},
      {"a/{;id}", {{"id", ".."}}, false},
      // Reserved expansion: no "." or ".." segment inside the value, or made
      // with it; empty segments and whatever follows "?" or "#" are allowed.
      {"{+practice}/patients.json", {{"practice", "../../admin"}}, true},
      {"{+practice}/patients.json", {{"practice", "practices/7/.."}}, true},
      {"{+practice}/patients.json", {{"practice", "a/./b"}}, true},
      {"{+practice}/patients.json", {{"practice", ".."}}, true},
      {"{+practice}/patients.json", {{"practice", "https://h.example/../admin"}}, true},
      {"{+practice}./x", {{"practice", "a/."}}, true},
      {"x/.{+practice}", {{"practice", "."}}, true},
      {"{+practice}/patients.json", {{"practice", "https://h.example/practices/7"}}, false},
      {"{+practice}/patients.json", {{"practice", "p/q"}}, false},
      {"{+practice}/patients.json", {{"practice", "a//b"}}, false},
      {"{+practice}/patients.json", {{"practice", ""}}, false},
      {"{+practice}/patients.json", {{"practice", "a..b/.x/x."}}, false},
      {"{+practice}", {{"practice", "a?next=../.."}}, false},
      {"a/{#f}", {{"f", "../.."}}, false},
  };
  for (const auto& c : cases) {
    std::string vars;
    // Many rows share a template, so the trace also lists the variables; otherwise a failure could
    // not be matched to its row.
    for (const auto& [name, value] : c.vars) vars += " " + name + "=\"" + value + "\"";
    SCOPED_TRACE(std::string(c.tmpl) + " with" + vars);
    try {
      Expand(c.tmpl, c.vars);
      EXPECT_FALSE(c.rejected) << "expanded";
    } catch (const Error& e) {
      EXPECT_TRUE(c.rejected) << e.Text();
      // The kind of error is checked as well, so a row cannot pass merely because its template
      // failed to parse.
      EXPECT_TRUE(errors::Is(e, ErrUnsafeSegment)) << e.Text();
    }
  }
  const struct {
    const char* tmpl;
    Variables vars;
    // The message quotes the expression with its operator, then the whole template, then just the
    // offending segment: for "p/../../admin" that is "..", not the value.
    const char* text;
  } texts[] = {
      {"forms/forms/{id}",
       {{"id", ".."}},
       "uritemplates: {id} of \"forms/forms/{id}\" would form the path segment \"..\""},
      {"patients{/id}/notes",
       {{"id", ""}},
       "uritemplates: {/id} of \"patients{/id}/notes\" would form the path segment \"\""},
      {"{+practice}/patients.json",
       {{"practice", "p/../../admin"}},
       "uritemplates: {+practice} of \"{+practice}/patients.json\" would form the path segment \"..\""},
  };
  for (const auto& t : texts) {
    try {
      Expand(t.tmpl, t.vars);
      ADD_FAILURE() << t.tmpl;
    } catch (const Error& e) {
      EXPECT_EQ(e.Text(), t.text);
    }
  }
}

// Only the absence of an exception is checked, so a malformed template is caught here but a wrong
// expansion is not.
TEST(Expand, EndpointTemplatesParse) {
  // Every template that the platform and iMedOne clients name.
  const char* templates[] = {
      "/api/calendar/v1/{+practice}/events/{id}/attendant_state",
      "api/calendar/v1/{+practice}/events/by_xref.json{?xref}",
      "api/forms/v1/forms/{id}",
      "api/forms/v1/forms{?params*}",
      "api/hl7/v1/{+practice}/patient_invitations",
      "api/hl7/v1/{id}/encounter_associations",
      "api/hl7/v1/{id}/patient_merge",
      "api/hl7/v1/{practice}/attendant_for_appointment{?id,xref}",
      "api/hl7/v1/{practice}/patients/updated_after.json{?lsn}",
      "api/hl7/v1/{practice}/request_rescheduling",
      "api/medical_record/v1/{practice}/audits/updated_after{?lsn}",
      "api/medical_record/v1/{practice}/audits/{id}",
      "api/third_party_integrations/v1/{practice}/ping",
      "api/third_party_integrations/v1/{practice}/registrations",
      "encryption_keys/{id}.json",
      "forms/forms/{id}",
      "practices/{id}.json",
      "{+practice}/calendar/audits.json{?id,after}",
      "{+practice}/calendar/audits/{id}.json",
      "{+practice}/calendar/event_types/{xref}/external_availabilities/replace.json",
      "{+practice}/calendar/events/bulk.json",
      "{+practice}/calendar/events/{id}.json",
      "{+practice}/calendar/resources.json",
      "{+practice}/key_pairs/{id}.json",
      "{+practice}/patients/bulk.json",
      "{+practice}/patients/by_identifier.json{?system,value}",
      "{+practice}/patients/by_xref/{xref}.json",
      "{+practice}/patients/{id}.json",
      "{+practice}/patients/{patient_id}/medical_record/entries.json",
      "{+practice}/patients/{patient_id}/medical_record/entries/{entry_id}/file_chunks.json",
      "{+practice}/patients/{patient_id}/medical_record/entries/{entry_id}/file_chunks/{id}.json",
      "PlanningService.svc/GetFreeSlots",
  };
  // The names used in the templates all have a non-empty value. A plain expression that fills a
  // whole segment is refused when its variable is absent, so without an id here forms/forms/{id}
  // would fail even though it parses. A new template with a new name needs an entry.
  Variables vars{{"practice", "p"}, {"id", "1"},    {"xref", "x"},  {"params", "q"},     {"lsn", "2"},
                 {"system", "s"},   {"value", "v"}, {"after", "3"}, {"patient_id", "4"}, {"entry_id", "5"}};
  for (const char* t : templates) {
    EXPECT_NO_THROW(Expand(t, vars)) << t;
  }
}

}  // namespace
}  // namespace varnel::util::urlutil::internal::uritemplates
