#pragma once
// The period a question limits its answer to: the timeframe pass that reads it once per question, the
// resolver that turns a normalised value ("last_month", "december", "2025-03-03..2025-03-09", "since
// march") into a window of local days, and the helpers retrieval uses to apply a branch's period.
//
// Every computation uses the run's fixed clock (`now` and `utc_offset`), so "today" means the same day for
// every stage of a run; daylight-saving changes inside a period are not followed.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "discover/run/branch_record.h"
#include "discover/words/vocabulary.h"

namespace corvalune::discover {

struct RunContext;

// The kinds of period the timeframe pass replies with.
enum class TimeframeKind : std::uint8_t { none, recent, relative, month, date, range, since };
inline constexpr Vocabulary<TimeframeKind, 7> kTimeframeKindWords{{{
    {TimeframeKind::none, "none"},
    {TimeframeKind::recent, "recent"},
    {TimeframeKind::relative, "relative"},
    {TimeframeKind::month, "month"},
    {TimeframeKind::date, "date"},
    {TimeframeKind::range, "range"},
    {TimeframeKind::since, "since"},
}}};
// The periods named relative to the question's day.
enum class RelativePeriod : std::uint8_t {
  today,
  yesterday,
  this_week,
  last_week,
  this_month,
  last_month,
  this_quarter,
  last_quarter,
  this_year,
  last_year
};
inline constexpr Vocabulary<RelativePeriod, 10> kRelativePeriodWords{{{
    {RelativePeriod::today, "today"},
    {RelativePeriod::yesterday, "yesterday"},
    {RelativePeriod::this_week, "this_week"},
    {RelativePeriod::last_week, "last_week"},
    {RelativePeriod::this_month, "this_month"},
    {RelativePeriod::last_month, "last_month"},
    {RelativePeriod::this_quarter, "this_quarter"},
    {RelativePeriod::last_quarter, "last_quarter"},
    {RelativePeriod::this_year, "this_year"},
    {RelativePeriod::last_year, "last_year"},
}}};

struct CalendarDate {
  std::int32_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  bool operator==(const CalendarDate&) const = default;
};

// Never fails: an unreadable value is Any.
BranchTimeframe resolve_timeframe(std::string_view value, std::int64_t now, std::int32_t utc_offset);
// "january" / "jan" … ("sept" too) to 1..12; exact lower-case words only.
std::optional<unsigned> parse_month_name(std::string_view word);
// The first month the question names (English, or Russian stems; "may"/"май" only after a time preposition).
std::optional<unsigned> question_names_month(std::string_view question);
// The value's first four bytes occur in the question as a run of exactly four ASCII digits.
bool question_states_year(std::string_view question, std::string_view value);
// (first day of the month, first day of the next month), or none outside 1..12 or the calendar.
std::optional<std::pair<CalendarDate, CalendarDate>> month_window(std::int32_t year, unsigned month);
std::optional<std::pair<CalendarDate, CalendarDate>> months_window(std::int32_t year, unsigned first_month,
                                                                   unsigned months);
// Local midnight to local midnight at the fixed offset; Any unless start < end.
BranchTimeframe local_window(CalendarDate start, CalendarDate end, std::int32_t utc_offset);
std::optional<std::pair<std::int64_t, unsigned>> parse_year_month(std::string_view year,
                                                                  std::string_view month);

// The branch's [from, to) at retrieval, or none for no limit. A recent branch covers at least the last 31
// days and at least the three newest of the given recordings.
std::optional<std::pair<std::int64_t, std::int64_t>> branch_time_window(const RunContext& run,
                                                                        std::uint64_t index,
                                                                        std::span<const std::int64_t> starts);
// "since {date}" for an open end, else "between {first day} and {last day}".
std::string describe_window(const RunContext& run, std::int64_t from, std::int64_t to);
// The local date at the offset as "%Y-%m-%d".
std::string local_date_text(std::int32_t utc_offset, std::int64_t unix_seconds);

// The question's period as the pass froze it.
struct QuestionTimeframe {
  bool pass_ran = false;  // false: switched off, each branch reads its own timeframe
  BranchTimeframe timeframe;
  std::string span;  // the question's words the pass quoted (empty for none)
};
// At most two model calls; never fails (the worst outcome is Any).
QuestionTimeframe run_timeframe_pass(RunContext& run, std::string_view question);

// One checked reply of the pass: the period and the quoted words, or the reason it was rejected.
struct TimeframeVerdict {
  std::optional<BranchTimeframe> timeframe;
  std::string span;
  std::string reason;
};
TimeframeVerdict check_timeframe_reply(std::string_view question, std::string_view span,
                                       std::string_view kind, std::string_view value, std::int64_t now,
                                       std::int32_t utc_offset);

}  // namespace corvalune::discover
