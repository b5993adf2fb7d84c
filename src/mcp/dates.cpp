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
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

bool valid_day(int year, int month, int day) {
  return month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(year, month);
}

}  // namespace

std::int64_t civil_to_unix(const CivilTime& time) {
  return base::days_from_civil(time.year, static_cast<unsigned>(time.month),
                               static_cast<unsigned>(time.day)) *
             86400 +
         time.hour * 3600 + time.minute * 60 + time.second;
}

std::optional<std::int64_t> parse_rfc3339(std::string_view text) {
  std::size_t at = 0;
  CivilTime time;
  const auto year = digits(text, at, 4);
  if (!year || !expect(text, at, '-')) return std::nullopt;
  const auto month = digits(text, at, 2);
  if (!month || !expect(text, at, '-')) return std::nullopt;
  const auto day = digits(text, at, 2);
  if (!day || at >= text.size() || (text[at] != 'T' && text[at] != 't' && text[at] != ' ')) return std::nullopt;
  ++at;
  const auto hour = digits(text, at, 2);
  if (!hour || !expect(text, at, ':')) return std::nullopt;
  const auto minute = digits(text, at, 2);
  if (!minute || !expect(text, at, ':')) return std::nullopt;
  const auto second = digits(text, at, 2);
  if (!second) return std::nullopt;
  if (at < text.size() && text[at] == '.') {
    ++at;
    const std::size_t start = at;
    while (at < text.size() && base::is_ascii_digit(text[at])) ++at;
    if (at == start) return std::nullopt;
  }
  if (at >= text.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (text[at] == 'Z' || text[at] == 'z') {
    ++at;
  } else if (text[at] == '+' || text[at] == '-') {
    const int sign = text[at] == '-' ? -1 : 1;
    ++at;
    const auto offset_hours = digits(text, at, 2);
    if (!offset_hours || !expect(text, at, ':')) return std::nullopt;
    const auto offset_minutes = digits(text, at, 2);
    if (!offset_minutes || *offset_hours > 23 || *offset_minutes > 59) return std::nullopt;
    offset = sign * (*offset_hours * 3600 + *offset_minutes * 60);
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  if (!valid_day(*year, *month, *day) || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  time = {*year, *month, *day, *hour, *minute, *second == 60 ? 59 : *second};
  return civil_to_unix(time) - offset;
}

std::optional<CivilTime> parse_calendar_date(std::string_view text) {
  std::size_t at = 0;
  const auto year = digits(text, at, 4);
  if (!year || !expect(text, at, '-')) return std::nullopt;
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
  if (!valid_day(time.year, time.month, time.day)) return std::nullopt;
  return time;
}

}  // namespace corvalune::mcp
