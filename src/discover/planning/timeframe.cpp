/*
 * Turns the words a question uses about time into a half-open window of unix seconds, [from, to),
 * and applies such windows at retrieval. run_timeframe_pass asks the model for a span, a kind and
 * a value, check_timeframe_reply tests them against the question, and resolve_timeframe computes
 * the period, with local_window turning calendar days into seconds. branch_time_window later reads
 * the period stored for a branch and gives its bounds. Values that cannot be read end as Any, so
 * they widen the search rather than empty it.
 */
#include "discover/planning/timeframe.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <date/date.h>
#include <fmt/format.h>

#include "base/text.h"
#include "discover/run/model_call.h"
#include "discover/words/planning_json.h"
#include "discover/words/planning_texts.h"
#include "discover/words/planning_words.h"
#include "discover/words/reply_extraction.h"
#include "discover/run/reply_schemas.h"
#include "discover/run/run_context.h"
#include "discover/run/switches.h"
#include "discover/run/text_matching.h"
#include "discover/words/texts.h"
#include "discover/words/words.h"

namespace corvalune::discover {
namespace {

using date::days;
using date::sys_days;
using date::year_month_day;

constexpr std::int64_t kDaySeconds = 86400;
constexpr std::int64_t kRecentSeconds = 2678400;  // 31 days

constexpr std::array<std::string_view, 7> kTimePrepositions = {"in", "for", "since", "during",
                                                               "в",  "с",   "за"};
// Compared as prefixes so that case endings match: "январе" begins with "январ" and gives 1. The
// fifth month is left out because question_names_month compares its forms whole.
constexpr std::array<std::pair<std::string_view, unsigned>, 11> kRussianStems = {{{"январ", 1},
                                                                                  {"феврал", 2},
                                                                                  {"март", 3},
                                                                                  {"апрел", 4},
                                                                                  {"июн", 6},
                                                                                  {"июл", 7},
                                                                                  {"август", 8},
                                                                                  {"сентябр", 9},
                                                                                  {"октябр", 10},
                                                                                  {"ноябр", 11},
                                                                                  {"декабр", 12}}};
// The position plus one is the month number and the first three letters are the abbreviation, so
// order and lower case matter.
constexpr std::array<std::string_view, 12> kMonthNames = {"january",   "february", "march",    "april",
                                                          "may",       "june",     "july",     "august",
                                                          "september", "october",  "november", "december"};

// Does no checking: 2025-02-30 converts to a value whose ok() is false, which parse_date,
// months_window and local_window test for.
year_month_day to_ymd(CalendarDate date) {
  return year_month_day{date::year{date.year}, date::month{date.month}, date::day{date.day}};
}

CalendarDate from_ymd(year_month_day ymd) {
  return {static_cast<std::int32_t>(static_cast<int>(ymd.year())), static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day())};
}

// Shifts the clock by the offset, then floors to the day. Flooring matters before 1970: now 0 at
// offset -3600 is second -3600, which belongs to 1969-12-31, while division toward zero would give
// 1970-01-01.
CalendarDate local_today(std::int64_t now, std::int32_t utc_offset) {
  const date::sys_seconds at{std::chrono::seconds(now + utc_offset)};
  return from_ymd(year_month_day{date::floor<days>(at)});
}

CalendarDate add_days(CalendarDate date, int count) {
  return from_ymd(year_month_day{sys_days(to_ymd(date)) + days(count)});
}

// Drops the day before adding, so no month length gets in the way, and the year carries:
// 2025-01-31 with -1 gives 2024-12-01.
CalendarDate first_of_month_plus(CalendarDate date, int months) {
  const date::year_month month = date::year{date.year} / date::month{date.month} + date::months(months);
  return from_ymd(month / date::day{1});
}

// "%Y-%m-%d": a year of digits, a month and a day of one or two digits, naming a real day.
std::optional<CalendarDate> parse_date(std::string_view text) {
  const auto first = text.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = text.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto year = text.substr(0, first);
  const auto month = text.substr(first + 1, second - first - 1);
  const auto day = text.substr(second + 1);
  // The length limits keep the numbers small enough that from_chars cannot overflow below. A
  // further dash lands in the day part and is refused here, as in "2025-03-03-1".
  if (!base::is_ascii_digits(year) || year.size() > 4 || !base::is_ascii_digits(month) || month.size() > 2 ||
      !base::is_ascii_digits(day) || day.size() > 2)
    return std::nullopt;
  CalendarDate date;
  std::from_chars(year.data(), year.data() + year.size(), date.year);
  std::from_chars(month.data(), month.data() + month.size(), date.month);
  std::from_chars(day.data(), day.data() + day.size(), date.day);
  if (!to_ymd(date).ok()) return std::nullopt;
  return date;
}

// Peels quotes, brackets and similar marks off both ends but leaves the inside alone: "(Last
// Month)" becomes "last month". Bytes from 0x80 up are kept, since they belong to UTF-8 letters.
std::string normalise_value(std::string_view value) {
  std::string_view text = base::trim(value);
  auto kept = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || static_cast<unsigned char>(c) >= 0x80;
  };
  while (!text.empty() && !kept(text.front())) text.remove_prefix(1);
  while (!text.empty() && !kept(text.back())) text.remove_suffix(1);
  return base::ascii_lower(text);
}

BranchTimeframe relative_window(RelativePeriod period, CalendarDate d, std::int32_t offset) {
  // ISO weekdays count from Monday as 1. For Wednesday 2025-03-05 that is 3 - 1 = 2 days back,
  // which gives Monday 2025-03-03.
  const unsigned weekday_from_monday = date::weekday{sys_days(to_ymd(d))}.iso_encoding() - 1;
  const CalendarDate monday = add_days(d, -static_cast<int>(weekday_from_monday));
  const CalendarDate month_start{d.year, d.month, 1};
  // Integer division groups the months in threes: August gives (8 - 1) / 3 * 3 + 1 = 7, so its
  // quarter starts in July.
  const CalendarDate quarter_start{d.year, (d.month - 1) / 3 * 3 + 1, 1};
  const CalendarDate year_start{d.year, 1, 1};
  switch (period) {
    case RelativePeriod::today:
      return local_window(d, add_days(d, 1), offset);
    case RelativePeriod::yesterday:
      return local_window(add_days(d, -1), d, offset);
    case RelativePeriod::this_week:
      return local_window(monday, add_days(monday, 7), offset);
    case RelativePeriod::last_week:
      return local_window(add_days(monday, -7), monday, offset);
    case RelativePeriod::this_month:
      return local_window(month_start, first_of_month_plus(month_start, 1), offset);
    case RelativePeriod::last_month:
      return local_window(first_of_month_plus(month_start, -1), month_start, offset);
    case RelativePeriod::this_quarter:
      return local_window(quarter_start, first_of_month_plus(quarter_start, 3), offset);
    case RelativePeriod::last_quarter:
      return local_window(first_of_month_plus(quarter_start, -3), quarter_start, offset);
    case RelativePeriod::this_year:
      return local_window(year_start, {d.year + 1, 1, 1}, offset);
    case RelativePeriod::last_year:
      return local_window({d.year - 1, 1, 1}, year_start, offset);
  }
  return BranchTimeframe::any();
}

// The month range is checked here through month_window, since parse_year_month accepts "2025-13"
// as 2025 and 13; that value ends as Any.
BranchTimeframe month_of(std::int32_t year, unsigned month, std::int32_t offset) {
  auto window = month_window(year, month);
  if (!window) return BranchTimeframe::any();
  return local_window(window->first, window->second, offset);
}

void log_timeframe_line(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
}

struct TimeframeReplyRecord {
  std::string span, kind, value;
};

Result<TimeframeReplyRecord> read_timeframe_record(std::string_view text) {
  auto object = TRY(planning_json::parse_object(text));
  TimeframeReplyRecord record;
  record.span = TRY(planning_json::text(object, "span"));
  record.kind = TRY(planning_json::text(object, "kind"));
  record.value = TRY(planning_json::text(object, "value"));
  return record;
}

}  // namespace

std::optional<unsigned> parse_month_name(std::string_view word) {
  for (unsigned i = 0; i < kMonthNames.size(); ++i) {
    if (word == kMonthNames[i] || word == kMonthNames[i].substr(0, 3)) return i + 1;
  }
  if (word == "sept") return 9;
  return std::nullopt;
}

// A doubtful May is skipped without ending the scan, so "may we see the march notes" gives 3,
// while "in may" gives 5.
std::optional<unsigned> question_names_month(std::string_view question) {
  const auto words = word_tokens(question);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const bool after_preposition = i > 0 && std::find(kTimePrepositions.begin(), kTimePrepositions.end(),
                                                      words[i - 1]) != kTimePrepositions.end();
    if (auto month = parse_month_name(words[i])) {
      if (*month != 5 || after_preposition) return month;
      continue;
    }
    // Compared whole because the two letters these forms share also begin "март", which a prefix
    // test would take for May.
    if (words[i] == "май" || words[i] == "мая" || words[i] == "мае") {
      if (after_preposition) return 5u;
      continue;
    }
    for (const auto& [stem, month] : kRussianStems) {
      if (words[i].starts_with(stem)) return month;
    }
  }
  return std::nullopt;
}

// Tells whether the year in the model's value came from the question itself. Whole digit runs are
// compared: for "2025-03-03" a question with "2025" passes, one with "12025" does not.
bool question_states_year(std::string_view question, std::string_view value) {
  if (value.size() < 4) return false;
  const std::string_view year = value.substr(0, 4);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (std::size_t i = 0; i < question.size();) {
    if (!digit(question[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < question.size() && digit(question[end])) ++end;
    if (end - i == 4 && question.substr(i, 4) == year) return true;
    // Jumps past the whole run, so the tail of a longer number is never tested as a year of its
    // own.
    i = end;
  }
  return false;
}

std::optional<std::pair<CalendarDate, CalendarDate>> month_window(std::int32_t year, unsigned month) {
  return months_window(year, month, 1);
}

std::optional<std::pair<CalendarDate, CalendarDate>> months_window(std::int32_t year, unsigned first_month,
                                                                   unsigned months) {
  // The upper limit leaves room for an end in the next year: December 32766 plus one month is
  // January 32767, the last year the date library holds.
  if (first_month < 1 || first_month > 12 || year < -32767 || year > 32766) return std::nullopt;
  const CalendarDate start{year, first_month, 1};
  const CalendarDate end = first_of_month_plus(start, static_cast<int>(months));
  if (!to_ymd(end).ok()) return std::nullopt;
  return std::pair{start, end};
}

BranchTimeframe local_window(CalendarDate start, CalendarDate end, std::int32_t utc_offset) {
  const auto a = to_ymd(start);
  const auto b = to_ymd(end);
  if (!a.ok() || !b.ok()) return BranchTimeframe::any();
  // Local midnight is the UTC midnight less the offset. For 2025-03-03 at offset 7200 that is
  // 20150 * 86400 - 7200 = 1740952800, or 22:00 UTC on the day before.
  const std::int64_t from = sys_days(a).time_since_epoch().count() * kDaySeconds - utc_offset;
  const std::int64_t to = sys_days(b).time_since_epoch().count() * kDaySeconds - utc_offset;
  // An empty or reversed pair becomes no limit instead of a window that nothing can fall into.
  if (from >= to) return BranchTimeframe::any();
  return BranchTimeframe::window(from, to);
}

// The sign is split off by hand because from_chars takes no leading plus. Neither number's range
// is checked here; resolve_timeframe and month_of do that.
std::optional<std::pair<std::int64_t, unsigned>> parse_year_month(std::string_view year,
                                                                  std::string_view month) {
  std::string_view digits = year;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (!base::is_ascii_digits(digits) || !base::is_ascii_digits(month)) return std::nullopt;
  std::int64_t y = 0;
  unsigned m = 0;
  if (std::from_chars(digits.data(), digits.data() + digits.size(), y).ec != std::errc()) return std::nullopt;
  if (std::from_chars(month.data(), month.data() + month.size(), m).ec != std::errc()) return std::nullopt;
  return std::pair{negative ? -y : y, m};
}

// Tries the accepted forms in turn: fixed words, relative periods, "since", a range, a single day,
// a year with a month, and last a bare month name.
BranchTimeframe resolve_timeframe(std::string_view value, std::int64_t now, std::int32_t utc_offset) {
  std::string text = normalise_value(value);
  if (text.empty()) return BranchTimeframe::any();
  if (text.starts_with("in ") || text.starts_with("in_")) text.erase(0, 3);
  if (text == "any" || text == "none" || text == "null") return BranchTimeframe::any();
  if (text == "recent" || text == "lately" || text == "recently") return BranchTimeframe::recent();
  const CalendarDate today = local_today(now, utc_offset);
  // A copy is changed, so "last month" finds "last_month" while the tests below still see the text
  // with its spaces.
  std::string underscored = text;
  std::replace(underscored.begin(), underscored.end(), ' ', '_');
  if (const auto period = kRelativePeriodWords.parse(underscored))
    return relative_window(*period, today, utc_offset);
  if (text.starts_with("since ") || text.starts_with("since_")) {
    // The rest after the six-character prefix is resolved as a value of its own, and only its
    // start is kept. A value without a fixed start, such as "recent", gives Any.
    const auto start = resolve_timeframe(std::string_view(text).substr(6), now, utc_offset);
    if (start.kind != BranchTimeframe::Kind::window) return BranchTimeframe::any();
    return BranchTimeframe::window(start.from, kOpenEnd);
  }
  if (const auto dots = text.find(".."); dots != std::string::npos) {
    const auto first = parse_date(base::trim(std::string_view(text).substr(0, dots)));
    const auto second = parse_date(base::trim(std::string_view(text).substr(dots + 2)));
    if (!first || !second) return BranchTimeframe::any();
    // The second day is part of the range, so the exclusive end is the day after it:
    // "2025-03-03..2025-03-09" ends as 2025-03-10 begins.
    return local_window(*first, add_days(*second, 1), utc_offset);
  }
  if (auto day = parse_date(text)) return local_window(*day, add_days(*day, 1), utc_offset);
  if (const auto dash = text.find('-'); dash != std::string::npos) {
    if (auto year_month = parse_year_month(std::string_view(text).substr(0, dash),
                                           std::string_view(text).substr(dash + 1))) {
      // The range is tested on the 64-bit year, before the cast below could wrap a large number
      // into a plausible one.
      if (year_month->first < -32767 || year_month->first > 32766) return BranchTimeframe::any();
      return month_of(static_cast<std::int32_t>(year_month->first), year_month->second, utc_offset);
    }
  }
  // With today in February 2025, "march" (3 > 2) is March 2024 and "february" is February 2025.
  if (auto month = parse_month_name(text)) {
    // The most recent such month, the current one included.
    const std::int32_t year = *month <= today.month ? today.year : today.year - 1;
    return month_of(year, *month, utc_offset);
  }
  return BranchTimeframe::any();
}

// A branch without a stored period has no limit. The recordings' start times are read only for a
// recent branch, whose window depends on them.
std::optional<std::pair<std::int64_t, std::int64_t>> branch_time_window(
    const RunContext& run, std::uint64_t index, std::span<const std::int64_t> starts) {
  if (!run.switches.timeframe_enabled()) return std::nullopt;
  auto found = run.contracts.branch_timeframes.find(index);
  if (found == run.contracts.branch_timeframes.end()) return std::nullopt;
  const auto& timeframe = found->second;
  switch (timeframe.kind) {
    case BranchTimeframe::Kind::any:
      return std::nullopt;
    case BranchTimeframe::Kind::window:
      return std::pair{timeframe.from, timeframe.to};
    case BranchTimeframe::Kind::recent: {
      if (starts.empty()) return std::pair{std::numeric_limits<std::int64_t>::min(), kOpenEnd};
      std::vector<std::int64_t> newest(starts.begin(), starts.end());
      std::sort(newest.begin(), newest.end(), std::greater<>());
      // Index 2 after the descending sort, or the oldest when there are fewer than three. With
      // recordings 10, 50 and 80 days old the window starts 80 days back; with three from this
      // week, 31 days back.
      const std::int64_t third = newest[std::min<std::size_t>(2, newest.size() - 1)];
      return std::pair{std::min(third, run.now - kRecentSeconds), kOpenEnd};
    }
  }
  return std::nullopt;
}

std::string local_date_text(std::int32_t utc_offset, std::int64_t unix_seconds) {
  std::int64_t local = 0;
  // A bound can be the int64 minimum, as branch_time_window returns for no recordings, and adding
  // a negative offset would overflow. The shift is dropped in that case.
  if (__builtin_add_overflow(unix_seconds, static_cast<std::int64_t>(utc_offset), &local))
    local = unix_seconds;
  const auto day = year_month_day{date::floor<days>(date::sys_seconds{std::chrono::seconds(local)})};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                     static_cast<unsigned>(day.day()));
}

std::string describe_window(const RunContext& run, std::int64_t from, std::int64_t to) {
  if (to == kOpenEnd) return "since " + local_date_text(run.utc_offset_seconds, from);
  // The end is exclusive, so one second is taken off to name the last day inside: an end at
  // midnight on 2025-03-10 prints 2025-03-09.
  return fmt::format("between {} and {}", local_date_text(run.utc_offset_seconds, from),
                     local_date_text(run.utc_offset_seconds, to - 1));
}

// Tests the quoted words first, then the kind, the form of the value and the period it resolves
// to. A set timeframe means accepted; otherwise reason holds the text for the retry prompt.
TimeframeVerdict check_timeframe_reply(std::string_view question, std::string_view span,
                                       std::string_view kind_text, std::string_view value_text,
                                       std::int64_t now, std::int32_t utc_offset) {
  TimeframeVerdict verdict;
  const auto kind = kTimeframeKindWords.parse_folded(kind_text);
  std::string value = folded(value_text);
  // None needs no quoted words, so it is answered before the span test. An unlisted kind is an
  // empty optional, which does not equal none, and is refused after the span.
  if (kind == TimeframeKind::none) {
    verdict.timeframe = BranchTimeframe::any();
    return verdict;
  }
  auto rejected = [&](std::string_view reason) {
    verdict.reason = std::string(reason);
    return verdict;
  };
  auto matched = find_phrase_in_text(question, span);
  if (!matched) return rejected(kSpanNotCopied);
  verdict.span = *matched;
  if (!kind) return rejected(kKindNotListed);
  std::string input;
  switch (*kind) {
    case TimeframeKind::none:  // answered before the span is checked
      verdict.timeframe = BranchTimeframe::any();
      return verdict;
    case TimeframeKind::recent:
      input = "recent";
      break;
    case TimeframeKind::month:
      if (!parse_month_name(value)) return rejected(kMonthNotName);
      input = value;
      break;
    case TimeframeKind::since:
      if (!parse_month_name(value)) {
        if (!parse_date(value)) return rejected(kSinceNotValue);
        // A date whose year the question never states is refused, so a year supplied by the model
        // alone cannot move the window.
        if (!question_states_year(question, value)) return rejected(kSinceYear);
      }
      input = "since " + value;
      break;
    case TimeframeKind::date:
      if (!parse_date(value)) return rejected(kDateNotValue);
      if (!question_states_year(question, value)) return rejected(kDateYear);
      input = value;
      break;
    case TimeframeKind::range: {
      const auto dots = value.find("..");
      if (dots == std::string::npos) return rejected(kRangeNotValue);
      const std::string left(base::trim(std::string_view(value).substr(0, dots)));
      const std::string right(base::trim(std::string_view(value).substr(dots + 2)));
      if (!parse_date(left) || !parse_date(right)) return rejected(kRangeNotValue);
      if (!question_states_year(question, left) || !question_states_year(question, right))
        return rejected(kRangeYear);
      input = value;
      break;
    }
    case TimeframeKind::relative:
      if (!kRelativePeriodWords.parse(value)) return rejected(kRelativeNotWord);
      input = value;
      break;
  }
  const auto resolved = resolve_timeframe(input, now, utc_offset);
  // A range with its ends reversed passes the form checks, yet local_window answers it with Any,
  // so the resolved period is tested too.
  if (!resolved.limits()) return rejected(kNoPeriod);
  verdict.timeframe = resolved;
  return verdict;
}

// An unreadable or refused reply uses up one of two attempts and leaves its reason for the next
// prompt; a missing reply ends the pass at once. pass_ran is set before the first call, so it
// stays true after such failures.
QuestionTimeframe run_timeframe_pass(RunContext& run, std::string_view question) {
  QuestionTimeframe result;
  if (!run.switches.timeframe_pass_enabled()) return result;
  result.pass_ran = true;
  const std::string first_user = fmt::format("Question: {}", question);
  std::string reason;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::string_view label = attempt == 0 ? "contract-timeframe" : "contract-timeframe-retry";
    std::string user =
        attempt == 0 ? first_user : fmt::format(fmt::runtime(kTimeframeRetryFormat), first_user, reason);
    auto outcome = call_model(run, label, kTimeframeInstruction, std::move(user), 96, 0.1f,
                              reply_schema(label, run.switches));
    if (outcome.kind != StageOutcome::Kind::reply) return result;  // no reply: no retry, no limit
    auto record = read_reply_value<TimeframeReplyRecord>(
        outcome.text, [](std::string_view text) { return read_timeframe_record(text); });
    if (!record) {
      reason = std::string(kTimeframeUnreadable);
      continue;
    }
    auto verdict = check_timeframe_reply(question, record->span, record->kind, record->value, run.now,
                                         run.utc_offset_seconds);
    const std::string_view kind = base::trim(record->kind);
    const std::string_view value = base::trim(record->value);
    if (!verdict.timeframe) {
      reason = verdict.reason;
      log_timeframe_line(fmt::format(fmt::runtime(kTimeframeRejectedFormat), base::trim(record->span), kind,
                                     value, reason));
      continue;
    }
    result.timeframe = *verdict.timeframe;
    result.span = verdict.span;
    // The month guard: a month the question names that the frozen period disagrees with is worth a line.
    if (auto month = question_names_month(question)) {
      const auto named = resolve_timeframe(kMonthNames[*month - 1], run.now, run.utc_offset_seconds);
      // A difference is only logged and the frozen period stands. It need not be a mistake: "since
      // march" names March, but its open end makes it differ from the month's window.
      if (named != result.timeframe) {
        log_timeframe_line(fmt::format(fmt::runtime(kTimeframeMonthFormat), *month,
                                       timeframe_debug_text(result.timeframe), verdict.span, kind, value));
      }
    }
    if (result.timeframe.limits()) {
      log_timeframe_line(fmt::format(fmt::runtime(kTimeframeReadFormat), verdict.span, kind, value,
                                     timeframe_debug_text(result.timeframe)));
    }
    return result;
  }
  result.timeframe = BranchTimeframe::any();
  return result;
}

}  // namespace corvalune::discover
