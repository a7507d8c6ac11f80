#include "internal/utils/servicecron/schedule.hpp"

#include <date/date.h>
#include <date/tz.h>

#include <array>
#include <charconv>
#include <exception>
#include <vector>

#include "internal/base/text.hpp"

namespace kestovan::servicecron {
namespace {

struct FieldRange {
  std::string_view what;
  unsigned min;
  unsigned max;
  // Names accepted in place of numbers, by value from `min` (empty: none).
  const std::array<std::string_view, 12>* names;
};

constexpr std::array<std::string_view, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 12> kDayNames = {"sun", "mon", "tue", "wed", "thu", "fri",
                                                        "sat", "",    "",    "",    "",    ""};

constexpr FieldRange kMinute{"minute", 0, 59, nullptr};
constexpr FieldRange kHour{"hour", 0, 23, nullptr};
constexpr FieldRange kDayOfMonth{"day of month", 1, 31, nullptr};
constexpr FieldRange kMonth{"month", 1, 12, &kMonthNames};
constexpr FieldRange kDayOfWeek{"day of week", 0, 6, &kDayNames};

constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kDescriptors = {{
    {"@yearly", "0 0 1 1 *"},
    {"@annually", "0 0 1 1 *"},
    {"@monthly", "0 0 1 * *"},
    {"@weekly", "0 0 * * 0"},
    {"@daily", "0 0 * * *"},
    {"@midnight", "0 0 * * *"},
    {"@hourly", "0 * * * *"},
}};

constexpr auto kSearchLimit = date::years{5};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::vector<std::string_view> SplitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !IsBlank(text[i])) ++i;
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  return fields;
}

std::vector<std::string_view> SplitOn(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// A number or, where the field has names, a name of the field.
Result<unsigned> ParseValue(std::string_view text, const FieldRange& field) {
  if (field.names != nullptr) {
    for (size_t i = 0; i < field.names->size(); ++i) {
      const std::string_view name = (*field.names)[i];
      if (!name.empty() && text::EqualFold(text, name)) return field.min + unsigned(i);
    }
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return Failf("invalid {} value {}", field.what, text::Quote(text));
  }
  if (value < field.min || value > field.max) {
    return Failf("{} value {} out of range {}-{}", field.what, value, field.min, field.max);
  }
  return value;
}

struct ParsedField {
  uint64_t bits = 0;
  bool any = false;  // started with "*" or "?"
};

// One comma-separated part: "*", "?", "n", "a-b", each optionally followed by "/step".
Result<void> ParsePart(std::string_view part, const FieldRange& field, ParsedField& out) {
  const std::vector<std::string_view> range_and_step = SplitOn(part, '/');
  if (range_and_step.size() > 2) return Failf("invalid {} {}", field.what, text::Quote(part));
  const std::string_view range = range_and_step[0];
  unsigned first = field.min;
  unsigned last = field.max;
  if (range == "*" || range == "?") {
    out.any = true;
  } else {
    const std::vector<std::string_view> bounds = SplitOn(range, '-');
    if (bounds.size() > 2) return Failf("invalid {} range {}", field.what, text::Quote(range));
    auto low = ParseValue(bounds[0], field);
    if (!low) return Fail(low.error());
    first = *low;
    if (bounds.size() == 2) {
      auto high = ParseValue(bounds[1], field);
      if (!high) return Fail(high.error());
      last = *high;
    } else if (range_and_step.size() == 1) {
      last = first;  // a single value; "a/s" runs to the field's maximum
    }
    if (first > last) {
      return Failf("{} range {} starts after it ends", field.what, text::Quote(range));
    }
  }
  unsigned step = 1;
  if (range_and_step.size() == 2) {
    const std::string_view step_text = range_and_step[1];
    const auto [end, ec] =
        std::from_chars(step_text.data(), step_text.data() + step_text.size(), step);
    if (step_text.empty() || ec != std::errc() || end != step_text.data() + step_text.size() ||
        step == 0) {
      return Failf("{} step must be a positive number, got {}", field.what, text::Quote(step_text));
    }
  }
  for (unsigned value = first; value <= last; value += step) out.bits |= uint64_t{1} << value;
  return {};
}

Result<ParsedField> ParseField(std::string_view text, const FieldRange& field) {
  ParsedField parsed;
  for (std::string_view part : SplitOn(text, ',')) {
    if (auto status = ParsePart(part, field, parsed); !status) return Fail(status.error());
  }
  return parsed;
}

}  // namespace

Result<const date::time_zone*> LoadLocation(std::string_view name) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return Failf("unknown time zone {}", name);
  }
}

Result<Schedule> ParseStandard(std::string_view expression, const date::time_zone* zone) {
  std::string_view rest = text::TrimSpace(expression);
  for (std::string_view prefix : {std::string_view("TZ="), std::string_view("CRON_TZ=")}) {
    if (!rest.starts_with(prefix)) continue;
    size_t end = prefix.size();
    while (end < rest.size() && !IsBlank(rest[end])) ++end;
    auto located = LoadLocation(rest.substr(prefix.size(), end - prefix.size()));
    if (!located)
      return Fail(Wrap(fmt::format("invalid cron expression {}", text::Quote(expression)),
                       located.error()));
    zone = *located;
    rest = text::TrimSpace(rest.substr(end));
    break;
  }
  if (rest.empty()) return Failf("empty cron expression {}", text::Quote(expression));

  std::string_view fields_text = rest;
  if (rest.starts_with('@')) {
    fields_text = {};
    for (const auto& [name, expansion] : kDescriptors) {
      if (text::EqualFold(rest, name)) fields_text = expansion;
    }
    if (fields_text.empty()) return Failf("unknown cron descriptor {}", text::Quote(rest));
  }
  const std::vector<std::string_view> fields = SplitFields(fields_text);
  if (fields.size() != 5) {
    return Failf("cron expression {} has {} fields, expected 5", text::Quote(expression),
                 fields.size());
  }

  const std::array<const FieldRange*, 5> ranges = {&kMinute, &kHour, &kDayOfMonth, &kMonth,
                                                   &kDayOfWeek};
  std::array<ParsedField, 5> parsed;
  for (size_t i = 0; i < fields.size(); ++i) {
    auto field = ParseField(fields[i], *ranges[i]);
    if (!field) {
      return Fail(
          Wrap(fmt::format("invalid cron expression {}", text::Quote(expression)), field.error()));
    }
    parsed[i] = *field;
  }

  Schedule schedule;
  schedule.minutes_ = parsed[0].bits;
  schedule.hours_ = uint32_t(parsed[1].bits);
  schedule.days_of_month_ = uint32_t(parsed[2].bits);
  schedule.months_ = uint16_t(parsed[3].bits);
  schedule.days_of_week_ = uint8_t(parsed[4].bits);
  schedule.any_day_of_month_ = parsed[2].any;
  schedule.any_day_of_week_ = parsed[4].any;
  schedule.zone_ = zone;
  return schedule;
}

bool Schedule::DayMatches(unsigned day_of_month, unsigned day_of_week) const {
  const bool dom = (days_of_month_ >> day_of_month) & 1u;
  const bool dow = (days_of_week_ >> day_of_week) & 1u;
  if (any_day_of_month_ || any_day_of_week_) return dom && dow;
  return dom || dow;
}

std::optional<TimePoint> Schedule::Next(TimePoint t) const {
  using std::chrono::ceil;
  using std::chrono::floor;
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;

  // The first whole second after t, then the first whole local minute at or after it.
  const date::sys_seconds after = floor<seconds>(t) + seconds{1};
  date::local_seconds local = ceil<minutes>(zone_->to_local(after));
  const date::local_seconds limit = local + kSearchLimit;

  // Walks local civil time: a month that does not match skips to the next month, a day to the
  // next day, an hour to the next hour, a minute to the next minute.
  while (local <= limit) {
    const date::local_days day = floor<date::days>(local);
    const date::year_month_day ymd{day};
    if (!((months_ >> unsigned(ymd.month())) & 1u)) {
      local = date::local_days{(ymd.year() / ymd.month() + date::months{1}) / 1};
      continue;
    }
    if (!DayMatches(unsigned(ymd.day()), date::weekday{day}.c_encoding())) {
      local = day + date::days{1};
      continue;
    }
    const auto hour = floor<hours>(local - day);
    if (!((hours_ >> hour.count()) & 1u)) {
      local = day + hour + hours{1};
      continue;
    }
    const auto minute = floor<minutes>(local - day - hour);
    if (!((minutes_ >> minute.count()) & 1u)) {
      local += minutes{1};
      continue;
    }

    const date::local_info info = zone_->get_info(local);
    date::sys_seconds instant;
    switch (info.result) {
      case date::local_info::nonexistent:
        instant = info.first.end;  // the end of the gap
        break;
      case date::local_info::ambiguous:
      case date::local_info::unique:
        instant = date::sys_seconds{local.time_since_epoch()} - info.first.offset;
        break;
    }
    // Inside the repeated hour the first occurrence may already be past.
    if (instant >= after) return instant;
    local += minutes{1};
  }
  return std::nullopt;
}

}  // namespace kestovan::servicecron
