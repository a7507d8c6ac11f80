/*
 * Feeds lists of variables to Interpolation, one Add at a time, and compares what Get, ComputeText
 * and KeyValues give back. The order within a list matters, because every Add is also a resolution
 * pass over the values already there. The tests of self-references and cycles go on adding
 * variables just to run more passes, which shows that the values settle or stay within the cap.
 */
#include "internal/utils/interpolations/interpolation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kestovan::interpolations {
namespace {

using Vars = std::vector<std::pair<std::string, std::string>>;

// A list of n variables gets n resolution passes: the first variable goes through all of them, the
// last through one.
Interpolation Build(const Vars& vars) {
  Interpolation in = Interpolation::New();
  for (const auto& [key, value] : vars) in.Add(key, value);
  return in;
}

TEST(InterpolationTest, ResolvesReferencesBetweenVariables) {
  struct Case {
    Vars vars;
    std::string key;
    std::string want;
  };
  // In the chain A=%B%, B=%C%, C=z, adding B turns A into %C%, and adding C then turns both A and
  // B into z.
  const Case cases[] = {
      {{{"HOST", "db"}, {"ADDR", "%HOST%:5432"}}, "ADDR", "db:5432"},
      {{{"ADDR", "%HOST%/x"}, {"HOST", "db"}}, "ADDR", "db/x"},  // resolved on arrival
      {{{"A", "1"}, {"A", "2"}, {"B", "%A%"}}, "B", "2"},        // last entry wins
      {{{"A", "1"}, {"A", "2"}, {"B", "%A%"}}, "A", "1"},        // Get: the first
      {{{"EMPTY", ""}, {"X", "[%EMPTY%]"}}, "X", "[]"},
      {{{"X", "%UNKNOWN%-%A-B%"}}, "X", "%UNKNOWN%-%A-B%"},
      {{{"A", "1"}, {"X", "%%A%%"}}, "X", "%1%"},
      {{{"A", "%B%"}, {"B", "%C%"}, {"C", "z"}}, "A", "z"},  // one level per Add
      {{{"A", "%B%"}, {"B", "%C%"}, {"C", "z"}}, "B", "z"},
      {{{"A", "1"}, {"X", "%A%%A%%A%"}}, "X", "111"},
      {{{"A", "%B%"}, {"B", "%A%-lit"}}, "B", "%B%-lit"},  // A becomes %A%-lit
      {{{"A", "5"}}, "MISSING", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Build(c.vars).Get(c.key), c.want) << c.key << " after " << c.vars.size();
  }
}

TEST(InterpolationTest, ReplacementsAreNotScannedAgainInAPass) {
  // When B arrives, A's %B% becomes "%C%"; C only resolves in A on the next Add.
  Interpolation in = Build({{"C", "c"}, {"A", "%B%"}, {"B", "%C%"}});
  EXPECT_EQ(in.Get("A"), "%C%");
  // B resolves in the same pass that gave A the text %C%: the look-up still held B's value from
  // before the pass.
  EXPECT_EQ(in.Get("B"), "c");
  in.Add("D", "d");
  EXPECT_EQ(in.Get("A"), "c");
}

TEST(InterpolationTest, ComputeTextUsesTheFirstEntryAndKeepsEmptyValues) {
  // The two entries for A tell the look-ups apart: ComputeText gives 1, where a %A% inside a
  // variable's value would become 2.
  Interpolation in = Build({{"A", "1"}, {"A", "2"}, {"EMPTY", ""}, {"HOST", "db"}});
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"%A%", "1"},
      {"[%EMPTY%]", "[%EMPTY%]"},
      {"100%", "100%"},
      {"%NOT-A-NAME%", "%NOT-A-NAME%"},
      {"%%A%", "%1"},
      {"%UNKNOWN%", "%UNKNOWN%"},
      {"%%", "%%"},
      {"%", "%"},
      {"", ""},
      {"%A%HOST%", "1HOST%"},  // matching consumes both percent signs
      {"x%HOST%:%A%y", "xdb:1y"},
      {"%A", "%A"},
  };
  for (const auto& c : cases) EXPECT_EQ(in.ComputeText(c.text), c.want) << c.text;
}

TEST(InterpolationTest, ComputeTextDoesNotRescanReplacements) {
  Interpolation in = Build({{"A", "%B%"}});
  in.Add("X", "%%");  // a later Add resolves nothing in A: B is still unknown
  EXPECT_EQ(in.ComputeText("%A%"), "%B%");
}

TEST(InterpolationTest, ASelfReferenceStaysAsWritten) {
  Interpolation in = Build({{"PATH", "%PATH%:/x"}, {"CMD", "run %PATH%"}});
  for (int i = 0; i < 60; ++i) in.Add("V" + std::to_string(i), "%PATH%");
  EXPECT_EQ(in.Get("PATH"), "%PATH%:/x");
  EXPECT_EQ(in.Get("CMD"), "run %PATH%");
  EXPECT_EQ(in.Get("V7"), "%PATH%");
  // ComputeText expands even a self-reference once; its result is not stored, so nothing can build
  // up.
  EXPECT_EQ(in.ComputeText("%CMD% then %PATH%"), "run %PATH% then %PATH%:/x");
}

TEST(InterpolationTest, ACycleFoldsIntoSelfReferencesAndStops) {
  Interpolation in = Build({{"A", "%B%x"}, {"B", "%A%y"}});
  // When B arrives the look-up holds A=%B%x and B=%A%y, so A becomes %A%y followed by x, and B
  // becomes %B%x followed by y. Each now names itself and is left alone.
  EXPECT_EQ(in.Get("A"), "%A%yx");
  EXPECT_EQ(in.Get("B"), "%B%xy");
  for (int i = 0; i < 60; ++i) in.Add("V" + std::to_string(i), "%A%%B%");
  EXPECT_EQ(in.Get("A"), "%A%yx");
  EXPECT_EQ(in.Get("B"), "%B%xy");
}

TEST(InterpolationTest, ACycleThatNeverFoldsIsCappedAt1MiB) {
  // A cycle of four whose references double on the way round: no value ever names itself.
  Interpolation in = Build({{"A", "%C%"}, {"B", "%D%%D%"}, {"C", "%B%"}, {"D", "%A%%A%"}});
  // These variables refer to nothing and only run passes. Once D has arrived A is %D%%D% and D is
  // %B%%B%, so the next pass makes A four times %B%.
  for (int i = 0; i < 22; ++i) in.Add("V" + std::to_string(i), "v");
  for (const auto& kv : in.KeyValues()) {
    EXPECT_LE(kv.Value.size(), Interpolation::kMaxValueSize) << kv.Key;
  }
  EXPECT_GT(in.Get("A").size(), Interpolation::kMaxValueSize / 4);  // it did grow up to the cap
}

TEST(InterpolationTest, AReplacementThatWouldPassTheCapLeavesThePlaceholder) {
  // Three bytes below the cap, so that up to three more characters fit beside the replacement for
  // %BIG%.
  const std::string big(Interpolation::kMaxValueSize - 3, 'x');
  struct Case {
    std::string value;
    bool replaced;
  };
  const Case cases[] = {
      {"%BIG%ab", true},     // 1 MiB - 1
      {"%BIG%abc", true},    // exactly 1 MiB
      {"%BIG%abcd", false},  // 1 MiB + 1
      {"%BIG%%S%", true},    // S adds 1: 1 MiB - 2
  };
  for (const auto& c : cases) {
    Interpolation in = Build({{"BIG", big}, {"S", "s"}, {"V", c.value}});
    const std::string v = in.Get("V");
    EXPECT_EQ(v.starts_with("xxx"), c.replaced) << c.value;
    EXPECT_LE(v.size(), Interpolation::kMaxValueSize) << c.value;
  }
}

TEST(InterpolationTest, AValueAddedAboveTheCapDoesNotGrowButMayShrink) {
  const std::string big(Interpolation::kMaxValueSize + 10, 'x');
  // GROWS starts 13 bytes above the cap, and "long" for %L% would add one more, so it stays.
  // SHRINKS starts 19 above; the two empty replacements take off 6 and "long" adds 1, which ends
  // at 14, still above the cap but below its start.
  Interpolation in = Build({{"E", ""}, {"L", "long"}, {"GROWS", "%L%" + big}});
  in.Add("SHRINKS", "%E%%E%%L%" + big);  // the emptied placeholders make room for "long"
  EXPECT_TRUE(in.Get("GROWS") == "%L%" + big);
  EXPECT_TRUE(in.Get("SHRINKS") == "long" + big);
}

TEST(InterpolationTest, KeysAndOrderStay) {
  Interpolation in = Build({{"B", "%A%"}, {"A", "1"}, {"B", "2"}});
  ASSERT_EQ(in.KeyValues().size(), 3u);
  EXPECT_EQ(in.KeyValues()[0].Key, "B");
  // The first B took its value when A arrived; the second B, added later, does not overwrite it.
  EXPECT_EQ(in.KeyValues()[0].Value, "1");
  EXPECT_EQ(in.KeyValues()[1].Key, "A");
  EXPECT_EQ(in.KeyValues()[2].Value, "2");
}

}  // namespace
}  // namespace kestovan::interpolations
