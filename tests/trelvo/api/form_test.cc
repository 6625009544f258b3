/*
 * These tests cover how form data becomes a flat map of values and how forms travel as JSON.
 * Decrypting a form runs its data through the decrypter and then through the same XML reader that
 * the first tests call directly, so the reader's rules and its error text apply to both. XML
 * failures are checked along the whole error chain, because form content must not leak into
 * messages. The last tests cover deletion, list answers, the query address and the accounting
 * update.
 */
#include "trelvo/api/form.h"
#include "trelvo/api/form_internal.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/errors.h"
#include "trelvo/api/api_testing.h"
#include "util/json/json.h"

namespace varnel::trelvo::api {
// Helpers named per file: the test files of a module may share one unit.
namespace form_test {

using util::json::Decode;
using util::json::Encode;
using namespace apitest;  // NOLINT: the shared helpers of these tests

// Placed inside broken form data so that the tests can search an error and its causes for it.
const std::string kMarker = "SECRET-4711";

// The reader expects root, section, grid, value. A child of a section that has no child elements
// counts as a value itself, which is why an empty grid yields {"g", ""}. Section and grid names
// are dropped, so equal value names collide across the document and the last one wins: 1, 2, 3 for
// "a" ends as 3.
TEST(FormValuesTest, SectionsGridsAndValues) {
  struct Case {
    const char* name;
    std::string xml;
    FormValues want;
  } cases[] = {
      {"grid with children and grid without",
       "<form><s1><g1><a>1</a><b>2</b></g1><plain>text</plain></s1><s2><g2><c>3</c></g2></s2></form>",
       {{"a", "1"}, {"b", "2"}, {"plain", "text"}, {"c", "3"}}},
      {"a later value replaces an earlier one",
       "<f><s><g><a>1</a></g><a>2</a></s><s><g><a>3</a></g></s></f>",
       {{"a", "3"}}},
      {"local names, entities, CDATA and blanks kept",
       "<?xml version=\"1.0\"?><x:f xmlns:x=\"u\" xmlns:y=\"v\"><s><y:g>"
       "<y:v> a &amp; b </y:v><w><![CDATA[<raw>]]> and more</w></y:g><blank>  </blank></s></x:f>",
       {{"v", " a & b "}, {"w", "<raw> and more"}, {"blank", "  "}}},
      {"only the text directly inside a value", "<f><s><g><v>a<i>nested</i>b</v></g></s></f>", {{"v", "ab"}}},
      {"text and comments beside the elements are passed over",
       "<f>t<!-- c --><s>t<g>t<v>1</v>t</g></s></f>",
       {{"v", "1"}}},
      {"empty", "<f/>", {}},
      {"a section without grids", "<f><s/></f>", {}},
      {"an empty grid", "<f><s><g/></s></f>", {{"g", ""}}},
  };
  for (const auto& c : cases) {
    FormValues got;
    ASSERT_NO_THROW(got = ReadFormValues(c.xml)) << c.name;
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(FormValuesTest, XMLFailuresCarryNoText) {
  // Wrongly nested tags, bare text, an empty document, a mismatched end tag and an unclosed
  // attribute all have to give the same outer message.
  for (const std::string& xml : {"<f><s><g>" + kMarker + "</s></f>", kMarker, std::string(), "<f>" + kMarker + "</g>",
                                 "<f a=\"" + kMarker + "></f>"}) {
    auto err = testing::CatchError([&] { ReadFormValues(xml); });
    ASSERT_TRUE(err) << xml;
    EXPECT_EQ(err->Text(), "api/form: error decoding form data xml") << xml;
    // A cause must remain for diagnosis, but the chain check below requires that it does not quote
    // the form content.
    ASSERT_TRUE(err->Cause()) << xml;
    EXPECT_FALSE(ChainContains(*err, kMarker)) << err->Cause()->Text();
  }
}

TEST(FormTest, DecryptsTheDataThroughTheDecrypter) {
  StoreDecrypter decrypter;
  Form f;
  f.ID = "f1";
  f.LockVersion = 3;
  f.EncryptedData = PlainEncrypter().Encrypt(ferrox::AsBytes("<form><s><g><weight>70</weight></g></s></form>"));
  const DecryptedForm d = f.Decrypt(util::Context(), decrypter);
  EXPECT_EQ(d.DecryptedData, (FormValues{{"weight", "70"}}));
  // The result is also a Form, and that part must equal the input, encrypted data included.
  EXPECT_EQ(static_cast<const Form&>(d), f);
  // Decrypt hands the decrypter on as its own key loader, which this pointer comparison confirms.
  EXPECT_EQ(decrypter.loader_seen, &decrypter);

  // Decryption succeeds and only the XML is cut off, so the error comes from the reader, not from
  // the decrypter.
  f.EncryptedData = PlainEncrypter().Encrypt(ferrox::AsBytes("<form>" + kMarker));
  auto err = testing::CatchError([&] { f.Decrypt(util::Context(), decrypter); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "api/form: error decoding form data xml");
  EXPECT_FALSE(ChainContains(*err, kMarker));
}

TEST(FormTest, JSONAndDeletion) {
  Form f;
  // Lock version and patient id are written even when zero or empty; the other fields are left
  // out.
  EXPECT_EQ(Encode(f), R"({"lock_version":0,"patient_id":""})");
  Decode(R"({"id": 5, "data": "AES2:k1:x", "created_at": "2024-03-05T14:00:00+01:00", "cancelled_at": null,)"
         R"( "state": "s", "accounting_state": "a", "accounting_state_display_name": "A", "title": "T",)"
         R"( "form_type_versioned_id": "v", "form_type_name": "n", "lock_version": 4, "patient_id": 9})",
         f);
  EXPECT_EQ(Encode(f),
            R"({"id":"5","data":"AES2:k1:x","created_at":"2024-03-05T14:00:00+01:00","state":"s",)"
            R"("accounting_state":"a","accounting_state_display_name":"A","title":"T","form_type_versioned_id":"v",)"
            R"("form_type_name":"n","lock_version":4,"patient_id":"9"})");
  EXPECT_FALSE(f.IsDeleted());
  // A cancellation time that is present but zero does not count as deleted; IsDeleted needs a real
  // time.
  f.CancelledAt = util::Time();
  EXPECT_FALSE(f.IsDeleted());
  f.CancelledAt = At("2024-03-05T14:00:00Z");
  EXPECT_TRUE(f.IsDeleted());
}

TEST(FormTest, AnswersAndQueries) {
  FormsResponse r;
  Decode(R"({"data": [{"id": 7, "type": "form", "attributes": {"id": 1, "title": "T", "lock_version": 2}},)"
         R"( {"id": "8", "attributes": {}}], "meta": {"per_page": 25, "total": 2, "current_page": 1}})",
         r);
  ASSERT_EQ(r.Forms().size(), 2u);
  // The id comes from the outer entry, 7, and not from the 1 inside its attributes; the second
  // entry has only the outer one.
  EXPECT_EQ(r.First().ID.String(), "7");
  EXPECT_EQ(r.First().Title, "T");
  EXPECT_EQ(r.Forms()[1].ID.String(), "8");
  EXPECT_EQ(r.meta.total, 2);
  FormsResponse empty;
  Decode(R"({"data": []})", empty);
  // First throws on an empty list instead of returning a default form, so callers have to handle
  // ErrFormNotFound.
  auto err = testing::CatchError([&] { empty.First(); });
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(*err, ErrFormNotFound));
  EXPECT_EQ(err->Text(), "form not found");

  // An empty field list asks for the full default set, and without filters no filter parameter is
  // added.
  EXPECT_EQ(FormsURI({}, {}),
            "api/forms/v1/forms?fields%5Bform%5D=id%2Cdata%2Ccreated_at%2Cupdated_at%2Ccancelled_at%2Cstate%2C"
            "accounting_state%2Caccounting_state_display_name%2Ctitle%2Cform_type_versioned_id%2Cform_type_name%2C"
            "lock_version%2Cpatient_id");
  // Filters are written sorted by name, not in the order given. Values are query-encoded: a blank
  // becomes +, and & and = are escaped so that they cannot split the parameter.
  EXPECT_EQ(FormsURI({{"state", "open form"}, {"accounting_state", "a&b=ü"}}, {"id", "title"}),
            "api/forms/v1/forms?fields%5Bform%5D=id%2Ctitle&filter%5Baccounting_state%5D=a%26b%3D%C3%BC"
            "&filter%5Bstate%5D=open+form");

  EXPECT_EQ(Encode(FormAccountingStatusUpdate{"billed", "done", 4}),
            R"({"root":{"accounting_state":"billed","description":"done","lock_version":4}})");
}

}  // namespace form_test
}  // namespace varnel::trelvo::api
