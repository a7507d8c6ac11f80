/*
 * Checks the strict and the loose uuid test, and that refusals quote the value with its special
 * characters escaped.
 */
#include "internal/metadata/uuid.hpp"

#include <gtest/gtest.h>

namespace kestovan::metadata {
namespace {

TEST(Uuid, AcceptsOnlyTheTextualForm) {
  EXPECT_TRUE(IsUuid("5e6f7a8b-0000-4abc-8def-0123456789ab"));
  EXPECT_TRUE(IsUuid("5E6F7A8B-0000-4ABC-8DEF-0123456789AB"));
  // Two of these have 35 and 37 characters. Those with a digit in place of the first dash, a "g",
  // a "]" or a line break have exactly 36, so only the check of each position can refuse them.
  for (const char* bad :
       {"", "5e6f7a8b", "5e6f7a8b-0000-4abc-8def-0123456789a",
        "5e6f7a8b-0000-4abc-8def-0123456789abc", "5e6f7a8b00000-4abc-8def-0123456789ab",
        "5e6f7a8g-0000-4abc-8def-0123456789ab", "5e6f7a8b-0000-4abc-8def-0123456789a]",
        "5e6f7a8b-0000-4abc-8def-012345678\n9a"}) {
    EXPECT_FALSE(IsUuid(bad)) << bad;
  }
  auto refused = CheckUuid("remote name", "x]\n[y");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid remote name \"x]\\n[y\"");
}

TEST(Uuid, TheLooserFormTakesHexDigitsAndDashesOnly) {
  // A lone "-" passes, since this form asks for no digit.
  for (const char* good : {"5e6f7a8b-0000-4abc-8def-0123456789ab", "5E6F7A8B", "-", "0-0"}) {
    EXPECT_TRUE(IsUuidForm(good)) << good;
  }
  for (const char* bad : {"", "g1", "5e6f7a8b\"", "5e6f7a8b }}", "5e6f\n7a8b", "5e6f 7a8b"}) {
    EXPECT_FALSE(IsUuidForm(bad)) << bad;
  }
  auto refused = CheckUuidForm("instance uuid", "a\"b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid instance uuid \"a\\\"b\"");
}

}  // namespace
}  // namespace kestovan::metadata
