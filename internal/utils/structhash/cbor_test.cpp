/*
 * Pins the canonical encoding byte for byte: small trees go through EncodeCanonical and the result
 * is compared with fixed bytes, mostly written as spaced hex. The cases sit on both sides of each
 * boundary where the encoding changes form, such as head sizes, float precisions and key lengths.
 * A changed expectation here means changed hashes, because the hash is taken over these bytes.
 */
#include "internal/utils/structhash/cbor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "tests/support/structhash_oracle/tree_builder.hpp"

namespace kestovan::structhash {
namespace {

using oracle::EncodeCanonical;
using oracle::Hex;
using oracle::List;
using oracle::Map;
using oracle::Tree;

std::string Repeat(char c, size_t n) { return std::string(n, c); }

struct Case {
  const char* name;
  Tree tree;
  std::string hex;
};

void ExpectEncodings(const std::vector<Case>& cases) {
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the name tells
  // which one failed.
  for (const Case& c : cases) EXPECT_EQ(Hex(EncodeCanonical(c.tree)), c.hex) << c.name;
}

// A negative n is stored as -1 - n, so -24 becomes 23 and still fits the initial byte (0x20 | 23 =
// 0x37), while -25 becomes 24 and needs a second byte. For -500 the argument is 499, which is
// 0x01f3. The lowest int64 checks that this step does not overflow.
TEST(CborTest, SimpleValuesAndIntegersTakeTheShortestHead) {
  ExpectEncodings({
      {"null", nullptr, "f6"},
      {"false", false, "f4"},
      {"true", true, "f5"},
      {"0", int64_t{0}, "00"},
      {"23", int64_t{23}, "17"},
      {"24", int64_t{24}, "18 18"},
      {"255", uint64_t{255}, "18 ff"},
      {"256", uint64_t{256}, "19 01 00"},
      {"65536", int64_t{65536}, "1a 00 01 00 00"},
      {"2^32", uint64_t{1} << 32, "1b 00 00 00 01 00 00 00 00"},
      {"uint64 max", std::numeric_limits<uint64_t>::max(), "1b ff ff ff ff ff ff ff ff"},
      {"-1", int64_t{-1}, "20"},
      {"-24", int64_t{-24}, "37"},
      {"-25", int64_t{-25}, "38 18"},
      {"-500", int64_t{-500}, "39 01 f3"},
      {"int64 min", std::numeric_limits<int64_t>::min(), "3b 7f ff ff ff ff ff ff ff"},
  });
}

// A half has 11 significant bits: 2047 fits, but 4095 scales to 2047.5 in ToHalf and falls through
// to single. Below 2^-14 the value must be a whole number of 2^-24 units, so 2^-25, half a unit,
// also becomes a single. The NaN cases differ in sign, kind and payload, yet must all give the
// same three bytes.
TEST(CborTest, DoublesTakeTheShortestExactPrecision) {
  ExpectEncodings({
      {"0.5", 0.5, "f9 38 00"},
      {"5.0", 5.0, "f9 45 00"},
      {"+0", 0.0, "f9 00 00"},
      {"-0", -0.0, "f9 80 00"},
      {"largest half", 65504.0, "f9 7b ff"},
      {"top half exponent", 48832.0, "f9 79 f6"},
      {"above the largest half", 65505.0, "fa 47 7f e1 00"},
      {"smallest normal half", std::ldexp(1.0, -14), "f9 04 00"},
      {"smallest subnormal half", std::ldexp(1.0, -24), "f9 00 01"},
      {"largest subnormal half", std::ldexp(1023.0, -24), "f9 03 ff"},
      {"negative subnormal half", -std::ldexp(3.0, -24), "f9 80 03"},
      {"below the half subnormals", std::ldexp(1.0, -25), "fa 33 00 00 00"},
      {"between half subnormals", std::ldexp(1.5, -24), "fa 33 c0 00 00"},
      {"11 significant bits", 2047.0, "f9 67 ff"},
      {"12 significant bits", 4095.0, "fa 45 7f f0 00"},
      {"0.1f widened", static_cast<double>(0.1f), "fa 3d cc cc cd"},
      {"0.1", 0.1, "fb 3f b9 99 99 99 99 99 9a"},
      {"largest float", static_cast<double>(std::numeric_limits<float>::max()), "fa 7f 7f ff ff"},
      {"1e300", 1e300, "fb 7e 37 e4 3c 88 00 75 9c"},
      {"+inf", std::numeric_limits<double>::infinity(), "f9 7c 00"},
      {"-inf", -std::numeric_limits<double>::infinity(), "f9 fc 00"},
      {"quiet NaN", std::numeric_limits<double>::quiet_NaN(), "f9 7e 00"},
      {"negative NaN", -std::numeric_limits<double>::quiet_NaN(), "f9 7e 00"},
      {"signalling NaN", std::numeric_limits<double>::signaling_NaN(), "f9 7e 00"},
      {"NaN payload", std::bit_cast<double>(uint64_t{0x7ff0000000000123}), "f9 7e 00"},
  });
}

TEST(CborTest, TextsListsAndMaps) {
  ExpectEncodings({
      {"empty text", std::string(), "60"},
      {"text bytes unchanged", std::string("\xc3\xa9"), "62 c3 a9"},
  });
  // Heads only: the 23/24-byte boundary moves the length into a byte of its own.
  EXPECT_EQ(EncodeCanonical(Repeat('a', 23)).substr(0, 1), "\x77");
  // 0x78 is the text major type (3 << 5) with additional information 24, and 0x18 is the length 24
  // itself.
  EXPECT_EQ(EncodeCanonical(Repeat('a', 24)).substr(0, 2), "\x78\x18");
  // The explicit length 3 keeps the trailing zero byte, which would otherwise end the literal.
  EXPECT_EQ(EncodeCanonical(Repeat('a', 256)).substr(0, 3), std::string("\x79\x01\x00", 3));

  ExpectEncodings({
      {"empty list", List{}, "80"},
      {"empty map", Map{}, "a0"},
      // Lists keep their order: sorting belongs to the tree builder.
      {"list as given", List{int64_t{443}, int64_t{80}}, "82 19 01 bb 18 50"},
      {"nested", Map{{"a", List{nullptr, Map{}}}}, "a1 61 61 82 f6 a0"},
  });
}

// Each map lists its keys out of canonical order, so the expected bytes appear only if the
// encoding sorts them. For the unsigned case, 0xc3 is 195 and follows 'z' (122); as a signed char
// it would be negative and come first.
TEST(CborTest, MapKeysSortLengthFirstThenByteByByte) {
  ExpectEncodings({
      {"shorter first", Map{{"b", true}, {"aa", true}, {"a", true}},
       "a3 61 61 f5 61 62 f5 62 61 61 f5"},
      {"a proper prefix first", Map{{"abc", int64_t{1}}, {"ab", int64_t{2}}},
       "a2 62 61 62 02 63 61 62 63 01"},
      {"bytes compared unsigned", Map{{"\xc3", int64_t{1}}, {"z", int64_t{2}}},
       "a2 61 7a 02 61 c3 01"},
  });
  // A 23-byte key (one-byte head) sorts before every 24-byte key (two-byte head), whatever
  // their bytes.
  const std::string z23 = Repeat('z', 23), a24 = Repeat('a', 24);
  const std::string encoded = EncodeCanonical(Map{{a24, int64_t{1}}, {z23, int64_t{2}}});
  // 0xa2 opens a map of two entries. The value 2 directly after the z key shows that values move
  // with their keys.
  EXPECT_EQ(encoded, "\xa2" + EncodeCanonical(z23) + "\x02" + EncodeCanonical(a24) + "\x01");
}

}  // namespace
}  // namespace kestovan::structhash
