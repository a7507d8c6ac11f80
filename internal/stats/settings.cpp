/*
 * Turns duration texts and two environment variables into typed values. ParseDuration consumes its
 * text pair by pair, number then unit, scaling each through UnitNanos; the environment readers
 * fall back to the defaults when parsing fails. Nothing is cached, so each call sees the current
 * environment.
 */
#include "internal/stats/settings.hpp"

#include <charconv>
#include <cstdlib>
#include <string>

namespace kestovan::stats {
namespace {

// Nanoseconds per unit, or nothing for an unknown unit.
std::optional<double> UnitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  // The two non-ASCII spellings look alike but differ in bytes: micro sign and Greek mu.
  if (unit == "us" || unit == "µs" || unit == "μs") return 1e3;
  if (unit == "ms") return 1e6;
  if (unit == "s") return 1e9;
  if (unit == "m") return 60e9;
  if (unit == "h") return 3600e9;
  return std::nullopt;
}

bool IsNumberChar(char c) { return (c >= '0' && c <= '9') || c == '.'; }

}  // namespace

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Tested after the sign is gone, so "-0" passes too; the loop would reject it for lacking a
  // unit.
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return std::nullopt;
  double total = 0;
  while (!text.empty()) {
    size_t numberEnd = 0;
    while (numberEnd < text.size() && IsNumberChar(text[numberEnd])) ++numberEnd;
    double number = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + numberEnd, number);
    // from_chars stops at a second dot: "1.2.3s" yields 1.2 with end short of numberEnd, so it
    // fails.
    if (numberEnd == 0 || error != std::errc() || end != text.data() + numberEnd) {
      return std::nullopt;
    }
    text.remove_prefix(numberEnd);
    size_t unitEnd = 0;
    while (unitEnd < text.size() && !IsNumberChar(text[unitEnd])) ++unitEnd;
    auto nanos = UnitNanos(text.substr(0, unitEnd));
    if (!nanos) return std::nullopt;
    // "1m30s" adds 60e9, then 30e9: 90e9 nanoseconds.
    total += number * *nanos;
    text.remove_prefix(unitEnd);
  }
  // Kept just below the int64_t maximum, about 9.22e18, since casting an out-of-range double is
  // undefined.
  if (total > 9.2e18) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<int64_t>(negative ? -total : total));
}

int PortFromEnvironment() {
  const char* value = std::getenv("STATS_PORT");
  if (value == nullptr) return kDefaultPort;
  std::string_view text(value);
  int port = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return kDefaultPort;
  }
  return port;
}

std::chrono::nanoseconds CacheTTLFromEnvironment() {
  const char* value = std::getenv("STATS_CACHE_TTL");
  if (value == nullptr) return kDefaultCacheTTL;
  return ParseDuration(value).value_or(kDefaultCacheTTL);
}

}  // namespace kestovan::stats
