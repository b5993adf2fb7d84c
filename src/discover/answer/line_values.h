#pragma once
// The values of an answer line and of the rows it cites, as the host's line check compares them: numbers
// with their units, dates, weekdays, relative days and weeks, months, times of day and periods, each
// resolved from the day its words were said, and the values a text says "not" to kept apart from what it
// asserts. Part of the line check (line_support.cpp); nothing outside this folder reads it.

#include <chrono>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "discover/answer/line_support.h"
#include "discover/answer/number_reading.h"

namespace corvalune::discover::line_values {

using std::chrono::sys_days;

inline const HostVerdict kBacked{HostJudgement::backed, LineFault::none};
inline const HostVerdict kRefuted{HostJudgement::refuted, LineFault::value};

// A text split into what it asserts and the values it says "not" to ("on Thursday, not Tuesday": Tuesday
// is no day of it). The "not" of such a contrast negates a value, not the sentence.
struct Polar {
  std::string asserted, negated;
};

// The values a text states, as the line check compares them.
struct Values {
  std::vector<StatedNumber> numbers;
  std::vector<std::pair<int, int>> dates;  // (month, day), with or without a year
  std::set<sys_days> days;                 // the days its words resolve to from the day they were said
  std::vector<std::pair<sys_days, sys_days>> periods;
  std::set<int> weekdays, months;
  std::set<std::string> times;
};

// Monday 0 … Sunday 6.
int weekday_of(sys_days day);

std::string bare_word(std::string_view word);

bool ends_clause(std::string_view word);

bool names_value(std::string_view word);

Polar split_negated_values(std::string_view text);

void hold_day(Values& held, sys_days day);

// The first and last day of the week or month `period` names, from the day `said_on`.
std::pair<sys_days, sys_days> period_days(const StatedPeriod& period, sys_days said_on);

// The days a weekday names from `said_on`: "Friday" is the next Friday after it (never that day itself),
// "last Friday" the one before, "Friday next week" the one of next week, "next Friday" either.
std::vector<sys_days> weekday_days(const StatedWeekday& weekday, sys_days said_on);

// A date's occurrence nearest `said_on` (or in its year when written with one).
std::optional<sys_days> date_day(const StatedDate& date, sys_days said_on);

// What a passage's words name, resolved from the day they were said; the recording's own date is not
// among them unless the words say it.
void hold_said(Values& held, const StatedQuantities& stated, sys_days said_on);

// What any text of the material states on its own (no day to resolve from).
void hold_stated(Values& held, const StatedQuantities& stated);

// The day differences between the days the cited words were said and the days they name: "within two
// days", "two weeks later" are derived from them.
std::set<long> day_spans(std::span<const sys_days> said_on, const Values& values);

// A stated number with its unit against what the material holds: a currency, percent sign or duration
// the cited words give otherwise refutes it, one they leave out leaves it unjudged.
HostVerdict judge_number(std::span<const sys_days> said_on, const Values& values, const StatedNumber& number);

bool any_day_in(const std::set<sys_days>& days_held, sys_days first, sys_days last);

// Every value `stated` names is one of `values`, resolved from a day a cited passage was said.
HostVerdict judge_values(std::span<const sys_days> said_on, const Values& values,
                         const StatedQuantities& stated);

// Whether every value a line says "not" to is of a kind it asserts one of ("Friday, not Monday").
bool contrasts(const StatedQuantities& asserted, const StatedQuantities& negated);

}  // namespace corvalune::discover::line_values
