/*
 * Checks reading and writing of date-time text against Unix times fixed in advance. Several
 * spellings of one instant, with other zones, separators and fractions, must give the same
 * seconds. A parsed result holds the seconds, the nanoseconds after them and the offset where
 * reading stopped, and the final test sends written text back through the parser.
 */
#include "base/date_time.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace corvalune::base {
namespace {

constexpr std::int64_t kMarchFirst9 = 1'772'355'600;  // 2026-03-01T09:00:00Z

TEST(DateTimeText, Rfc3339ReadsZonesFractionsAndRefusesWhatIsNotADateTime) {
  struct Case {
    std::string_view text;
    std::string_view separators;
    std::optional<std::int64_t> seconds;
    // Counts forward from seconds even before the epoch: half a second before 1970 is -1 with
    // 500'000'000, which unix_millis turns into -1000 + 500 = -500.
    std::int32_t nanos = 0;
  };
  // The zone offset is subtracted: 10:30 at +01:30 is 09:00 UTC. Fractions are padded or cut to
  // nine digits, so .1239 gives 123'900'000.
  const Case cases[] = {
      {"2026-03-01T09:00:00Z", "Tt", kMarchFirst9},
      {"2026-03-01t09:00:00z", "Tt", kMarchFirst9},
      {"2026-03-01 10:30:00.1239+01:30", "Tt ", kMarchFirst9, 123'900'000},
      {"2026-03-01T04:00:00-05:00", "Tt", kMarchFirst9},
      {"2026-03-01T09:00:00.1234567891234Z", "Tt", kMarchFirst9, 123'456'789},
      // A leap second stays within its minute.
      {"2026-03-01T08:59:60Z", "Tt", kMarchFirst9 - 1},
      {"2024-02-29T00:00:00Z", "Tt", 1'709'164'800},
      {"1969-12-31T23:59:59.5Z", "Tt", -1, 500'000'000},
      {"2026-03-01 09:00:00Z", "Tt", std::nullopt},  // a space only where the caller allows it
      {"2026-02-30T09:00:00Z", "Tt", std::nullopt},
      {"2025-02-29T09:00:00Z", "Tt", std::nullopt},
      {"2026-03-01T24:00:00Z", "Tt", std::nullopt},
      {"2026-03-01T09:00:00", "Tt", std::nullopt},  // no zone
      {"2026-03-01T09:00:00.Z", "Tt", std::nullopt},
      {"2026-03-01T09:00:00+0100", "Tt", std::nullopt},
      {"2026-03-01T09:00:00+24:00", "Tt", std::nullopt},
      {"2026-03-01T09:00:00Z ", "Tt", std::nullopt},
      {"2026-3-01T09:00:00Z", "Tt", std::nullopt},
      {"", "Tt", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto time = parse_rfc3339(c.text, c.separators);
    ASSERT_EQ(time.has_value(), c.seconds.has_value()) << c.text;
    if (!time) continue;
    EXPECT_EQ(time->unix_seconds, *c.seconds) << c.text;
    EXPECT_EQ(time->nanos, c.nanos) << c.text;
    EXPECT_EQ(time->end, c.text.size()) << c.text;
  }
  EXPECT_EQ(parse_rfc3339("1969-12-31T23:59:59.5Z")->unix_millis(), -500);
}

TEST(DateTimeText, DatesAndDateTimesWithoutAZone) {
  // The constant is 20513 days plus 32400 seconds, so integer division drops the nine hours.
  EXPECT_EQ(parse_date("2026-03-01"), kMarchFirst9 / 86400);
  EXPECT_EQ(parse_date("2026-03-01T"), std::nullopt);
  EXPECT_EQ(parse_date("2026-13-01"), std::nullopt);
  EXPECT_EQ(parse_date_time("2026-03-01T09:00:00.1234567", "T")->unix_millis(), kMarchFirst9 * 1000 + 123);
  EXPECT_EQ(parse_date_time("2026-03-01T09:00:00Z", "T"), std::nullopt);
  EXPECT_EQ(parse_date_time("2026-03-01 09:00:00", "T"), std::nullopt);
  // Unlike parse_date_time, this accepts trailing text and reports where it stopped.
  const auto prefix = read_date_time("2026-03-01 09:00:00 and on", " ");
  ASSERT_TRUE(prefix);
  EXPECT_EQ(prefix->unix_seconds, kMarchFirst9);
  EXPECT_EQ(prefix->end, 19u);
}

TEST(DateTimeText, WritesUtcWithWholeSeconds) {
  EXPECT_EQ(format_rfc3339_utc(kMarchFirst9 * 1000 + 999), "2026-03-01T09:00:00Z");
  // Rounds down, not towards zero, which would print 1970.
  EXPECT_EQ(format_rfc3339_utc(-1), "1969-12-31T23:59:59Z");
  EXPECT_EQ(format_rfc3339_utc(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339_utc(253'402'300'799'000), "9999-12-31T23:59:59Z");
  // Whole seconds only, since writing drops the milliseconds.
  for (const std::int64_t millis : {std::int64_t{0}, kMarchFirst9 * 1000, std::int64_t{-86'400'000}})
    EXPECT_EQ(parse_rfc3339(format_rfc3339_utc(millis))->unix_millis(), millis);
}

}  // namespace
}  // namespace corvalune::base
