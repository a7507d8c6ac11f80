// internal/base/time.hpp
//
// A point in time as the orchestrator's records and peers carry it: whole seconds plus nanoseconds
// (0 to 999999999). The zero value means "no time" and is what an absent key, a JSON null and
// the peers' unset instant 0001-01-01T00:00:00Z all decode to. Seconds are counted from that
// instant internally, so 1970-01-01T00:00:00Z stays a real time distinct from zero; the
// interface speaks Unix seconds.
//
// Text form: RFC 3339. Parse accepts any offset ("Z" or "+hh:mm"/"-hh:mm") and up to nine
// fraction digits; Format writes UTC with the fraction's trailing zeros dropped
// ("2024-05-01T10:00:00Z", "2024-05-01T10:00:00.5Z"). A value type; thread-compatible.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace kestovan {

class Time {
 public:
  // Seconds from 1970-01-01T00:00:00Z to 0001-01-01T00:00:00Z.
  static constexpr int64_t kYearOneSeconds = -62135596800;

  constexpr Time() = default;
  // `nanos` is normalised into [0, 1e9); the instant 0001-01-01T00:00:00Z is the zero value.
  static Time FromUnix(int64_t seconds, int64_t nanos = 0);
  static Time FromSysTime(std::chrono::system_clock::time_point t);
  static Time Now();

  // Reads an RFC 3339 text ("2006-01-02T15:04:05.999999999Z07:00"). The empty text, a missing
  // offset, out-of-range fields or trailing characters fail.
  static Result<Time> Parse(std::string_view text);

  // RFC 3339 in UTC with the shortest fraction; the zero value gives "0001-01-01T00:00:00Z".
  std::string Format() const;

  constexpr bool IsZero() const { return seconds_ == 0 && nanos_ == 0; }
  constexpr int64_t UnixSeconds() const { return seconds_ + kYearOneSeconds; }
  constexpr int32_t Nanos() const { return nanos_; }
  std::chrono::system_clock::time_point ToSysTime() const;

  // The instant `d` later (earlier when negative). Adding to the zero value starts from year 1.
  Time Add(std::chrono::nanoseconds d) const;

  // Orders by instant; the zero value sorts as year 1, before every other instant.
  constexpr auto operator<=>(const Time& other) const = default;

 private:
  int64_t seconds_ = 0;  // since 0001-01-01T00:00:00Z
  int32_t nanos_ = 0;
};

// The text templates print a point in time as the reference language prints its time values:
// "2024-05-01 10:00:00.5 +0000 UTC" (always UTC here).
std::string TemplateString(const Time& t);

}  // namespace kestovan
