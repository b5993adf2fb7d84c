#pragma once
// The date texts MCP grants and tool arguments accept: RFC 3339 date-times and "%Y-%m-%d" calendar dates.

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvalune::mcp {

struct CivilTime {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// Seconds since the epoch of the reading taken as UTC (proleptic Gregorian calendar).
std::int64_t civil_to_unix(const CivilTime& time);

// Year, month and day joined by "-" (month and day with one or two digits), a real calendar day.
std::optional<CivilTime> parse_calendar_date(std::string_view text);

}  // namespace corvalune::mcp
