#include "util/base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testing/errors.h"

namespace varnel::util {
namespace base64_test {

std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }
std::string Text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// The vectors of RFC 4648, section 10.
TEST(Base64Test, StandardVectorsBothWays) {
  const struct {
    std::string plain, encoded;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(EncodeBase64(Bytes(c.plain)), c.encoded);
    EXPECT_EQ(Text(DecodeBase64(c.encoded)), c.plain);
  }
}

TEST(Base64Test, EveryByteValueRoundTripsInEveryPhase) {
  std::vector<std::uint8_t> all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  for (size_t cut = 0; cut < 3; ++cut) {
    const std::vector<std::uint8_t> data(all.begin() + static_cast<std::ptrdiff_t>(cut), all.end());
    const std::string encoded = EncodeBase64(data);
    EXPECT_EQ(encoded.size(), (data.size() + 2) / 3 * 4);
    EXPECT_EQ(DecodeBase64(encoded), data);
  }
  EXPECT_EQ(EncodeBase64(std::vector<std::uint8_t>{0xFB, 0xFF, 0xBF}), "+/+/");
}

// Every length around the sizes the encoder takes at once (a few bytes,
// and blocks of some kilobytes), against an encoding done bit by bit.
TEST(Base64Test, EncodingOfEveryLengthMatchesBitByBit) {
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 50; ++n) lengths.push_back(n);
  for (size_t n = 6130; n <= 6160; ++n) lengths.push_back(n);
  for (size_t n = 12280; n <= 12300; ++n) lengths.push_back(n);
  for (const size_t n : lengths) {
    std::vector<std::uint8_t> data(n);
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 151 + 7 + (i >> 8));
    std::string want;
    size_t bits = 0;
    unsigned acc = 0;
    for (size_t i = 0; i < n * 8; ++i) {
      acc = acc << 1 | ((data[i / 8] >> (7 - i % 8)) & 1u);
      if (++bits == 6) want += kAlphabet[acc], acc = 0, bits = 0;
    }
    if (bits > 0) want += kAlphabet[acc << (6 - bits)];
    while (want.size() % 4 != 0) want += '=';
    EXPECT_EQ(EncodeBase64(data), want) << n;
    // Appended behind what a caller wrote, which stays as it was.
    std::string framed = "{\"x\":\"";
    AppendBase64(framed, data);
    EXPECT_EQ(framed, "{\"x\":\"" + want) << n;
  }
}

TEST(Base64Test, LineBreaksAreSkippedAnywhere) {
  const struct {
    std::string encoded, plain;
  } cases[] = {
      {"Zm9v\r\nYmFy\r\n", "foobar"},  // lines of whole quanta
      {"Zm\n9vYm\rFy", "foobar"},      // breaks inside quanta
      {"Zm9vYg=\n=\n", "foob"},        // between the padding
      {"\r\n\n", ""},
      {"Zg==\r\n\r\n", "f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(Text(DecodeBase64(c.encoded)), c.plain);
  }
}

TEST(Base64Test, FaultsNameTheOffsetOfTheFirstByteThatCannotBeDecoded) {
  const struct {
    std::string encoded;
    size_t offset;
  } cases[] = {
      {"Zm9v!mFy", 4},                                      // outside the alphabet
      {"Zm 9v", 2},                                         // blanks are not line breaks
      {"Zm9v\tYmFy", 4}, {"Zm9vYmFy-_", 8},                 // the URL-safe alphabet is another one
      {"Zg", 0},                                            // padding is required
      {"Zm9vZm8", 4},    {"Zm9v\nZg", 5},     {"Z===", 1},  // padding after one character
      {"=Zg=", 0},       {"Zg=", 3},                        // the second "=" is missing
      {"Zg=x", 3},       {"Zm8=Zm8=", 4},                   // nothing but line breaks after the padding
      {"Zg==\nx", 5},    {"Zm9v\xC3\xA4", 4},               // bytes above 0x7F
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(testing::ErrorText([&] { DecodeBase64(c.encoded); }),
              "illegal base64 data at input byte " + std::to_string(c.offset));
  }
}

// The encryption library reads its texts with the other placing of a short
// end; every other fault is named alike.
TEST(Base64Test, TextEndFaultsAShortTextAtItsEnd) {
  const struct {
    std::string encoded;
    size_t offset;
  } cases[] = {
      {"Zg", 2},                                      // no padding: the end, not the quantum
      {"Zm9vZm8", 7}, {"Zm9v\nZg\n", 8}, {"Zg=", 2},  // the second "=" is missing: the first one
      {"Zg=\r\n", 2}, {"Zm9v!mFy", 4},                // faults inside the text as before
      {"Zg==\nx", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(testing::ErrorText([&] { DecodeBase64(c.encoded, Base64ShortEnd::kTextEnd); }),
              "illegal base64 data at input byte " + std::to_string(c.offset));
  }
  EXPECT_EQ(Text(DecodeBase64("Zm9v\r\nYg==\n", Base64ShortEnd::kTextEnd)), "foob");
}

TEST(Base64Test, URLSafeWithoutPadding) {
  const struct {
    std::string encoded;
    std::string want;  // the decoded text, or the fault's offset after "@"
  } cases[] = {
      {"-_8", "\xFB\xFF"}, {"Zm9vYg", "foob"}, {"Zm9vYmE", "fooba"},
      {"Zm\r\n9v", "foo"}, {"", ""},           {"Zm9vY", "@5"},  // one character cannot end a quantum
      {"Zg==", "@2"},                                            // padding is no part of this alphabet
      {"+/8", "@0"},                                             // nor are "+" and "/"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    if (c.want.starts_with("@")) {
      EXPECT_EQ(testing::ErrorText([&] { DecodeBase64URLRaw(c.encoded); }),
                "illegal base64 data at input byte " + c.want.substr(1));
    } else {
      EXPECT_EQ(Text(DecodeBase64URLRaw(c.encoded)), c.want);
    }
  }
}

}  // namespace base64_test
}  // namespace varnel::util
