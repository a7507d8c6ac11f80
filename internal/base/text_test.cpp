/*
 * Pins the exact spelling of each text form, mostly through tables of input and expected output.
 * The cases sit at the edges where the code changes path, such as the exponent limits, the unit
 * changes and the invalid bytes.
 */
#include "internal/base/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestovan::text {
namespace {

TEST(QuoteTest, EscapesLikeTheSystemsMessages) {
  // The NUL case gives its length, 5, because a plain literal would end at the NUL. Its literals
  // are split by escapes that must not swallow the letters after them.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"zone", "\"zone\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nbreak\ttab\r", "\"line\\nbreak\\ttab\\r\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},            // valid UTF-8 stays
      {"bad\xff", "\"bad\\xff\""},                   // invalid byte
      {"\xc2\x85", "\"\\u0085\""},                   // C1 control
      {"\xe2\x80\xa8", "\"\\u2028\""},               // line separator
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji is printable
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(FormatFloatTest, ShortestDigitsWithGoExponentThresholds) {
  // 123456 and 1e6 lie on either side of the upper limit, 0.0001 and 0.00001 of the lower. The
  // pair of 0.1f cases shows that `bits` decides the digits, not the value passed.
  struct Case {
    double in;
    int bits;
    std::string want;
  } cases[] = {
      {0, 64, "0"},
      {0.5, 64, "0.5"},
      {5, 64, "5"},
      {123456, 64, "123456"},
      {1e6, 64, "1e+06"},
      {1234567, 64, "1.234567e+06"},
      {0.0001, 64, "0.0001"},
      {0.00001, 64, "1e-05"},
      {-2.5, 64, "-2.5"},
      {0.1f, 32, "0.1"},
      {0.1f, 64, "0.10000000149011612"},
      {1e21, 64, "1e+21"},
      {1.5e-7, 64, "1.5e-07"},
      {1e100, 64, "1e+100"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.in, c.bits), c.want) << c.want;
  EXPECT_EQ(FormatFloat(std::nan("")), "NaN");
  EXPECT_EQ(FormatFloat(-std::numeric_limits<double>::infinity()), "-Inf");
}

TEST(FormatDurationTest, GoDurationForms) {
  using namespace std::chrono;
  // A negative duration gets one sign in front of the whole text.
  struct Case {
    nanoseconds in;
    std::string want;
  } cases[] = {
      {minutes(15), "15m0s"},       {hours(1), "1h0m0s"},
      {seconds(0), "0s"},           {milliseconds(1500), "1.5s"},
      {milliseconds(250), "250ms"}, {microseconds(3), "3\u00b5s"},
      {nanoseconds(42), "42ns"},    {seconds(90), "1m30s"},
      {-seconds(5), "-5s"},         {hours(26) + seconds(1), "26h0m1s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want);
}

TEST(FormatListAndMapTest, GoValueForms) {
  EXPECT_EQ(FormatList(std::vector<std::string>{"a", "b"}), "[a b]");
  EXPECT_EQ(FormatList(std::vector<int>{}), "[]");
  // The pairs are given out of order to show that the map's order decides.
  EXPECT_EQ(FormatMap(std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]");
  EXPECT_EQ(FormatBool(true), "true");
}

TEST(TrimSpaceAndEqualFoldTest, AsciiOnly) {
  // Space inside the text stays; only the ends are cut.
  EXPECT_EQ(TrimSpace(" \t\n\v\f\ra b\r\n"), "a b");
  EXPECT_EQ(TrimSpace(" \t "), "");
  EXPECT_EQ(TrimSpace("\xc2\xa0x"), "\xc2\xa0x");  // a no-break space is not ASCII space
  EXPECT_TRUE(EqualFold("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualFold("Content-Type", "Content-Typ"));
  EXPECT_FALSE(EqualFold("a[", "A{"));  // only letters fold: '[' and '{' differ by the case bit
  EXPECT_FALSE(EqualFold("\xc3\xa9", "\xc3\x89"));  // no folding beyond ASCII
}

TEST(EscapedByteAtTest, TwoHexDigitsOfEitherCaseAfterAPercentSign) {
  EXPECT_EQ(EscapedByteAt("%41", 0), 0x41);
  EXPECT_EQ(EscapedByteAt("a%fFb", 1), 0xff);
  // 0 is a decoded byte here, so callers must test for a negative result, not for zero.
  EXPECT_EQ(EscapedByteAt("%00", 0), 0);
  EXPECT_EQ(EscapedByteAt("a%41", 0), -1);  // no "%" there
  EXPECT_EQ(EscapedByteAt("%4", 0), -1);    // cut short
  EXPECT_EQ(EscapedByteAt("x%", 1), -1);
  // Each digit is checked by itself, so a bad one in either place refuses the escape.
  EXPECT_EQ(EscapedByteAt("%4g", 0), -1);
  EXPECT_EQ(EscapedByteAt("%g4", 0), -1);
}

}  // namespace
}  // namespace kestovan::text
