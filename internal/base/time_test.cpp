/*
 * Holds Time to one mapping between RFC 3339 text, Unix seconds and the year-one zero value.
 * Accepted texts run through Parse and back through Format, refused texts must fail in Parse, and
 * the last test covers the zero value, ordering, arithmetic and the template form.
 */
#include "internal/base/time.hpp"

#include <gtest/gtest.h>

namespace kestovan {
namespace {

TEST(TimeTest, ParsesAndFormatsRfc3339) {
  struct Case {
    std::string_view in;
    int64_t unix;
    int32_t nanos;
    std::string_view out;
  };
  // 12:00 at +02:00 is 10:00 UTC, so the first two rows share 1714557600; 10:00 at -00:30 is 10:30
  // UTC, 1800 s more. Twelve fraction digits are cut to nine, and before 1970 the fraction still
  // counts forward from second -1.
  const Case cases[] = {
      {"2024-05-01T10:00:00Z", 1714557600, 0, "2024-05-01T10:00:00Z"},
      {"2024-05-01T12:00:00+02:00", 1714557600, 0, "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00.500-00:30", 1714559400, 500000000, "2024-05-01T10:30:00.5Z"},
      {"1970-01-01T00:00:00Z", 0, 0, "1970-01-01T00:00:00Z"},
      {"1969-12-31T23:59:59.123456789123Z", -1, 123456789, "1969-12-31T23:59:59.123456789Z"},
      {"2024-02-29t23:59:59z", 1709251199, 0, "2024-02-29T23:59:59Z"},
  };
  for (const auto& c : cases) {
    auto t = Time::Parse(c.in);
    ASSERT_TRUE(t.has_value()) << c.in;
    EXPECT_EQ(t->UnixSeconds(), c.unix) << c.in;
    EXPECT_EQ(t->Nanos(), c.nanos) << c.in;
    EXPECT_FALSE(t->IsZero()) << c.in;
    EXPECT_EQ(t->Format(), c.out) << c.in;
  }
}

TEST(TimeTest, RefusesWhatIsNotRfc3339) {
  for (std::string_view in :
       {"", "2024-05-01", "2024-05-01T10:00:00", "2024-05-01 10:00:00Z", "2024-13-01T10:00:00Z",
        "2023-02-29T10:00:00Z", "2024-05-01T24:00:00Z", "2024-05-01T10:00:60Z",
        "2024-05-01T10:00:00.Z", "2024-05-01T10:00:00Zx", "2024-05-01T10:00:00+0200"}) {
    EXPECT_FALSE(Time::Parse(in).has_value()) << in;
  }
}

TEST(TimeTest, YearOneIsTheZeroValue) {
  auto t = Time::Parse("0001-01-01T00:00:00Z");
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(t->IsZero());
  EXPECT_EQ(*t, Time());
  EXPECT_EQ(Time().Format(), "0001-01-01T00:00:00Z");
  EXPECT_LT(Time(), Time::FromUnix(0));
  EXPECT_LT(Time::FromUnix(10, 5), Time::FromUnix(10, 6));
  EXPECT_EQ(Time::FromUnix(100).Add(std::chrono::minutes(2)), Time::FromUnix(220));
  // One nanosecond before 0 borrows a second, which keeps the nanoseconds in [0, 1e9).
  EXPECT_EQ(Time::FromUnix(0, -1), Time::FromUnix(-1, 999999999));
  EXPECT_EQ(TemplateString(Time()), "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(TemplateString(Time::FromUnix(1714557600, 500000000)),
            "2024-05-01 10:00:00.5 +0000 UTC");
}

}  // namespace
}  // namespace kestovan
