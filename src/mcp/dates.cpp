/*
 * Turns calendar text into checked date fields and date fields into Unix seconds. Parsing walks
 * the text with one position that moves on as each part matches, and a date is returned only if
 * the whole text was used and the day exists. civil_to_unix does no range checks, so its caller
 * must pass valid fields.
 */
#include "mcp/dates.h"

#include "base/clock.h"
#include "base/text.h"

namespace corvalune::mcp {
namespace {

// Exactly `count` digits at `at`; advances past them.
std::optional<int> digits(std::string_view text, std::size_t& at, std::size_t count) {
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!base::is_ascii_digit(text[at + i])) return std::nullopt;
    value = value * 10 + (text[at + i] - '0');
  }
  at += count;
  return value;
}

bool expect(std::string_view text, std::size_t& at, char c) {
  if (at >= text.size() || text[at] != c) return false;
  ++at;
  return true;
}

bool is_leap(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be 1 to 12 because it indexes the table; valid_day tests it first for that
  // reason.
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

bool valid_day(int year, int month, int day) {
  return month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(year, month);
}

}  // namespace

// Whole days times 86400 plus the time of day: 1970-01-02 01:00:00 gives 86400 + 3600 = 90000.
std::int64_t civil_to_unix(const CivilTime& time) {
  return base::days_from_civil(time.year, static_cast<unsigned>(time.month),
                               static_cast<unsigned>(time.day)) *
             86400 +
         time.hour * 3600 + time.minute * 60 + time.second;
}

std::optional<CivilTime> parse_calendar_date(std::string_view text) {
  std::size_t at = 0;
  const auto year = digits(text, at, 4);
  if (!year || !expect(text, at, '-')) return std::nullopt;
  // Reads one or two digits and stops, so a third digit fails at the next check: "2024-2-9"
  // passes, "2024-002-09" does not.
  auto part = [&](int& out) {
    const std::size_t start = at;
    int value = 0;
    while (at < text.size() && base::is_ascii_digit(text[at]) && at - start < 2)
      value = value * 10 + (text[at++] - '0');
    if (at == start) return false;
    out = value;
    return true;
  };
  CivilTime time;
  time.year = *year;
  if (!part(time.month) || !expect(text, at, '-') || !part(time.day) || at != text.size()) return std::nullopt;
  // Refuses days that are well written but do not exist: 2023-02-29 fails, 2024-02-29 passes.
  if (!valid_day(time.year, time.month, time.day)) return std::nullopt;
  return time;
}

}  // namespace corvalune::mcp
