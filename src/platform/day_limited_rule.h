#pragma once
// A recurrence rule that repeats more often than daily (hourly, every minute, every second) but only on
// some days (BYMONTH, BYMONTHDAY, BYYEARDAY, BYDAY). The calendar library's iterator tries such a rule one
// step of its frequency at a time, so the gap to the next day that qualifies costs a step per second or
// minute of it, and a rule no day can meet (the 30th of February) never returns from its first call.
// Here the days are found first, a day at a time and only up to a horizon, and the library's iterator
// is asked only for the occurrences within a day that qualifies, with the day limits taken off.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <libecal/libecal.h>

namespace corvalune::platform::calendar_store {

class DayLimitedRule {
 public:
  enum class Kind {
    other,        // the library's own iteration is cheap enough
    day_limited,  // walked by DayLimitedRule
    unsupported,  // day limits this walk does not read (BYWEEKNO, BYSETPOS, numbered weekdays): not expanded
  };
  static Kind classify(ICalRecurrence* rule);

  // Unix seconds of a value of the series (its start, an occurrence).
  using Seconds = std::function<std::int64_t(ICalTime*)>;

  // Occurrences from the day of `first_day` (a value of the series) to the day of `last_day`, never before
  // `dtstart`; the count, when the rule has one, is counted from `dtstart`, which `first_day` must then be.
  static std::unique_ptr<DayLimitedRule> create(ICalRecurrence* rule, ICalTime* dtstart, ICalTime* first_day,
                                                ICalTime* last_day, Seconds seconds);
  ~DayLimitedRule();
  DayLimitedRule(const DayLimitedRule&) = delete;
  DayLimitedRule& operator=(const DayLimitedRule&) = delete;

  // The next occurrence (owned by the caller), or null when there is none up to the last day.
  ICalTime* next();

 private:
  struct Date {
    int year = 0;
    int month = 0;
    int day = 0;
  };
  DayLimitedRule() = default;
  bool day_qualifies(const Date& date) const;
  // Starts the day's iterator on the first day at or after `day_` that qualifies; false when none does.
  bool start_next_day();
  ICalTime* at_midnight(const Date& date) const;

  ICalRecurrence* within_day_ = nullptr;  // the rule without its day limits, count or end
  ICalTime* dtstart_ = nullptr;
  Seconds seconds_;
  std::int64_t step_s_ = 1;  // the rule's interval in seconds
  std::optional<std::int64_t> until_s_;
  int count_ = 0;  // 0: none
  int taken_ = 0;
  bool ended_ = false;                                        // past the rule's end
  std::set<int> months_, month_days_, year_days_, weekdays_;  // weekdays: 1 Sunday … 7 Saturday
  Date day_;
  Date last_day_;
  ICalRecurIterator* iterator_ = nullptr;  // of the day being walked
  std::int64_t day_end_s_ = 0;             // where that day ends
  std::int64_t day_start_s_ = 0;
};

}  // namespace corvalune::platform::calendar_store
