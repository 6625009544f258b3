#include "util/urlutil/internal/uritemplates/uritemplates.h"

#include <gtest/gtest.h>

namespace varnel::util::urlutil::internal::uritemplates {
namespace {

struct ExpandCase {
  const char* tmpl;
  Variables vars;
  const char* escaped;
  const char* unescaped;
};

TEST(Expand, Table) {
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
      ADD_FAILURE() << c.tmpl << " expanded";
    } catch (const Error& e) {
      EXPECT_EQ(e.Text(), c.text) << c.tmpl;
    }
  }
}

TEST(Expand, WholePathSegmentsRejectEmptyAndDotValues) {
  struct Case {
    const char* tmpl;
    const char* value;  // nullptr: variable absent
    bool rejected;
  };
  const Case cases[] = {
      {"forms/forms/{id}", "..", true},
      {"forms/forms/{id}", ".", true},
      {"forms/forms/{id}", "", true},
      {"forms/forms/{id}", nullptr, true},
      {"{id}", "..", true},
      {"{id}/x", "..", true},
      {"a/{id}?q", ".", true},
      {"a/{id}#f", "..", true},
      {"a/{id}/b", "x", false},
      {"a/{id}/b", "...", false},
      {"a/{id}/b", "%2E%2E", false},  // the "%" is encoded itself
      {"a/{id}/b", "a/..", false},    // "/" is encoded, so this stays one segment
      {"practices/{id}.json", "", false},
      {"practices/{id}.json", "..", false},
      {"a/x{id}", "..", false},
      {"a?q={id}", "..", false},
      {"a{?id}", "..", false},
      {"{+id}/x", "..", false},  // reserved expansion is checked by where it leads
  };
  for (const auto& c : cases) {
    Variables vars;
    if (c.value != nullptr) vars["id"] = c.value;
    try {
      Expand(c.tmpl, vars);
      EXPECT_FALSE(c.rejected) << c.tmpl << " with " << (c.value ? c.value : "(absent)");
    } catch (const Error& e) {
      EXPECT_TRUE(c.rejected) << c.tmpl << ": " << e.Text();
      EXPECT_TRUE(errors::Is(e, ErrUnsafeSegment)) << e.Text();
    }
  }
  try {
    Expand("forms/forms/{id}", {{"id", ".."}});
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.Text(), "uritemplates: {id} of \"forms/forms/{id}\" would form the path segment \"..\"");
  }
}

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
  Variables vars{{"practice", "p"}, {"id", "1"},        {"xref", "x"},   {"params", "q"},  {"lsn", "2"},
                 {"system", "s"},   {"value", "v"},     {"after", "3"},  {"patient_id", "4"}, {"entry_id", "5"}};
  for (const char* t : templates) {
    EXPECT_NO_THROW(Expand(t, vars)) << t;
  }
}

}  // namespace
}  // namespace varnel::util::urlutil::internal::uritemplates
