/*
 * Checks ParseDuration against a table, then the environment readers with variables unset, valid
 * and malformed. The environment is shared by the whole process, so the second test clears both
 * variables before and after.
 */
#include "internal/stats/settings.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace kestovan::stats {
namespace {

using namespace std::chrono_literals;

TEST(ParseDuration, TheWorkersDurationTexts) {
  // The last four rows fail differently: no unit, no number, unknown unit, second dot.
  const std::pair<const char*, std::optional<std::chrono::nanoseconds>> cases[] = {
      {"15s", 15s},         {"1m0s", 60s},       {"1h30m", 90min},     {"1.5s", 1500ms},
      {"250ms", 250ms},     {"0", 0s},           {"-2s", -2s},         {"", std::nullopt},
      {"15", std::nullopt}, {"s", std::nullopt}, {"3d", std::nullopt}, {"1.2.3s", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(ParseDuration(text), expected) << text;
}

TEST(Settings, FromTheEnvironmentWithDefaults) {
  ::unsetenv("STATS_PORT");
  ::unsetenv("STATS_CACHE_TTL");
  EXPECT_EQ(PortFromEnvironment(), 8080);
  EXPECT_EQ(CacheTTLFromEnvironment(), 15s);
  ::setenv("STATS_PORT", "9889", 1);
  ::setenv("STATS_CACHE_TTL", "1m0s", 1);
  EXPECT_EQ(PortFromEnvironment(), 9889);
  EXPECT_EQ(CacheTTLFromEnvironment(), 60s);
  ::setenv("STATS_PORT", "98x", 1);
  ::setenv("STATS_CACHE_TTL", "soon", 1);
  // Neither the parsed prefix 98 nor the earlier 9889 may survive.
  EXPECT_EQ(PortFromEnvironment(), 8080);
  EXPECT_EQ(CacheTTLFromEnvironment(), 15s);
  ::unsetenv("STATS_PORT");
  ::unsetenv("STATS_CACHE_TTL");
}

}  // namespace
}  // namespace kestovan::stats
