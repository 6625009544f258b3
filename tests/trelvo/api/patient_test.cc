/*
 * Pins down how a patient record is read, merged, encrypted and sent, mostly as tables of input
 * and expected text. The attributes are a JSON object kept encrypted in the record. Decrypt turns
 * it into typed fields plus a map of further keys, and Encrypt writes both back. The helpers
 * mirror the two ends of that path: one encrypts raw JSON into a record, the other parses raw JSON
 * directly. Later tests build on the earlier ones, since the crypto tests reuse the attribute text
 * whose reading and writing is settled first. The leak test also swaps the process-wide sink for
 * standard error while it runs.
 */
#include "trelvo/api/patient.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ferrox/ferrox.h"
#include "testing/errors.h"
#include "trelvo/api/api_testing.h"
#include "util/json/json.h"
#include "util/logging/slog.h"

namespace varnel::trelvo::api {

// Readable failures: the attributes as they are written.
void PrintTo(const PatientData& d, std::ostream* os) { *os << MarshalDecryptedData(d, {}); }

namespace {

using util::json::Decode;
using util::json::Encode;
using namespace apitest;  // NOLINT: the shared helpers of these tests

// The text is encrypted as it stands, without being parsed, so a test can put malformed JSON
// behind a well-formed ciphertext and make Decrypt fail at the parsing step rather than earlier.
Patient WithData(const std::string& plain) {
  Patient p;
  p.ID = "p1";
  p.EncryptedData = PlainEncrypter().Encrypt(ferrox::AsBytes(plain));
  return p;
}

// Parses into fresh objects, so nothing carries over between calls. If parsing throws, the
// exception leaves before the assignment to *other, and the caller's map stays as it was.
PatientData Read(const std::string& plain, OtherDecryptedFields* other = nullptr) {
  PatientData data;
  OtherDecryptedFields rest;
  UnmarshalDecryptedDataToPatientData(plain, data, rest);
  if (other != nullptr) *other = rest;
  return data;
}

// Attributes with a further key holding an object, and two numbers that a
// JSON library would rewrite.
const std::string kOtherKeysAndNumbers =
    R"({"last_name": "Doe", "zip": 12345, "gender": "F", "phone": "+49 (0)30 123ä",)"
    R"( "insurance_company": 123456789, "extra": {"b": 1, "a": [1e2, 123456789012345678901234]},)"
    R"( "n": 1e2, "big": 123456789012345678901234})";
// What the text above becomes after one read and write: zip gains quotes, "F" becomes "female",
// the "ä" is dropped from the phone number and spaces between tokens go. The numbers 1e2 and
// 123456789012345678901234 keep their spelling, and inside "extra" the key "b" still precedes "a",
// because sorting applies to the top level alone.
const std::string kOtherKeysAndNumbersWritten =
    R"({"big":123456789012345678901234,"extra":{"b":1,"a":[1e2,123456789012345678901234]},"gender":"female",)"
    R"("insurance_company":123456789,"last_name":"Doe","n":1e2,"phone":"+49 (0)30 123","zip":"12345"})";

// ---- Reading and writing the attributes ----

TEST(PatientDataTest, OtherKeysAndNumbersReadAndWrittenBackInByteOrder) {
  OtherDecryptedFields other;
  PatientData d = Read(kOtherKeysAndNumbers, &other);
  EXPECT_EQ(d.LastName, "Doe");
  EXPECT_EQ(d.Zip, "12345");
  EXPECT_EQ(d.Gender, kGenderFemale);
  EXPECT_EQ(d.Phone.String(), "+49 (0)30 123");
  EXPECT_EQ(d.InsuranceCompany.String(), "123456789");
  // The map holds raw JSON text, not decoded values. That is why 1e2 is not turned into 100 and
  // the 24-digit number loses no digits.
  EXPECT_EQ(other, (OtherDecryptedFields{{"big", "123456789012345678901234"},
                                         {"extra", R"({"b":1,"a":[1e2,123456789012345678901234]})"},
                                         {"n", "1e2"}}));
  // With other keys present the known attributes are sorted in among them, so "big" comes before
  // "gender" and "n" falls between "last_name" and "phone".
  EXPECT_EQ(MarshalDecryptedData(d, other), kOtherKeysAndNumbersWritten);
}

TEST(PatientDataTest, WithoutOtherKeysWrittenInModelOrder) {
  OtherDecryptedFields other;
  PatientData d = Read(R"({"last_name": "Doe", "zip": 12345, "gender": "F", "phone": "+49 (0)30 123ä",
                           "insurance_company": 123456789})",
                       &other);
  EXPECT_TRUE(other.empty());
  // Without other keys there is no sorting: last_name leads and insurance_company precedes phone,
  // which byte order would not give for last_name.
  EXPECT_EQ(
      MarshalDecryptedData(d, other),
      R"({"last_name":"Doe","zip":"12345","gender":"female","insurance_company":123456789,"phone":"+49 (0)30 123"})");

  // All 17 in model order; empty ones left out.
  PatientData all{"L",
                  "F",
                  "T",
                  "1980-05-01",
                  "S",
                  "C",
                  "Z",
                  kGenderDiverse,
                  "Co",
                  "IN",
                  "AOK",
                  filteredstring::NewSimpleAscii("P"),
                  filteredstring::NewSimpleAscii("M"),
                  "Fx",
                  "E",
                  "H",
                  "Cy"};
  // The values are given by position, so they follow the declaration order of the struct. Nearly
  // every field gets its own text, which makes two swapped fields show up here. "AOK" is not
  // decimal and is therefore written as a string.
  EXPECT_EQ(MarshalDecryptedData(all, {}),
            R"({"last_name":"L","first_name":"F","title":"T","born_on":"1980-05-01","street":"S","city":"C",)"
            R"("zip":"Z","gender":"diverse","comment":"Co","insurance_number":"IN","insurance_company":"AOK",)"
            R"("phone":"P","mobile":"M","fax":"Fx","email":"E","homepage":"H","country":"Cy"})");
  EXPECT_EQ(MarshalDecryptedData(PatientData{}, {}), "{}");
}

// Input that is odd but acceptable. Each row gives the typed result and what must remain in the
// map of other keys, since a key can count in both places.
TEST(PatientDataTest, LenientReading) {
  struct Case {
    const char* name;
    std::string plain;
    PatientData want;
    OtherDecryptedFields other;
  };
  PatientData male, female, diverse;
  male.Gender = kGenderMale;
  female.Gender = kGenderFemale;
  diverse.Gender = kGenderDiverse;
  PatientData numbers;
  // The input is -0, and the sign of a zero is dropped, while -12 keeps its sign in the next
  // field.
  numbers.Zip = "0";
  numbers.InsuranceNumber = "-12";
  numbers.Fax = "4930123";
  numbers.Phone = filteredstring::NewSimpleAscii("30");
  // These 23 digits do not fit in 64 bits, so the text has to come from the literal itself and not
  // from a converted integer or double.
  numbers.Mobile = filteredstring::NewSimpleAscii("17612345678901234567890");
  numbers.InsuranceCompany = "123456789012345678901234";
  PatientData email;
  // The input holds "EMAIL": "a" and "email": "b". The exact spelling wins, and "EMAIL" stays
  // among the other keys with its raw value, quotes included.
  email.Email = "b";
  PatientData folded;
  folded.Email = "x@example.org";
  PatientData replaced;
  // The byte 0xfc is not valid UTF-8 at this place and becomes a single U+FFFD, with the following
  // "ller" intact.
  replaced.LastName = "M\uFFFDller";
  // The escapes are d800, d83d, de00. The first is a high surrogate with no partner and is
  // replaced alone; the reader must not swallow the second with it, because d83d and de00 form
  // U+1F600.
  replaced.FirstName = "\uFFFD\U0001F600";
  PatientData twice;
  twice.City = "second";
  Case cases[] = {
      {"Male", R"({"gender": "Male"})", male, {}},
      {"m", R"({"gender": "m"})", male, {}},
      {"f", R"({"gender": "f"})", female, {}},
      {"D", R"({"gender": "D"})", diverse, {}},
      {"other letter", R"({"gender": "unknown"})", {}, {}},
      {"X", R"({"gender": "X"})", {}, {}},
      {"empty gender", R"({"gender": ""})", {}, {}},
      {"null leaves empty", R"({"last_name": null, "zip": null, "gender": null})", {}, {}},
      {"integers give their decimal text",
       R"({"zip": -0, "insurance_number": -12, "fax": 4930123, "phone": 30, "mobile": 17612345678901234567890,)"
       R"( "insurance_company": 123456789012345678901234})",
       numbers,
       {}},
      {"exact key before folded", R"({"EMAIL": "a", "email": "b"})", email, {{"EMAIL", R"("a")"}}},
      {"folded key fills and stays among the others",
       R"({"Email": "x@example.org"})",
       folded,
       {{"Email", R"("x@example.org")"}}},
      {"invalid UTF-8 and lone surrogates read as U+FFFD",
       "{\"last_name\": \"M\xfcller\", \"first_name\": \"\\ud800\\ud83d\\ude00\"}",
       replaced,
       {}},
      {"a key written twice takes its last value", R"({"city": "first", "city": "second"})", twice, {}},
      {"literal null", " null ", {}, {}},
      {"empty object", "{}", {}, {}},
  };
  for (const auto& c : cases) {
    OtherDecryptedFields other;
    PatientData got;
    // Read returns by value, so got keeps its empty state if the call throws, and the comparisons
    // below then report the row by name.
    EXPECT_NO_THROW(got = Read(c.plain, &other)) << c.name;
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(other, c.other) << c.name;
  }
}

// Offsets count bytes from zero. The unclosed object is 19 bytes long, so its error sits at the
// end of the input; in the row with two objects the second brace is at offset 21. The value 1e2 is
// refused for zip although it equals 100, because the literal has to be written as an integer.
TEST(PatientDataTest, ReadFailuresNameTheStepOnlyAndChangeNothing) {
  struct Case {
    const char* plain;
    const char* want;
  } cases[] = {
      {R"({"zip": 1.5})", R"(api/patient: reading decrypted data: "zip" is not a string or an integer)"},
      {R"({"zip": true})", R"(api/patient: reading decrypted data: "zip" is not a string or an integer)"},
      {R"({"zip": 1e2})", R"(api/patient: reading decrypted data: "zip" is not a string or an integer)"},
      {R"({"last_name": 5})", R"(api/patient: reading decrypted data: "last_name" is not a string)"},
      {R"({"gender": 1})", R"(api/patient: reading decrypted data: "gender" is not a string)"},
      {R"({"insurance_company": false})",
       R"(api/patient: reading decrypted data: "insurance_company" is not a string or an integer)"},
      {R"({"phone": ["030"]})", R"(api/patient: reading decrypted data: "phone" is not a string or an integer)"},
      {R"(["Doe"])", "api/patient: reading decrypted data: json: not an object"},
      {R"({"last_name": "Doe")", "api/patient: reading decrypted data: json: syntax error at offset 19"},
      {R"({"last_name": "Doe"} {})", "api/patient: reading decrypted data: json: syntax error at offset 21"},
      {"", "api/patient: reading decrypted data: json: syntax error at offset 0"},
  };
  for (const auto& c : cases) {
    PatientData data;
    // Both outputs are filled beforehand to show that a failed read writes to neither. In the row
    // with a trailing "{}" the first object is complete and holds "Doe", yet "kept" must survive.
    data.LastName = "kept";
    OtherDecryptedFields other{{"k", "1"}};
    auto err = testing::CatchError([&] { UnmarshalDecryptedDataToPatientData(c.plain, data, other); });
    // A fatal assertion, because the next line dereferences err.
    ASSERT_TRUE(err) << c.plain;
    EXPECT_EQ(err->Text(), c.want) << c.plain;
    EXPECT_EQ(data.LastName, "kept") << c.plain;
    EXPECT_EQ(other, (OtherDecryptedFields{{"k", "1"}})) << c.plain;
  }
}

TEST(PatientDataTest, OtherFieldsCombineWithTheAttributes) {
  PatientData d;
  d.LastName = "Doe";
  d.Email = "doe@example.org";
  // An other key named like a written attribute replaces it; one that
  // differs in case stands beside it.
  OtherDecryptedFields other{
      {"last_name", R"("Roe")"}, {"Email", R"("E")"}, {"\xc3\xa4", " [ 1 , 2 ] "}, {"A", "true"}};
  // Byte order puts "A" (0x41) before "Email" (0x45), then the lower-case names, and "ä" last as
  // its first byte is 0xc3. The value " [ 1 , 2 ] " is compacted on the way out.
  EXPECT_EQ(MarshalDecryptedData(d, other),
            R"({"A":true,"Email":"E","email":"doe@example.org","last_name":"Roe","ä":[1,2]})");
  // Values in the map are checked when written, so text that is not JSON raises an error instead
  // of corrupting the object. The message names neither the key nor the value.
  EXPECT_EQ(testing::CatchError([&] {
              MarshalDecryptedData(d, {{"x", "not json"}});
            })->Text(),
            "api/patient: writing decrypted data: an other attribute is not one JSON value");
}

// The number form drops a plus sign and leading zeros, so "0042" becomes 42. The range is that of
// a signed 64-bit integer: -9223372036854775808 is still a number, while 9223372036854775808 is
// one too high and stays a string. A lone "+" has no digits and stays text; an empty value omits
// the key.
TEST(InsuranceCompanyTest, WrittenAsNumberWhenDecimal) {
  struct Case {
    const char* text;
    const char* want;  // JSON of {"insurance": ...}
  } cases[] = {
      {"AOK Bayern", R"({"insurance":"AOK Bayern"})"},
      {"0042", R"({"insurance":42})"},
      {"+7", R"({"insurance":7})"},
      {"-0042", R"({"insurance":-42})"},
      {"-9223372036854775808", R"({"insurance":-9223372036854775808})"},
      // Beyond 64 bits it stays a string that every reader can take.
      {"9223372036854775808", R"({"insurance":"9223372036854775808"})"},
      {"12 34", R"({"insurance":"12 34"})"},
      {"+", R"({"insurance":"+"})"},
      {"", "{}"},
  };
  for (const auto& c : cases) {
    NotifyWith n;
    n.InsuranceCompany = c.text;
    EXPECT_EQ(Encode(n), c.want) << c.text;
  }
  // One object is reused on purpose, so the order of these steps matters: null leaves the value
  // alone, which shows only because "42" was read before it.
  InsuranceCompany read;
  Decode("42", read);
  EXPECT_EQ(read.String(), "42");
  Decode("null", read);
  EXPECT_EQ(read.String(), "42");
  // A string keeps its leading zeros when read. Turning it into a number is a matter of writing
  // alone.
  Decode(R"("0042")", read);
  EXPECT_EQ(read.String(), "0042");
  EXPECT_TRUE(testing::CatchError([&] { Decode("4.2", read); }));
}

// ---- Birth date ----

TEST(BornOnAsTimeTest, Table) {
  struct Case {
    const char* born_on;
    const char* want;  // RFC 3339, "" for no date, or the error text
    bool error;
  } cases[] = {
      {"", "", false},
      {"1980-05-01", "1980-05-01T00:00:00Z", false},
      {"01.05.1980", "1980-05-01T00:00:00Z", false},
      {"29.02.1980", "1980-02-29T00:00:00Z", false},
      {"1980-05-01T17:59:59Z", "1980-05-01T00:00:00Z", false},
      {"1980-05-01T22:00:00Z", "1980-05-02T00:00:00Z", false},
      {"1980-05-01T22:00:00.5+02:00", "1980-05-02T00:00:00Z", false},
      {"1980-05-02T05:00:00+08:00", "1980-05-02T00:00:00Z", false},
      {"1899-12-31", "", false},
      {"31.12.1899", "", false},
      {"1899-12-31T18:00:00Z", "1900-01-01T00:00:00Z", false},
      {"01.13.1980", "api/patient: cannot parse birth date as DD.MM.YYYY: month out of range", true},
      {"1980-13-01", "api/patient: cannot parse birth date as DD.MM.YYYY", true},
      {"30.02.1980", "api/patient: cannot parse birth date as DD.MM.YYYY: day out of range", true},
      {"1980-5-1", "api/patient: cannot parse birth date as DD.MM.YYYY", true},
      {"01.05.1980 ", "api/patient: cannot parse birth date as DD.MM.YYYY", true},
      {"1980-05-01T22:00:00", "api/patient: cannot parse birth date as DD.MM.YYYY", true},
  };
  for (const auto& c : cases) {
    PatientData d;
    d.BornOn = c.born_on;
    std::optional<util::Time> got;
    auto err = testing::CatchError([&] { got = d.BornOnAsTime(); });
    // The column want has two meanings: the error text when error is set, otherwise the date. The
    // loop must move on here, or got, still empty, would be compared with an error text.
    if (c.error) {
      ASSERT_TRUE(err) << c.born_on;
      EXPECT_EQ(err->Text(), c.want) << c.born_on;
      continue;
    }
    ASSERT_FALSE(err) << c.born_on << ": " << err->Text();
    // No date is mapped to "", so the rows for an empty input and for dates before 1900 can share
    // the string comparison.
    EXPECT_EQ(got ? got->RFC3339() : "", c.want) << c.born_on;
  }
}

// ---- Patient records ----

TEST(PatientJSONTest, ReadAndWrittenBack) {
  Patient p;
  Decode(R"({"id": 12, "xref": "", "data": "AES2:k1:abc", "lsn": 9007199254740993,
             "created_at": "2024-03-01T10:00:00.25+01:00", "Updated_At": "2024-03-01T09:00:00Z",
             "accepts_sms": true, "accepts_email": false, "practice_id": "pr1",
             "identifiers": [{"system": "urn:oid:1.2", "value": "v1"}, {}], "unknown": 1})",
         p);
  EXPECT_EQ(p.ID.String(), "12");
  EXPECT_EQ(p.Xref, std::optional<std::string>(""));
  EXPECT_EQ(p.Lsn, 9007199254740993);
  ASSERT_TRUE(p.CreatedAt);
  // The offset of +01:00 is kept as 3600 seconds rather than normalised to UTC, and the written
  // text below relies on it.
  EXPECT_EQ(p.CreatedAt->Offset(), 3600);
  EXPECT_FALSE(p.DeletedAt);
  // What changes on the way back: the numeric id becomes a string, "Updated_At" gets its
  // lower-case name, and the false accepts_email and the unknown key disappear. The empty xref and
  // the empty second identifier are kept.
  EXPECT_EQ(Encode(p),
            R"({"id":"12","xref":"","data":"AES2:k1:abc","lsn":9007199254740993,)"
            R"("created_at":"2024-03-01T10:00:00.25+01:00","updated_at":"2024-03-01T09:00:00Z","accepts_sms":true,)"
            R"("practice_id":"pr1","identifiers":[{"system":"urn:oid:1.2","value":"v1"},{}]})");
  EXPECT_EQ(Encode(Patient{}), "{}");
}

// Absent and null both read as no value and are left out when written. An empty string is a value
// of its own and must come back as "", a difference that merging also depends on.
TEST(PatientJSONTest, XrefAbsentNullAndEmpty) {
  struct Case {
    const char* json;
    std::optional<std::string> want;
    const char* written;
  } cases[] = {
      {"{}", std::nullopt, "{}"},
      {R"({"xref": null})", std::nullopt, "{}"},
      {R"({"xref": ""})", "", R"({"xref":""})"},
      {R"({"XREF": "X1"})", "X1", R"({"xref":"X1"})"},
  };
  for (const auto& c : cases) {
    Patient p;
    Decode(c.json, p);
    EXPECT_EQ(p.Xref, c.want) << c.json;
    EXPECT_EQ(Encode(p), c.written) << c.json;
  }
}

// Record fields are stricter than the attributes: a number in quotes is no lsn, and 1 is no
// boolean. An id may be an integer but not 1.5, and the lsn 9223372036854775808 is one beyond the
// signed 64-bit range.
TEST(PatientJSONTest, StrictScalars) {
  for (const char* json :
       {R"({"lsn": 1.5})", R"({"lsn": "5"})", R"({"lsn": 9223372036854775808})", R"({"created_at": "2024-03-01"})",
        R"({"created_at": 5})", R"({"accepts_sms": 1})", R"({"id": 1.5})", R"({"identifiers": {}})"}) {
    Patient p;
    EXPECT_TRUE(testing::CatchError([&] { Decode(json, p); })) << json;
  }
}

// A zero time counts as no deletion, whatever offset it is shown in. The Unix epoch is an ordinary
// instant and does count, so a test against zero Unix seconds would be wrong.
TEST(PatientTest, IsDeleted) {
  struct Case {
    const char* name;
    std::optional<util::Time> deleted_at;
    bool want;
  } cases[] = {
      {"absent", std::nullopt, false},
      {"zero time", util::Time(), false},
      {"zero time in another offset", util::Time().In(3600), false},
      {"the epoch", util::Time::FromUnix(0), true},
      {"a deletion", At("2024-03-01T10:00:00+01:00"), true},
  };
  for (const auto& c : cases) {
    Patient p;
    p.DeletedAt = c.deleted_at;
    EXPECT_EQ(p.IsDeleted(), c.want) << c.name;
  }
  Patient read;
  Decode(R"({"deleted_at": "0001-01-01T00:00:00Z"})", read);
  // Reading keeps the zero time as a set field; it is IsDeleted that treats it as no deletion.
  // Code that looks at DeletedAt directly therefore sees something different.
  EXPECT_TRUE(read.DeletedAt.has_value());
  EXPECT_FALSE(read.IsDeleted());
}

TEST(PatientTest, NotifyWithData) {
  DecryptedPatient p;
  p.LastName = "Doe";
  p.FirstName = "Jane";
  p.Title = "Dr.";
  p.Email = "jane@example.org";
  p.Mobile = filteredstring::NewSimpleAscii("+49 176 1");
  p.Phone = filteredstring::NewSimpleAscii("030 1");
  p.Gender = kGenderFemale;
  p.InsuranceCompany = "0042";
  p.BornOn = "01.05.1980";
  p.City = "Berlin";
  NotifyWith n = p.NotifyWithData();
  // Phone and City are set above but do not appear, as the notification carries the mobile number
  // and no address. The birth date is passed on as written, without conversion to the ISO form,
  // and "0042" goes out as the number 42.
  EXPECT_EQ(Encode(n), R"({"gender":"female","title":"Dr.","email":"jane@example.org","mobile":"+49 176 1",)"
                       R"("first_name":"Jane","last_name":"Doe","insurance":42,"born_on":"01.05.1980"})");
  EXPECT_EQ(Encode(DecryptedPatient{}.NotifyWithData()), "{}");
}

// ---- Merging ----

DecryptedPatient Named(std::optional<std::string> xref, std::string first, std::string last = "") {
  DecryptedPatient p;
  p.Xref = std::move(xref);
  p.FirstName = std::move(first);
  p.LastName = std::move(last);
  return p;
}

// Both records have a first name, and the receiver's "Ann" wins over "Anna". Gaps are filled from
// the argument for the attributes and the xref alone.
TEST(MergeTest, FillsOnlyWhatIsMissing) {
  DecryptedPatient d = Named(std::nullopt, "Ann");
  d.ID = "1";
  d.PatientIdentifiers = {{"urn:a", "1"}};
  d.CreatedAt = At("2024-01-01T00:00:00Z");
  DecryptedPatient p = Named("X1", "Anna", "Lee");
  p.ID = "2";
  p.PatientIdentifiers = {{"urn:b", "2"}};
  p.CreatedAt = At("2020-01-01T00:00:00Z");
  p.AcceptsSMS = true;
  p.PracticeID = "pr2";
  p.Phone = filteredstring::NewSimpleAscii("030");
  p.Gender = kGenderMale;
  p.InsuranceCompany = "42";
  d.Merge(p);
  EXPECT_EQ(d.FirstName, "Ann");
  EXPECT_EQ(d.LastName, "Lee");
  EXPECT_EQ(d.Xref, std::optional<std::string>("X1"));
  EXPECT_EQ(d.Phone.String(), "030");
  EXPECT_EQ(d.Gender, kGenderMale);
  EXPECT_EQ(d.InsuranceCompany.String(), "42");
  // The record's own identity and state stay.
  EXPECT_EQ(d.ID.String(), "1");
  EXPECT_EQ(d.PatientIdentifiers, (std::vector<PatientIdentifier>{{"urn:a", "1"}}));
  EXPECT_EQ(d.CreatedAt, At("2024-01-01T00:00:00Z"));
  // These two are unset in d and set in p, yet stay unset: being empty is not enough for a field
  // to be filled, it must also be one that Merge covers.
  EXPECT_FALSE(d.AcceptsSMS);
  EXPECT_EQ(d.PracticeID, "");
}

// Absent and empty both give way to whatever the other side has, even to its absence, so "" merged
// with no value ends up as no value. A non-empty reference stays.
TEST(MergeTest, CrossReferenceAbsentEmptyOrSet) {
  struct Case {
    const char* name;
    std::optional<std::string> mine, theirs, want;
  } cases[] = {
      {"absent takes theirs", std::nullopt, "X1", "X1"},
      {"empty takes theirs", "", "X1", "X1"},
      {"empty takes their absence", "", std::nullopt, std::nullopt},
      {"absent takes their empty", std::nullopt, "", ""},
      {"set stays", "A", "X1", "A"},
      {"set stays over absent", "A", std::nullopt, "A"},
  };
  for (const auto& c : cases) {
    DecryptedPatient d = Named(c.mine, "");
    d.Merge(Named(c.theirs, ""));
    EXPECT_EQ(d.Xref, c.want) << c.name;
  }
}

// The maps are not joined key by key. A record with any other field keeps its own map, so "b" is
// not added to the second record; one with none takes the whole map.
TEST(MergeTest, OtherFieldsTakenAsAWhole) {
  DecryptedPatient none;
  DecryptedPatient some;
  some.OtherFields = {{"a", "1"}};
  DecryptedPatient theirs;
  theirs.OtherFields = {{"a", "2"}, {"b", "3"}};
  none.Merge(theirs);
  some.Merge(theirs);
  EXPECT_EQ(none.OtherFields, theirs.OtherFields);
  EXPECT_EQ(some.OtherFields, (OtherDecryptedFields{{"a", "1"}}));
}

TEST(MergeTest, DuplicatesToTargetInOrder) {
  DecryptedPatient d = Named(std::nullopt, "Own");
  DecryptedPatient target = Named("", "Target", "");
  target.City = "Berlin";
  DecryptedPatient dup1 = Named("D1", "Dup1", "Lee");
  dup1.City = "Hamburg";
  dup1.Zip = "20095";
  DecryptedPatient dup2 = Named("D2", "Dup2", "Roe");
  dup2.Zip = "80331";
  dup2.Email = "dup2@example.org";
  // The order of precedence is the record itself, then the target, then the duplicates as listed.
  // City is "Berlin" from the target although dup1 has "Hamburg"; the target has no last name or
  // zip, so dup1 supplies "Lee" and "20095" ahead of dup2, which is left to add the email.
  d.MergeDuplicatePatientsToTarget(target, {dup1, dup2});
  EXPECT_EQ(d.FirstName, "Own");
  EXPECT_EQ(d.City, "Berlin");
  EXPECT_EQ(d.LastName, "Lee");
  EXPECT_EQ(d.Zip, "20095");
  EXPECT_EQ(d.Email, "dup2@example.org");
  // The target's empty xref does not count as set, so the first duplicate's "D1" still gets
  // through.
  EXPECT_EQ(d.Xref, std::optional<std::string>("D1"));
}

// ---- Decryption and encryption ----

TEST(PatientCryptoTest, DecryptsWhatPythonEncryptedLoadingTheKey) {
  StoreDecrypter decrypter;
  // The key is put among the platform keys alone, so the decrypter has to load it before it can
  // decrypt; aes_loads counts these loads.
  decrypter.platform_keys["k2"] = "JSON::" + kKey;
  Patient p;
  p.ID = "7";
  p.Xref = "";
  p.DeletedAt = std::nullopt;
  p.EncryptedData = PythonEncrypt("k2", kOtherKeysAndNumbers);
  // Searching backwards from position 0 can match at the start only, which makes this a prefix
  // test.
  ASSERT_EQ(p.EncryptedData.rfind("AES2:k2:", 0), 0u);

  DecryptedPatient d = p.Decrypt(util::Context(), decrypter);
  EXPECT_EQ(decrypter.aes_loads, 1);
  EXPECT_EQ(decrypter.loader_seen, &decrypter);
  // Viewed as a plain Patient, the result equals the input, including the encrypted data, so
  // Decrypt adds the attributes without altering the record.
  EXPECT_EQ(static_cast<const Patient&>(d), p);
  EXPECT_EQ(d.LastName, "Doe");
  EXPECT_EQ(d.OtherFields.at("big"), "123456789012345678901234");

  // Once held, the key is not fetched again.
  p.Decrypt(util::Context(), decrypter);
  // The same decrypter is used for both calls, and the count stays at one.
  EXPECT_EQ(decrypter.aes_loads, 1);
}

TEST(PatientCryptoTest, EncryptionCheckedByPython) {
  DecryptedPatient d;
  // Assigning through the base reference replaces the attributes alone, while Read fills
  // OtherFields through the pointer. Both parts are needed to reproduce the full text.
  static_cast<PatientData&>(d) = Read(kOtherKeysAndNumbers, &d.OtherFields);
  d.ID = "7";
  d.Xref = "";
  d.Lsn = 3;
  d.CreatedAt = At("2024-03-01T10:00:00+01:00");
  d.PatientIdentifiers = {{"urn:a", "1"}};

  Patient p = d.Encrypt(FixedIVEncrypter());
  EXPECT_EQ(PythonDecrypt(p.EncryptedData), kOtherKeysAndNumbersWritten);
  // Two ciphertexts can be compared for equality here because the encrypter uses a fixed IV.
  EXPECT_EQ(p.EncryptedData, PythonEncrypt("k1", kOtherKeysAndNumbersWritten));
  // Everything but the data is the decrypted patient's own.
  Patient want = d;
  // The copy above takes the Patient part of d, whose EncryptedData was not set. It is filled in
  // from the result so that the comparison covers the remaining fields.
  want.EncryptedData = p.EncryptedData;
  EXPECT_EQ(p, want);
}

TEST(PatientCryptoTest, RoundTripWithAndWithoutOtherKeys) {
  StoreDecrypter decrypter;
  for (const std::string& plain :
       {kOtherKeysAndNumbers, std::string(R"({"last_name": "Doe", "zip": 12345, "email": "doe@example.org"})")}) {
    DecryptedPatient first = WithData(plain).Decrypt(util::Context(), decrypter);
    Patient encrypted = first.Encrypt(PlainEncrypter());
    EXPECT_NE(encrypted.EncryptedData, WithData(plain).EncryptedData);
    DecryptedPatient second = encrypted.Decrypt(util::Context(), decrypter);
    // Decrypt keeps the ciphertext it was given, and the two records were encrypted separately.
    // The field is levelled so that the comparison is about the contents.
    second.EncryptedData = first.EncryptedData;
    EXPECT_EQ(second, first) << plain;
    EXPECT_EQ(MarshalDecryptedData(second, second.OtherFields), MarshalDecryptedData(first, first.OtherFields));
  }
}

// Unreadable attributes are an error for a live patient and yield empty attributes for a deleted
// one. The third row matters: a zero deleted_at is no deletion for IsDeleted, yet Decrypt
// tolerates it, so the tolerance goes with the field being set and not with IsDeleted.
TEST(PatientCryptoTest, UnreadableAttributesOfDeletedAndLivePatients) {
  StoreDecrypter decrypter;
  struct Case {
    const char* name;
    std::optional<util::Time> deleted_at;
    bool fails;
  } cases[] = {
      {"not deleted", std::nullopt, true},
      {"deleted", At("2024-03-01T10:00:00Z"), false},
      {"deleted_at the zero time", util::Time(), false},
  };
  for (const char* plain :
       {R"({"last_name": "Doe", "zip": 1.5})", R"({"last_name": "Doe", "zip": true})", R"({"last_name": "Doe")"}) {
    for (const auto& c : cases) {
      Patient p = WithData(plain);
      p.DeletedAt = c.deleted_at;
      DecryptedPatient d;
      auto err = testing::CatchError([&] { d = p.Decrypt(util::Context(), decrypter); });
      if (c.fails) {
        ASSERT_TRUE(err) << c.name << " " << plain;
        EXPECT_EQ(err->Text(), "api/patient: error parsing JSON");
        continue;
      }
      ASSERT_FALSE(err) << c.name << " " << plain << ": " << err->Text();
      // Nothing is salvaged: "Doe" is readable in these inputs, but the attributes stay completely
      // empty rather than half filled.
      EXPECT_EQ(static_cast<const PatientData&>(d), PatientData{}) << c.name;
      EXPECT_TRUE(d.OtherFields.empty());
      EXPECT_EQ(d.DeletedAt, c.deleted_at);
    }
  }
}

// Failures of key loading, of decryption and of encryption keep their own text, unlike parsing
// failures, which get a general one.
TEST(PatientCryptoTest, DecryptionAndEncryptionErrorsPassUnchanged) {
  StoreDecrypter decrypter;
  Patient p;
  p.EncryptedData = PythonEncrypt("k9", R"({"last_name": "Doe"})");
  EXPECT_EQ(testing::CatchError([&] { p.Decrypt(util::Context(), decrypter); })->Text(), "platform: no key k9");
  p.EncryptedData = "AES2:k1";
  EXPECT_EQ(testing::CatchError([&] { p.Decrypt(util::Context(), decrypter); })->Text(), "ferrox: malformed data");

  DecryptedPatient d;
  d.LastName = "Doe";
  EXPECT_EQ(testing::CatchError([&] { d.Encrypt(FailingEncrypter()); })->Text(), "ferrox: unable to generate iv");
  // The value "{" is no complete JSON, so this Encrypt fails while writing the attributes,
  // although the encrypter itself works.
  d.OtherFields = {{"x", "{"}};
  EXPECT_TRUE(testing::CatchError([&] { d.Encrypt(PlainEncrypter()); }));
}

// Decrypted patient data must not reach an error text or a log record,
// whatever step fails.
std::string* g_stderr = nullptr;
// The sink is a plain function pointer and cannot capture a local string, hence the global. It is
// dereferenced unchecked, so g_stderr must be set before the sink is installed.
void CaptureStandardError(std::string_view text) { g_stderr->append(text); }

TEST(PatientCryptoTest, DecryptedDataNeverInErrorsOrLogs) {
  const std::string marker = "Qx7Marker";
  std::string logged;
  g_stderr = &logged;
  util::logging::SetStandardErrorSink(&CaptureStandardError);

  StoreDecrypter decrypter;
  // The marker sits wherever a parser might quote its input: in a key, a value, next to a bad
  // escape or a control character, and in a root that is no object. The last row is balanced JSON
  // without a wrongly typed attribute, so its 1001 nested arrays are what makes it fail.
  const std::string plains[] = {
      R"({"last_name": "Qx7Marker", "zip": true})",
      R"({"Qx7Marker": 1, "zip": {"a": "Qx7Marker"}})",
      R"({"last_name": "Qx7Marker", "gender": ["Qx7Marker"]})",
      R"({"last_name": "Qx7Marker")",
      R"({"last_name": "Qx7Marker" "first_name": "x"})",
      R"({"last_name": "Qx7Marker\x"})",
      "{\"last_name\": \"Qx7Marker\x01\"}",
      R"(["Qx7Marker"])",
      R"("Qx7Marker")",
      R"({"a": 1e99999, "last_name": "Qx7Marker", "zip": 1.5})",
      std::string(R"({"a": "Qx7Marker", "b": )") + std::string(1001, '[') + std::string(1001, ']') + "}",
  };
  int failures = 0;
  for (const auto& plain : plains) {
    Patient p = WithData(plain);
    auto err = testing::CatchError([&] { p.Decrypt(util::Context(), decrypter); });
    ASSERT_TRUE(err) << plain;
    ++failures;
    EXPECT_EQ(err->Text(), "api/patient: error parsing JSON");
    // The top text is already fixed by the line above; the search goes through the whole chain
    // because a lower step could still quote the data.
    for (const auto& text : ChainTexts(*err)) EXPECT_EQ(text.find(marker), std::string::npos) << text;
  }
  EXPECT_EQ(failures, static_cast<int>(std::size(plains)));

  PatientData d;
  d.BornOn = "Qx7Marker";
  auto err = testing::CatchError([&] { d.BornOnAsTime(); });
  ASSERT_TRUE(err);
  for (const auto& text : ChainTexts(*err)) EXPECT_EQ(text.find(marker), std::string::npos) << text;
  d.BornOn = "2024-13-01T00:00:00Z";  // a timestamp whose own error would quote it
  err = testing::CatchError([&] { d.BornOnAsTime(); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text().find("2024-13"), std::string::npos) << err->Text();

  // The sink is taken away before its pointer is cleared, the reverse of the setup order.
  util::logging::SetStandardErrorSink(nullptr);
  g_stderr = nullptr;
  EXPECT_EQ(logged.find(marker), std::string::npos) << logged;
}

// ---- Request and answer bodies ----

TEST(PatientBodiesTest, JSON) {
  Patient one;
  one.ID = "1";
  MergePatientRequest merge;
  merge.TargetPatientId = "7";
  merge.DuplicateIds = {"8", "9"};
  merge.MergedPatientData = {"AES2:k1:abc", "X1"};
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  } cases[] = {
      {"bulk", Encode(BulkPatient{{one}, true}), R"({"patients":[{"id":"1"}],"return_data":true})"},
      {"empty bulk", Encode(BulkPatient{}), R"({"patients":[],"return_data":false})"},
      {"invitation", Encode(PatientInvitation{"7", "x1", "a@example.org", "+49"}),
       R"({"patient_id":"7","patient_xref":"x1","email":"a@example.org","mobile":"+49"})"},
      {"empty invitation", Encode(PatientInvitation{}), "{}"},
      {"merge", Encode(merge),
       R"({"target_id":"7","duplicate_ids":["8","9"],"merged_patient_attributes":{"data":"AES2:k1:abc","xref":"X1"}})"},
      {"empty merge", Encode(MergePatientRequest{}),
       R"({"target_id":"","duplicate_ids":[],"merged_patient_attributes":{"data":"","xref":""}})"},
      {"identifier", Encode(PatientIdentifier{"urn:a", ""}), R"({"system":"urn:a"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  BulkPatientsResult result;
  Decode(R"({"Data": [{"id": 5, "xref": "x"}], "success": true})", result);
  ASSERT_EQ(result.Data.size(), 1u);
  EXPECT_EQ(result.Data[0].ID.String(), "5");
  EXPECT_TRUE(result.Success);
}

// The sentinel errors are recognised through two layers of wrapping, so callers can add context
// and still tell the two cases apart with errors::Is.
TEST(PatientErrorsTest, IdentityThroughWrapping) {
  Error wrapped = errors::Wrap(errors::Wrap(ErrPatientNotFound, "inner"), "outer");
  EXPECT_TRUE(errors::Is(wrapped, ErrPatientNotFound));
  EXPECT_FALSE(errors::Is(wrapped, ErrPatientNotIdentified));
  EXPECT_EQ(ErrPatientNotFound.Text(), "patient not found");
  EXPECT_EQ(ErrPatientNotIdentified.Text(), "patient identification is missing or not configured");
}

}  // namespace
}  // namespace varnel::trelvo::api
