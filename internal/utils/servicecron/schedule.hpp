// internal/utils/servicecron/schedule.hpp
//
// Cron expressions and their activation times. An expression is five fields separated by
// blanks (minute 0-59, hour 0-23, day of month 1-31, month 1-12 or JAN-DEC, day of week 0-6
// or SUN-SAT, names in any case), each "*", "?", a number, a range "a-b", a step "*/s",
// "a-b/s" or "a/s" (a to the field's maximum), or a comma list of these; or one of the
// descriptors @yearly, @annually, @monthly, @weekly, @daily, @midnight, @hourly. A leading
// "TZ=<zone> " or "CRON_TZ=<zone> " names the zone the fields are read in; otherwise the
// caller's zone applies.
//
// Day of month and day of week: when both are restricted a day matching either one counts;
// when one of them starts with "*" or "?", a day must match both.
//
// Next(t) is the first whole second strictly after t at which the expression matches in its
// zone, looked for up to five years ahead. Daylight-saving changes: a local time that does
// not exist (inside a spring-forward gap) fires once, at the end of the gap; a local time that
// occurs twice (the repeated hour of a fall-back) fires at its first occurrence only.
//
// Pure once parsed; a Schedule may be shared between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace date {
class time_zone;
}

namespace kestovan::servicecron {

using TimePoint = std::chrono::system_clock::time_point;

// The zone database's entry for `name` ("Europe/Paris"), or "unknown time zone <name>".
Result<const date::time_zone*> LoadLocation(std::string_view name);

class Schedule {
 public:
  // The first matching whole second strictly after `t`; nullopt when none comes within five
  // years (an expression such as "0 0 30 2 *").
  std::optional<TimePoint> Next(TimePoint t) const;

  const date::time_zone* zone() const { return zone_; }

 private:
  friend Result<Schedule> ParseStandard(std::string_view expression, const date::time_zone* zone);

  // Bit n set: value n matches.
  uint64_t minutes_ = 0;
  uint32_t hours_ = 0;
  uint32_t days_of_month_ = 0;
  uint16_t months_ = 0;
  uint8_t days_of_week_ = 0;
  // The day field starts with "*" or "?" (then both day fields must match).
  bool any_day_of_month_ = false;
  bool any_day_of_week_ = false;
  const date::time_zone* zone_ = nullptr;

  bool DayMatches(unsigned day_of_month, unsigned day_of_week) const;
};

// Parses `expression` in the standard syntax above; `zone` (not null) applies unless the expression
// names its own. Fails on an empty expression, a wrong number of fields, a value out of its
// field's range, a reversed range, a step of 0, an unknown descriptor or name, or an unknown
// zone.
Result<Schedule> ParseStandard(std::string_view expression, const date::time_zone* zone);

}  // namespace kestovan::servicecron
