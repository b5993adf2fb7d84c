/*
 * Reads dates and times laid out at fixed columns, and writes a UTC timestamp. The readers build
 * on each other: read_date_time accepts a valid prefix and records in `end` where it stopped,
 * parse_date_time insists that nothing follows, and parse_rfc3339 requires a zone there and shifts
 * the result to UTC. Malformed or out-of-range text yields an empty optional, never a partly
 * filled value.
 */
#include "base/date_time.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace corvalune::base {
namespace {

// Exactly `count` ASCII digits at `at`.
std::optional<int> fixed_number(std::string_view text, std::size_t at, std::size_t count) {
  // Callers may pass any text length, since a field reaching past the end simply fails here.
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// "YYYY-MM-DD" at the start of `text`, as days since 1970-01-01.
std::optional<std::int64_t> read_date(std::string_view text) {
  const auto year = fixed_number(text, 0, 4), month = fixed_number(text, 5, 2),
             day = fixed_number(text, 8, 2);
  // The number tests come first: a day that was read proves at least 10 characters, so indexing
  // the dashes is in range.
  if (!year || !month || !day || text[4] != '-' || text[7] != '-') return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{*year},
                                         std::chrono::month{static_cast<unsigned>(*month)},
                                         std::chrono::day{static_cast<unsigned>(*day)}};
  // The digits alone allow 2023-02-29; without this test the conversion to days would roll it over
  // to 1 March.
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date).time_since_epoch().count();
}

}  // namespace

std::optional<std::int64_t> parse_date(std::string_view text) {
  // read_date looks only at the first 10 characters, so trailing text has to be refused here.
  if (text.size() != 10) return std::nullopt;
  return read_date(text);
}

std::optional<DateTimeText> read_date_time(std::string_view text, std::string_view separators) {
  // Exactly one character divides date and time, and it may be any of `separators`; an empty set
  // refuses every text.
  if (text.size() < 19 || separators.find(text[10]) == std::string_view::npos) return std::nullopt;
  const auto days = read_date(text);
  const auto hour = fixed_number(text, 11, 2), minute = fixed_number(text, 14, 2),
             second = fixed_number(text, 17, 2);
  if (!days || !hour || !minute || !second || text[13] != ':' || text[16] != ':') return std::nullopt;
  // Second 60 is let through for leap seconds, in any minute, and is counted as 59 below: 23:59:60
  // gives the same second as 23:59:59.
  if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  DateTimeText time;
  time.end = 19;
  if (time.end < text.size() && text[time.end] == '.') {
    const std::size_t first = ++time.end;
    while (time.end < text.size() && text[time.end] >= '0' && text[time.end] <= '9') {
      // Digits past the ninth are consumed but dropped, not rounded, which also keeps the value
      // below one billion.
      if (time.end - first < 9) time.nanos = time.nanos * 10 + (text[time.end] - '0');
      ++time.end;
    }
    if (time.end == first) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".5" reads as 5 and is multiplied by ten eight
    // times, giving 500000000.
    for (std::size_t digits = std::min<std::size_t>(time.end - first, 9); digits < 9; ++digits)
      time.nanos *= 10;
  }
  time.unix_seconds = *days * 86400 + *hour * 3600 + *minute * 60 + std::min(*second, 59);
  return time;
}

std::optional<DateTimeText> parse_date_time(std::string_view text, std::string_view separators) {
  auto time = read_date_time(text, separators);
  if (!time || time->end != text.size()) return std::nullopt;
  return time;
}

std::optional<DateTimeText> parse_rfc3339(std::string_view text, std::string_view separators) {
  auto time = read_date_time(text, separators);
  if (!time) return std::nullopt;
  const std::string_view zone = text.substr(time->end);
  if (zone == "Z" || zone == "z") {
    time->end = text.size();
    return time;
  }
  // The offset must be exactly a sign, two digits, a colon and two digits; a missing zone fails
  // here too, as its size is 0.
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return std::nullopt;
  const auto hours = fixed_number(zone, 1, 2), minutes = fixed_number(zone, 4, 2);
  if (!hours || !minutes || *hours > 23 || *minutes > 59) return std::nullopt;
  const std::int64_t offset = (*hours * 60 + *minutes) * 60;
  // Local time ahead of UTC is a later reading of the same instant, so plus subtracts: 12:00+02:00
  // loses 7200 seconds and becomes 10:00 UTC.
  time->unix_seconds += zone[0] == '+' ? -offset : offset;
  time->end = text.size();
  return time;
}

std::string format_rfc3339_utc(std::int64_t unix_millis) {
  // Rounds down before 1970 as well, where plain division would round towards zero: -1 ms becomes
  // second -1, and -1000 ms also stays -1.
  const std::int64_t seconds = unix_millis >= 0 ? unix_millis / 1000 : -((-unix_millis + 999) / 1000);
  const auto day =
      std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds{std::chrono::seconds{seconds}});
  const std::chrono::year_month_day date{day};
  // With the day floored too, this is 0 to 86399 even for negative times: second -1 falls on day
  // -1 with 86399 left, printed as 1969-12-31T23:59:59Z.
  const std::int64_t rest = seconds - std::chrono::sys_seconds{day}.time_since_epoch().count();
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
  return text;
}

}  // namespace corvalune::base
