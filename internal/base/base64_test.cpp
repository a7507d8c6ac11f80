/*
 * Checks the decoder against a table of accepted and refused texts, then the encoders against
 * known outputs. Both tests loop over rows and print the row's input on a mismatch. A last round
 * trip covers the byte values the tables leave out.
 */
#include "internal/base/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kestovan::base64 {
namespace {

TEST(Base64, DecodesStandardPaddedBase64Only) {
  // A row with `out` must decode to exactly that; any other row must fail, and its message is
  // compared only if the row gives one. The explicit length in the "AP8=" row keeps the zero byte,
  // at which a plain C string would end.
  struct Case {
    std::string in;
    std::optional<std::string> out;
    std::string error = "";  // with no `out`, when the offset matters
  } cases[] = {
      {"", ""},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"YWJj\nZA==\n", "abcd"},
      {"YWJj\r\nZGVm", "abcdef"},
      {"Y\nW\nI\n=", "ab"},
      {std::string("AP8=", 4), std::string("\0\xff", 2)},
      {"YQ", std::nullopt, "illegal base64 data at input byte 2"},
      {"YQ=", std::nullopt, "illegal base64 data at input byte 3"},
      {"Y===", std::nullopt, "illegal base64 data at input byte 1"},
      {"YQ===", std::nullopt, "illegal base64 data at input byte 4"},
      {"YQ==YQ==", std::nullopt, "illegal base64 data at input byte 4"},
      {"=YWJ", std::nullopt, "illegal base64 data at input byte 0"},
      {"YW*j", std::nullopt, "illegal base64 data at input byte 2"},
      {"YW-j", std::nullopt},
      {"YW_j", std::nullopt},
      {"YWJj ", std::nullopt, "illegal base64 data at input byte 4"},
      {"not base64!", std::nullopt, "illegal base64 data at input byte 3"},
  };
  for (const Case& c : cases) {
    auto decoded = DecodeStd(c.in);
    if (c.out) {
      EXPECT_EQ(decoded.value_or("<error>"), *c.out) << c.in;
    } else {
      // Stops the test here if the decode succeeded, because error() may not be called on a result
      // that holds a value.
      ASSERT_FALSE(decoded.has_value()) << c.in;
      if (!c.error.empty()) {
        EXPECT_EQ(decoded.error().message(), c.error) << c.in;
      }
    }
  }
}

TEST(Base64, EncodingsReadBackAndDifferOnlyInTheirAlphabetAndPadding) {
  // "?>" and "\xfb\xff" give the two letters in which the alphabets differ.
  struct Case {
    std::string bytes, std, url, urlUnpadded;
  } cases[] = {
      {"", "", "", ""},
      {"a", "YQ==", "YQ==", "YQ"},
      {"ab", "YWI=", "YWI=", "YWI"},
      {"abc", "YWJj", "YWJj", "YWJj"},
      {"p?>", "cD8+", "cD8-", "cD8-"},
      {"\xfb\xff", "+/8=", "-_8=", "-_8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeStd(c.bytes), c.std) << c.bytes;
    EXPECT_EQ(EncodeUrl(c.bytes, true), c.url) << c.bytes;
    EXPECT_EQ(EncodeUrl(c.bytes, false), c.urlUnpadded) << c.bytes;
    // Only the standard column is read back: DecodeStd refuses "-", "_" and missing padding.
    EXPECT_EQ(DecodeStd(c.std).value_or("<error>"), c.bytes) << c.std;
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // 256 is 85 * 3 + 1, so this also goes through the one-byte tail and its two "=".
  EXPECT_EQ(DecodeStd(EncodeStd(all)).value_or("<error>"), all);
}

}  // namespace
}  // namespace kestovan::base64
