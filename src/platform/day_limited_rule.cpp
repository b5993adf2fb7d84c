/*
 * Expands a sub-daily rule by walking calendar days and opening a library iterator on the days
 * that pass the day limits. The caller runs classify first; create then builds the walker from a
 * rule that came back as day_limited, and next hands out occurrences one by one. A null iterator_
 * means no day is open, which makes next call start_next_day for another. The count and the end
 * are applied in next, across the whole walk, because the iterators are made afresh for each day
 * and know neither.
 */
#include "platform/day_limited_rule.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <string_view>
#include <utility>

#include "base/clock.h"

namespace corvalune::platform::calendar_store {
namespace {

constexpr std::string_view kWeekdays[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};

bool sub_daily(ICalRecurrenceFrequency frequency) {
  return frequency == I_CAL_SECONDLY_RECURRENCE || frequency == I_CAL_MINUTELY_RECURRENCE ||
         frequency == I_CAL_HOURLY_RECURRENCE;
}

// Expects a frequency that sub_daily accepts; anything but secondly and minutely comes out as
// 3600.
std::int64_t unit_seconds(ICalRecurrenceFrequency frequency) {
  return frequency == I_CAL_SECONDLY_RECURRENCE ? 1 : frequency == I_CAL_MINUTELY_RECURRENCE ? 60 : 3600;
}

// The rule's parts as the library writes them ("FREQ=SECONDLY;BYMONTH=2"), name and value apart.
std::vector<std::pair<std::string, std::string>> rule_parts(ICalRecurrence* rule) {
  std::vector<std::pair<std::string, std::string>> out;
  gchar* text = i_cal_recurrence_to_string(rule);
  std::string_view rest = text ? text : "";
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find(';'), rest.size());
    const std::string_view part = rest.substr(0, end);
    // The last part has no ';' after it, so end equals the size and the clamp keeps remove_prefix
    // within the view.
    rest.remove_prefix(std::min(end + 1, rest.size()));
    const std::size_t equals = part.find('=');
    if (equals == std::string_view::npos) continue;
    out.emplace_back(std::string(part.substr(0, equals)), std::string(part.substr(equals + 1)));
  }
  // The views above point into this text, so it can go only once the parts have been copied into
  // strings.
  g_free(text);
  return out;
}

// The entries are views into the caller's text and must not outlive it. "1,,2" yields an empty
// middle entry, which numbers and weekdays both turn down.
std::vector<std::string_view> split_list(std::string_view list) {
  std::vector<std::string_view> out;
  while (!list.empty()) {
    const std::size_t end = std::min(list.find(','), list.size());
    out.push_back(list.substr(0, end));
    list.remove_prefix(std::min(end + 1, list.size()));
  }
  return out;
}

// A list of whole numbers; none when an entry is not one.
std::optional<std::set<int>> numbers(std::string_view list) {
  std::set<int> out;
  for (std::string_view entry : split_list(list)) {
    // from_chars takes a leading '-' but not a '+', so "+5" has to lose its sign first.
    if (!entry.empty() && entry.front() == '+') entry.remove_prefix(1);
    int value = 0;
    const auto [end, error] = std::from_chars(entry.data(), entry.data() + entry.size(), value);
    // Checking the end as well refuses entries that merely begin with a number, such as "1MO".
    if (error != std::errc() || end != entry.data() + entry.size()) return std::nullopt;
    out.insert(value);
  }
  return out;
}

// Plain weekdays (1 Sunday … 7 Saturday); none when one is numbered ("1MO") or unknown.
std::optional<std::set<int>> weekdays(std::string_view list) {
  std::set<int> out;
  for (std::string_view entry : split_list(list)) {
    const auto found = std::find(std::begin(kWeekdays), std::end(kWeekdays), entry);
    if (found == std::end(kWeekdays)) return std::nullopt;
    out.insert(static_cast<int>(found - std::begin(kWeekdays)) + 1);
  }
  return out;
}

bool leap(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap(year) ? 29 : kDays[month - 1];
}

// The calendar library keeps a value's fields as it read them: an invitation may start on the 16th of
// month 87, which no day of the walk can be.
bool real_date(int year, int month, int day) {
  // The month is tested first because days_in_month uses it as a table index without a check.
  return month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(year, month);
}

// Counts days from 1970-01-01, which is 0; earlier dates are negative.
std::int64_t day_number(int year, int month, int day) {
  return base::days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
}

// A value's wall-clock fields as seconds, whatever its zone: the library steps a rule on these.
std::int64_t wall_seconds(ICalTime* time) {
  return day_number(i_cal_time_get_year(time), i_cal_time_get_month(time), i_cal_time_get_day(time)) * 86400 +
         i_cal_time_get_hour(time) * 3600 + i_cal_time_get_minute(time) * 60 + i_cal_time_get_second(time);
}

}  // namespace

// An unsupported part wins wherever it stands in the rule. FREQ=HOURLY;BYDAY=MO is day_limited,
// FREQ=HOURLY;BYDAY=1MO is unsupported, and FREQ=HOURLY;INTERVAL=2 is other. Passing here is what
// lets create dereference the parsed lists without testing them.
DayLimitedRule::Kind DayLimitedRule::classify(ICalRecurrence* rule) {
  if (!sub_daily(i_cal_recurrence_get_freq(rule))) return Kind::other;
  bool limited = false;
  for (const auto& [name, value] : rule_parts(rule)) {
    if (name == "BYMONTH" || name == "BYMONTHDAY" || name == "BYYEARDAY") {
      if (!numbers(value)) return Kind::unsupported;
      limited = true;
    } else if (name == "BYDAY") {
      if (!weekdays(value)) return Kind::unsupported;
      limited = true;
    } else if (name == "BYWEEKNO" || name == "BYSETPOS" || name == "RSCALE" || name == "SKIP") {
      return Kind::unsupported;
    }
  }
  return limited ? Kind::day_limited : Kind::other;
}

// Borrows its arguments and keeps a clone of `dtstart`. Returns null when the reduced rule cannot
// be built or when one of the three dates does not exist; the destructor then releases whatever
// was already set.
std::unique_ptr<DayLimitedRule> DayLimitedRule::create(ICalRecurrence* rule, ICalTime* dtstart,
                                                       ICalTime* first_day, ICalTime* last_day,
                                                       Seconds seconds) {
  std::unique_ptr<DayLimitedRule> out(new DayLimitedRule());
  // FREQ=SECONDLY;INTERVAL=10;BYMONTH=2;COUNT=5 becomes FREQ=SECONDLY;INTERVAL=10. A COUNT left in
  // would start again with every day's iterator.
  std::string within = "FREQ=";
  within += i_cal_recurrence_frequency_to_string(i_cal_recurrence_get_freq(rule));
  for (const auto& [name, value] : rule_parts(rule)) {
    if (name == "BYMONTH") out->months_ = *numbers(value);
    if (name == "BYMONTHDAY") out->month_days_ = *numbers(value);
    if (name == "BYYEARDAY") out->year_days_ = *numbers(value);
    if (name == "BYDAY") out->weekdays_ = *weekdays(value);
    if (name == "INTERVAL" || name == "BYHOUR" || name == "BYMINUTE" || name == "BYSECOND" || name == "WKST")
      within += ";" + name + "=" + value;
  }
  out->within_day_ = i_cal_recurrence_new_from_string(within.c_str());
  if (!out->within_day_) return nullptr;
  out->dtstart_ = i_cal_time_clone(dtstart);
  // Must be set before the rule's end is read below, which is converted through it.
  out->seconds_ = std::move(seconds);
  // Every 15 minutes gives 60 * 15 = 900. The floor of 1 keeps the division in start_next_day from
  // dividing by zero.
  out->step_s_ = unit_seconds(i_cal_recurrence_get_freq(rule)) *
                 std::max<std::int64_t>(1, i_cal_recurrence_get_interval(rule));
  if (ICalTime* until = i_cal_recurrence_get_until(rule)) {
    if (!i_cal_time_is_null_time(until)) out->until_s_ = out->seconds_(until);
    g_object_unref(until);
  }
  out->count_ = std::max(0, i_cal_recurrence_get_count(rule));
  const auto date_of = [](ICalTime* time) {
    return Date{i_cal_time_get_year(time), i_cal_time_get_month(time), i_cal_time_get_day(time)};
  };
  const auto number_of = [](const Date& d) { return day_number(d.year, d.month, d.day); };
  for (ICalTime* time : {dtstart, first_day, last_day}) {
    const Date date = date_of(time);
    if (!real_date(date.year, date.month, date.day)) return nullptr;
  }
  out->day_ = date_of(first_day);
  // A window that opens before the series is moved up to the day of `dtstart`.
  if (number_of(out->day_) < number_of(date_of(dtstart))) out->day_ = date_of(dtstart);
  out->last_day_ = date_of(last_day);
  return out;
}

// A walk may be dropped in the middle of a day, so iterator_ can still be set here.
DayLimitedRule::~DayLimitedRule() {
  if (iterator_) g_object_unref(iterator_);
  if (dtstart_) g_object_unref(dtstart_);
  if (within_day_) g_object_unref(within_day_);
}

// An empty set sets no limit, and the sets that are filled must all match. Negative entries count
// from the end: 31 January also looks up 31 - 31 - 1 = -1, the last day of its month.
bool DayLimitedRule::day_qualifies(const Date& date) const {
  const int in_month = days_in_month(date.year, date.month);
  const int year_day =
      static_cast<int>(day_number(date.year, date.month, date.day) - day_number(date.year, 1, 1)) + 1;
  const int in_year = leap(date.year) ? 366 : 365;
  // 1970-01-01 was a Thursday (5 counting Sunday as 1).
  const int weekday = static_cast<int>(((day_number(date.year, date.month, date.day) + 4) % 7 + 7) % 7) + 1;
  return (months_.empty() || months_.contains(date.month)) &&
         (month_days_.empty() || month_days_.contains(date.day) ||
          month_days_.contains(date.day - in_month - 1)) &&
         (year_days_.empty() || year_days_.contains(year_day) ||
          year_days_.contains(year_day - in_year - 1)) &&
         (weekdays_.empty() || weekdays_.contains(weekday));
}

// Cloning dtstart_ carries over what is neither date nor time of day, such as the zone. The caller
// releases the result.
ICalTime* DayLimitedRule::at_midnight(const Date& date) const {
  ICalTime* out = i_cal_time_clone(dtstart_);
  i_cal_time_set_date(out, date.year, date.month, date.day);
  i_cal_time_set_time(out, 0, 0, 0);
  return out;
}

bool DayLimitedRule::start_next_day() {
  const auto number_of = [](const Date& d) { return day_number(d.year, d.month, d.day); };
  for (; number_of(day_) <= number_of(last_day_);) {
    const Date today = day_;
    // day_ moves on before the day is tested, so the next call resumes after it and day_ can serve
    // as the closing midnight below.
    if (++day_.day > days_in_month(day_.year, day_.month)) {
      day_.day = 1;
      if (++day_.month > 12) {
        day_.month = 1;
        ++day_.year;
      }
    }
    if (!day_qualifies(today)) continue;
    ICalTime* midnight = at_midnight(today);
    ICalTime* next_midnight = at_midnight(day_);
    // Both ends are converted separately instead of adding 86400, so a day on which the clocks
    // change gets its real length.
    day_start_s_ = seconds_(midnight);
    day_end_s_ = seconds_(next_midnight);
    // The rule starts afresh at its last step before the day (the same occurrences from there on).
    const std::int64_t ahead = std::max<std::int64_t>(0, wall_seconds(midnight) - wall_seconds(dtstart_));
    g_object_unref(midnight);
    g_object_unref(next_midnight);
    // Whole steps keep the rhythm of the series. With a start at 09:00 and a step of 7 hours, the
    // next midnight is 54000 s ahead; 54000 / 25200 = 2 steps lead to 23:00, and the first
    // occurrence inside the day is 06:00.
    const std::int64_t shift = ahead / step_s_ * step_s_;
    if (shift > INT_MAX) return false;  // some 68 years after the series began
    ICalDuration* by = i_cal_duration_new_from_int(static_cast<gint>(shift));
    ICalTime* later = i_cal_time_add(dtstart_, by);
    g_object_unref(by);
    iterator_ = i_cal_recur_iterator_new(within_day_, later);
    g_object_unref(later);
    if (iterator_) return true;
  }
  return false;
}

ICalTime* DayLimitedRule::next() {
  while (true) {
    if (ended_ || (count_ && taken_ >= count_)) return nullptr;
    if (!iterator_ && !start_next_day()) return nullptr;
    ICalTime* time = i_cal_recur_iterator_next(iterator_);
    if (!time || i_cal_time_is_null_time(time)) {
      if (time) g_object_unref(time);
      g_object_unref(iterator_);
      iterator_ = nullptr;
      continue;
    }
    const std::int64_t at = seconds_(time);
    // The iterator may start one step before midnight; that occurrence belongs to the previous day
    // and is not counted.
    if (at < day_start_s_) {
      g_object_unref(time);
      continue;
    }
    // The end is exclusive, so an occurrence at midnight falls to the following day. Dropping it
    // loses nothing: if that day qualifies, its own iterator produces it again.
    if (at >= day_end_s_) {
      g_object_unref(time);
      g_object_unref(iterator_);
      iterator_ = nullptr;
      continue;
    }
    // An occurrence exactly at the end still counts. ended_ makes later calls return null without
    // opening further days.
    if (until_s_ && at > *until_s_) {
      g_object_unref(time);
      ended_ = true;
      return nullptr;
    }
    ++taken_;
    return time;
  }
}

}  // namespace corvalune::platform::calendar_store
