// internal/stats/settings.hpp
//
// The exporter's two settings, read from the environment when asked: STATS_PORT (a decimal
// port, 8080 when unset or not a number) and STATS_CACHE_TTL (a duration text such as "15s" or
// "1m30s", 15 seconds when unset or invalid). ParseDuration reads the duration texts the
// worker writes (text::FormatDuration): a sequence of numbers, each with one of the units
// "ns", "us", "µs", "ms", "s", "m", "h", with an optional leading sign; "0" alone is zero.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace kestovan::stats {

inline constexpr int kDefaultPort = 8080;
inline constexpr std::chrono::seconds kDefaultCacheTTL{15};

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

int PortFromEnvironment();
std::chrono::nanoseconds CacheTTLFromEnvironment();

}  // namespace kestovan::stats
