#pragma once
// The host's own date reading, so that no model ever does date arithmetic: a short literal date
// expression ("last month", "since 5 March 2024", "до завтра", "2024年3月5日", "2024-03-05") becomes a
// half-open range of local calendar days counted from a reference date, and the calendar expressions
// found in a turn are listed with their overlap with a requested period. English, Russian and Chinese
// wordings are read; anything else (an unknown phrase, a month without a year, a day that does not
// exist, a date outside 0000-01-01 … 9999-12-31) gives no period rather than a guess.
//
// Local dates are always the run's: a Unix time becomes a date by the run's one UTC offset, and every
// step after that is calendar arithmetic on days, so a day with a daylight-saving change is one day.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvalune::discover::dialogue_graph::periods {

using Date = std::chrono::sys_days;

// [start, end) in local calendar days; an absent side is open. A resolved expression never has both
// sides open.
struct Period {
  std::optional<Date> start;
  std::optional<Date> end;
  bool operator==(const Period&) const = default;
};

// A date expression found in a turn: its text, its byte range [start, end) in the turn, its period.
struct CalendarMention {
  std::string quote;
  std::size_t start = 0;
  std::size_t end = 0;
  Period period;
};

// The date of year/month/day when it is a real date within the representable range.
std::optional<Date> make_date(int year, unsigned month, unsigned day);
// "YYYY-MM-DD".
std::string date_text(Date date);
// The local calendar date of a Unix time at the offset; none outside the representable range.
std::optional<Date> local_date(std::int64_t unix_seconds, std::int32_t utc_offset_seconds);

// 1 … 12 for an English, Russian or Chinese month name (already lower-cased); none for anything else,
// abbreviations included.
std::optional<unsigned> month_from_word(std::string_view word);
// [first day of the month, first day of the next).
std::optional<Period> month_period(int year, unsigned month);
// [date, next day).
std::optional<Period> day_period(Date date);

// Reads a literal date expression relative to `reference` (trimmed of white space and of ! " ' . : ; ?
// at both ends, lower-cased, an optional leading from/until operator).
std::optional<Period> resolve_date_expression(std::string_view text, Date reference);

// {"end", "start"} with "YYYY-MM-DD" dates, null for an open side.
nlohmann::json period_json(std::optional<Date> start, std::optional<Date> end);
nlohmann::json period_json(const Period& period);
// Whether two periods share a day (open sides unbounded; periods that only touch do not overlap).
bool overlaps(const Period& requested, const Period& period);

// The mentions of a turn's text: every run of 1 to 6 words (split at Unicode white space), trimmed of
// ! " ' , . : ; ? at both ends, that reads as a period relative to `reference`, in the order found.
std::vector<CalendarMention> find_calendar_mentions(std::string_view text, Date reference);

// One step over a turn's mentions: the next mention object {"overlaps_requested_period", "period",
// "quote"}, skipping a mention whose range lies strictly inside another's; none at the end.
struct MentionWalk {
  std::span<const CalendarMention> mentions;
  std::size_t next = 0;
  std::optional<Period> requested;
};
std::optional<nlohmann::json> calendar_mentions_next(MentionWalk& walk);

}  // namespace corvalune::discover::dialogue_graph::periods
