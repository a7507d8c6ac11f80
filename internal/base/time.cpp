/*
 * Converts between calendar text, system clock values and Time, which holds whole seconds and a
 * nanosecond part. FromUnix is where the parts are normalised, and Parse, Add and FromSysTime all
 * end in it. Parse goes from date to days through DaysFromCivil, and Format goes back through
 * CivilFromDays. Everything is kept in UTC: an offset is taken off while parsing and is not
 * remembered.
 */
#include "internal/base/time.hpp"

#include <fmt/format.h>

#include "internal/base/text.hpp"

namespace kestovan {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
constexpr int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is taken to start in March, so January and February belong to the year before and a
  // leap day falls at its end.
  y -= m <= 2;
  // Rounds down for negative years too, where plain division would round towards zero; yoe then
  // stays within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March: for 1 April, (153 * 1 + 2) / 5 = 31.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 moves day 0 from 0000-03-01 to 1970-01-01.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of DaysFromCivil, with the same March-based year; January and February get their
// year back in the return.
constexpr Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out first, so that dividing by 365 gives the year within the era.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

constexpr unsigned DaysInMonth(int64_t y, unsigned m) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// Reads exactly `n` decimal digits at `pos`, advancing it.
bool Digits(std::string_view s, size_t& pos, size_t n, int& out) {
  // Checked before any read. On failure pos stays where it was, though `out` may have changed.
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += n;
  return true;
}

bool Expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

Time Time::FromUnix(int64_t seconds, int64_t nanos) {
  seconds += nanos / kNanosPerSecond;
  nanos %= kNanosPerSecond;
  // Division rounds towards zero, so a negative rest borrows a second: 0 s and -1 ns become -1 s
  // and 999999999 ns.
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --seconds;
  }
  Time t;
  t.seconds_ = seconds - kYearOneSeconds;
  t.nanos_ = static_cast<int32_t>(nanos);
  return t;
}

Time Time::FromSysTime(std::chrono::system_clock::time_point tp) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch());
  return FromUnix(0, ns.count());
}

Time Time::Now() { return FromSysTime(std::chrono::system_clock::now()); }

std::chrono::system_clock::time_point Time::ToSysTime() const {
  const auto d = std::chrono::seconds(UnixSeconds()) + std::chrono::nanoseconds(nanos_);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(d));
}

Time Time::Add(std::chrono::nanoseconds d) const {
  // The sum may be negative or exceed a second; FromUnix carries it over.
  return FromUnix(UnixSeconds(), static_cast<int64_t>(nanos_) + d.count());
}

// Reads strictly from left to right, with pos moving past each part. The syntax is settled before
// any field's range is checked, and the two failures have different messages.
Result<Time> Time::Parse(std::string_view text) {
  auto bad = [&] { return Failf("parsing time {}: not an RFC 3339 time", text::Quote(text)); };
  size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!Digits(text, pos, 4, year) || !Expect(text, pos, '-') || !Digits(text, pos, 2, month) ||
      !Expect(text, pos, '-') || !Digits(text, pos, 2, day)) {
    return bad();
  }
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't')) return bad();
  ++pos;
  if (!Digits(text, pos, 2, hour) || !Expect(text, pos, ':') || !Digits(text, pos, 2, minute) ||
      !Expect(text, pos, ':') || !Digits(text, pos, 2, second)) {
    return bad();
  }
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t digits = 0;
    int64_t scale = kNanosPerSecond;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits after the ninth are accepted but dropped, not rounded. For ".5" scale falls to
      // 100000000 and nanos becomes 500000000.
      if (digits < 9) {
        scale /= 10;
        nanos += (text[pos] - '0') * scale;
      }
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad();
  }
  int64_t offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!Digits(text, pos, 2, oh) || !Expect(text, pos, ':') || !Digits(text, pos, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();
  // The month is tested first because DaysInMonth uses it as an index. Second 60 is refused.
  if (month < 1 || month > 12 || day < 1 ||
      static_cast<unsigned>(day) > DaysInMonth(year, static_cast<unsigned>(month)) || hour > 23 ||
      minute > 59 || second > 59) {
    return Failf("parsing time {}: field out of range", text::Quote(text));
  }
  const int64_t days =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The offset is subtracted to reach UTC: 12:00:00+02:00 is 10:00:00Z.
  return FromUnix(days * 86400 + hour * 3600 + minute * 60 + second - offset, nanos);
}

std::string Time::Format() const {
  const int64_t unix = UnixSeconds();
  int64_t days = unix / 86400;
  int64_t rem = unix % 86400;
  // Before 1970 the rest is negative: -1 becomes day -1 with 86399 seconds, 1969-12-31T23:59:59Z.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const Civil c = CivilFromDays(days);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day,
                                rem / 3600, rem / 60 % 60, rem % 60);
  if (nanos_ != 0) {
    std::string frac = fmt::format("{:09}", nanos_);
    // 500000000 shortens to "5"; nanos_ is not zero here, so a digit is left.
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

std::string TemplateString(const Time& t) {
  std::string text = t.Format();  // "2024-05-01T10:00:00.5Z"
  text[text.find('T')] = ' ';
  // Drops the "Z", since the zone is spelled out instead: "2024-05-01 10:00:00.5 +0000 UTC".
  text.pop_back();
  return text + " +0000 UTC";
}

}  // namespace kestovan
