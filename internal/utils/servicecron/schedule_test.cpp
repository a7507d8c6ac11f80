#include "internal/utils/servicecron/schedule.hpp"

#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>

#include <cstdio>

namespace kestovan::servicecron {
namespace {

using std::chrono::milliseconds;

// "2026-03-29 01:00:00" read as UTC.
TimePoint Utc(const std::string& text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  EXPECT_EQ(
      std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &year, &month, &day, &hour, &minute, &second),
      6)
      << text;
  return date::sys_days{date::year{year} / month / day} + std::chrono::hours{hour} +
         std::chrono::minutes{minute} + std::chrono::seconds{second};
}

std::string Show(std::optional<TimePoint> t) {
  if (!t) return "never";
  return date::format("%Y-%m-%d %H:%M:%S UTC", std::chrono::floor<milliseconds>(*t));
}

const date::time_zone* Paris() { return *LoadLocation("Europe/Paris"); }

struct NextCase {
  std::string name;
  std::string expression;
  TimePoint after;
  std::optional<TimePoint> expected;
};

// Instants are UTC; Paris is UTC+1 in winter and UTC+2 in summer. In 2026 summer time starts
// on 29 March (02:00 local jumps to 03:00) and ends on 25 October (03:00 goes back to 02:00).
TEST(ScheduleNext, FirstMatchingWholeSecondStrictlyAfter) {
  const std::vector<NextCase> cases = {
      {"daily at 02:00 local", "0 2 * * *", Utc("2026-01-10 00:00:00"), Utc("2026-01-10 01:00:00")},
      {"an activation instant itself is not after", "0 2 * * *", Utc("2026-01-10 01:00:00"),
       Utc("2026-01-11 01:00:00")},
      {"a fraction before the activation", "0 2 * * *",
       Utc("2026-01-10 00:59:59") + milliseconds(999), Utc("2026-01-10 01:00:00")},
      {"a fraction after the activation", "0 2 * * *",
       Utc("2026-01-10 01:00:00") + milliseconds(400), Utc("2026-01-11 01:00:00")},
      {"step over the whole field", "*/15 * * * *", Utc("2026-01-10 10:07:00"),
       Utc("2026-01-10 10:15:00")},
      {"list of a value and a range", "5,10-12 * * * *", Utc("2026-01-10 10:10:30"),
       Utc("2026-01-10 10:11:00")},
      {"start with a step runs to the maximum", "50/5 * * * *", Utc("2026-01-10 10:56:00"),
       Utc("2026-01-10 11:50:00")},
      {"range with a step", "10-20/5 3 * * *", Utc("2026-01-10 02:16:00"),
       Utc("2026-01-10 02:20:00")},
      {"month and weekday names in any case", "0 9 * jan-MAR Mon-Fri", Utc("2026-01-03 12:00:00"),
       Utc("2026-01-05 08:00:00")},
      {"month skips to the next year", "0 0 1 DEC *", Utc("2026-12-01 00:00:00"),
       Utc("2027-11-30 23:00:00")},
      {"both days restricted: either matches", "0 0 13 * 5", Utc("2026-02-01 00:00:00"),
       Utc("2026-02-05 23:00:00")},
      {"day of week unrestricted: the day of month decides", "0 0 13 * *",
       Utc("2026-02-01 00:00:00"), Utc("2026-02-12 23:00:00")},
      {"question mark leaves a day field unrestricted", "0 0 ? * 5", Utc("2026-02-01 00:00:00"),
       Utc("2026-02-05 23:00:00")},
      {"hourly", "@hourly", Utc("2026-01-10 10:00:00"), Utc("2026-01-10 11:00:00")},
      {"daily", "@daily", Utc("2026-01-10 10:00:00"), Utc("2026-01-10 23:00:00")},
      {"midnight", "@midnight", Utc("2026-01-10 10:00:00"), Utc("2026-01-10 23:00:00")},
      {"weekly on Sunday", "@weekly", Utc("2026-01-10 10:00:00"), Utc("2026-01-10 23:00:00")},
      {"monthly", "@monthly", Utc("2026-01-10 10:00:00"), Utc("2026-01-31 23:00:00")},
      {"yearly", "@yearly", Utc("2026-01-10 10:00:00"), Utc("2026-12-31 23:00:00")},
      {"annually", "@annually", Utc("2026-01-10 10:00:00"), Utc("2026-12-31 23:00:00")},
      {"own zone with TZ=", "TZ=UTC 0 2 * * *", Utc("2026-01-10 00:00:00"),
       Utc("2026-01-10 02:00:00")},
      {"own zone with CRON_TZ=", "CRON_TZ=America/New_York 0 2 * * *", Utc("2026-01-10 00:00:00"),
       Utc("2026-01-10 07:00:00")},
      {"leap day", "0 0 29 2 *", Utc("2026-03-01 00:00:00"), Utc("2028-02-28 23:00:00")},
      {"a date that never comes", "0 0 30 2 *", Utc("2026-01-01 00:00:00"), std::nullopt},
      // Spring forward: 02:30 does not exist on 29 March; it fires once at the end of the gap.
      {"nonexistent time fires at the end of the gap", "30 2 * * *", Utc("2026-03-28 12:00:00"),
       Utc("2026-03-29 01:00:00")},
      {"after the gap the next day follows", "30 2 * * *", Utc("2026-03-29 01:00:00"),
       Utc("2026-03-30 00:30:00")},
      {"several times in the gap fire once", "*/15 2 * * *", Utc("2026-03-29 01:00:00"),
       Utc("2026-03-30 00:00:00")},
      {"summer time after the change", "0 12 * * *", Utc("2026-03-29 00:00:00"),
       Utc("2026-03-29 10:00:00")},
      // Fall back: 02:30 comes at 00:30 UTC (summer time) and again at 01:30 UTC.
      {"ambiguous time fires at its first occurrence", "30 2 * * *", Utc("2026-10-24 12:00:00"),
       Utc("2026-10-25 00:30:00")},
      {"and not at its second", "30 2 * * *", Utc("2026-10-25 00:30:00"),
       Utc("2026-10-26 01:30:00")},
      {"inside the repeated hour the next unique time follows", "*/30 * * * *",
       Utc("2026-10-25 01:10:00"), Utc("2026-10-25 02:00:00")},
  };
  for (const NextCase& c : cases) {
    auto schedule = ParseStandard(c.expression, Paris());
    ASSERT_TRUE(schedule) << c.name << ": " << schedule.error().message();
    EXPECT_EQ(Show(schedule->Next(c.after)), Show(c.expected))
        << c.name << " (" << c.expression << ")";
  }
}

TEST(ScheduleParse, RefusesMalformedExpressions) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "empty cron expression \"\""},
      {"   ", "empty cron expression \"   \""},
      {"TZ=Europe/Paris ", "empty cron expression \"TZ=Europe/Paris \""},
      {"* * * *", "cron expression \"* * * *\" has 4 fields, expected 5"},
      {"* * * * * *", "cron expression \"* * * * * *\" has 6 fields, expected 5"},
      {"60 * * * *", "invalid cron expression \"60 * * * *\": minute value 60 out of range 0-59"},
      {"* 24 * * *", "hour value 24 out of range 0-23"},
      {"* * 0 * *", "day of month value 0 out of range 1-31"},
      {"* * * 13 *", "month value 13 out of range 1-12"},
      {"* * * * 7", "day of week value 7 out of range 0-6"},
      {"*/0 * * * *", "minute step must be a positive number, got \"0\""},
      {"1-5/ * * * *", "minute step must be a positive number, got \"\""},
      {"5-1 * * * *", "minute range \"5-1\" starts after it ends"},
      {"1,,2 * * * *", "invalid minute value \"\""},
      {"a * * * *", "invalid minute value \"a\""},
      {"* * * * SUNDAY", "invalid day of week value \"SUNDAY\""},
      {"1-2-3 * * * *", "invalid minute range \"1-2-3\""},
      {"@every 5m", "unknown cron descriptor \"@every 5m\""},
      {"TZ=Mars/Olympus 0 0 * * *", "unknown time zone Mars/Olympus"},
  };
  for (const auto& [expression, message] : cases) {
    auto schedule = ParseStandard(expression, Paris());
    ASSERT_FALSE(schedule) << expression;
    EXPECT_NE(schedule.error().message().find(message), std::string::npos)
        << expression << ": " << schedule.error().message();
  }
}

TEST(LoadLocation, UnknownZoneIsAnErrorValue) {
  auto zone = LoadLocation("Europe/Pariss");
  ASSERT_FALSE(zone);
  EXPECT_EQ(zone.error().message(), "unknown time zone Europe/Pariss");
  ASSERT_TRUE(LoadLocation("Europe/Paris"));
}

}  // namespace
}  // namespace kestovan::servicecron
