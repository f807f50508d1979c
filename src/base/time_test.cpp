/*
 * Checks time conversion in both directions against fixed Unix values, then feeds formatted text
 * back through the parser. The tables cover times before 1970, leap days, fractions and zone
 * offsets, and the refusals cover both bad syntax and years outside the range of Time. Only one
 * check reads the real clock.
 */
#include "base/time.h"

#include <gtest/gtest.h>

namespace tl {
namespace {

TEST(TimeFormatTest, RFC3339InUTC) {
  struct Case {
    Time t;
    std::string whole, nano;
  };
  const Case cases[] = {
      {FromUnix(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {FromUnix(1136214245, 999'999'999), "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.999999999Z"},
      {FromUnix(1709210096, 120'000'000), "2024-02-29T12:34:56Z", "2024-02-29T12:34:56.12Z"},
      {FromUnix(-1, 500'000'000), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.5Z"},  // the fraction is floored
      {FromUnixMilli(951782400001), "2000-02-29T00:00:00Z", "2000-02-29T00:00:00.001Z"},
      {FromUnix(7258118399), "2199-12-31T23:59:59Z", "2199-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    // The same instant goes through both formatters, so each row shows the fraction dropped by one
    // and kept by the other.
    EXPECT_EQ(FormatRFC3339(c.t), c.whole);
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
  }
}

TEST(TimeUnixTest, Conversions) {
  Time t = FromUnix(12, 345'678'901);
  EXPECT_EQ(Unix(t), 12);
  EXPECT_EQ(UnixMilli(t), 12'345);
  EXPECT_EQ(UnixNano(t), 12'345'678'901);
  // A whole number of milliseconds divides without remainder, so truncation toward zero does not
  // disturb the negative value.
  EXPECT_EQ(UnixMilli(FromUnixMilli(-5)), -5);
  // The clock moves on, so only a lower bound can be checked.
  EXPECT_GT(Unix(Now()), 1'600'000'000);
}

TEST(TimeParseTest, AcceptsFractionsAndOffsets) {
  struct Case {
    std::string in;
    int64_t unixNano;
  };
  // Rows with an offset name the same instant as the "Z" rows: 00:34:05.25 on January 3 less 09:30
  // is 15:04:05.25 on January 2.
  const Case cases[] = {
      {"2006-01-02T15:04:05Z", 1136214245'000'000'000},
      {"2006-01-02T15:04:05.5Z", 1136214245'500'000'000},
      {"2006-01-02T15:04:05.123456789Z", 1136214245'123'456'789},
      {"2006-01-02T15:04:05.1234567899Z", 1136214245'123'456'789},  // extra digits dropped
      {"2006-01-02T08:04:05-07:00", 1136214245'000'000'000},
      {"2006-01-03T00:34:05.25+09:30", 1136214245'250'000'000},
      {"1969-12-31T23:59:59Z", -1'000'000'000},
      {"2024-02-29T00:00:00+00:00", 1709164800'000'000'000},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    // The assertion stops the test before an error result is dereferenced below.
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().message();
    EXPECT_EQ(UnixNano(*t), c.unixNano) << c.in;
  }
}

TEST(TimeParseTest, RejectsMalformed) {
  // Each text breaks one rule or more: "+0700" has five characters where a zone needs six, and the
  // last entry ends after its fraction with no zone at all.
  for (const char* in : {"", "2006-01-02", "2006-01-02 15:04:05Z", "2006-01-02T15:04:05", "2006-01-02T15:04:05z",
                         "2006-13-02T15:04:05Z", "2023-02-29T00:00:00Z", "2006-01-02T24:00:00Z",
                         "2006-01-02T15:60:05Z", "2006-01-02T15:04:05+0700", "2006-01-02T15:04:05+24:00",
                         "2006-01-02T15:04:05.Z", "2006-01-02T15:04:05Zjunk", "06-01-02T15:04:05Z",
                         "2006-01-02T15:04:05.5"}) {
    auto t = ParseRFC3339(in);
    EXPECT_FALSE(t.has_value()) << in;
  }
  // Time holds 64-bit nanoseconds, so far years are refused rather than wrapped.
  EXPECT_FALSE(ParseRFC3339("9999-12-31T23:59:59Z").has_value());
  // The syntax is valid here; the range check on the seconds refuses it.
  EXPECT_FALSE(ParseRFC3339("0001-01-01T00:00:00Z").has_value());
  auto t = ParseRFC3339("nope");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(), "parsing time \"nope\" as \"2006-01-02T15:04:05Z07:00\": invalid syntax");
}

TEST(TimeParseTest, RoundTripsFormatNano) {
  // The fraction is written as ".0102003", so the trip covers leading zeros and trimmed trailing
  // ones.
  Time t = FromUnix(1700000000, 10'200'300);
  auto back = ParseRFC3339(FormatRFC3339Nano(t));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, t);
}

}  // namespace
}  // namespace tl
