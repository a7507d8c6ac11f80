#include "config/embed.hpp"

#include <gtest/gtest.h>

namespace kestovan::embed {
namespace {

TEST(EmbedTest, TheFiveBuiltInSetsAreNamedByTheirDirectory) {
  for (std::string_view name :
       {"config/envoy", "config/lb", "config/monitoring", "config/spire", "config/wireguard"}) {
    EXPECT_EQ(Set(name).name, name);
  }
}

TEST(EmbedTest, UnknownSetsAndFilesAreAbsent) {
  EXPECT_TRUE(Set("config/nope").files.empty());
  EXPECT_EQ(Find("config/nope", "x"), std::nullopt);
  EXPECT_EQ(Find("config/lb", "no-such-file"), std::nullopt);
}

}  // namespace
}  // namespace kestovan::embed
