#include "discover/answer/line_values.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "discover/words/words.h"
#include "store/search_words.h"

namespace corvalune::discover::line_values {

using std::chrono::days;

// Monday 0 … Sunday 6.
int weekday_of(sys_days day) {
  return static_cast<int>((std::chrono::weekday(day).c_encoding() + 6) % 7);
}

std::string bare_word(std::string_view word) {
  std::string out;
  for (const auto& token : word_tokens(word)) out += token;
  return out;
}

bool ends_clause(std::string_view word) {
  return !word.empty() && std::string_view(".,;:!?").find(word.back()) != std::string_view::npos;
}

bool names_value(std::string_view word) {
  const auto stated = stated_quantities(word);
  return !stated.numbers.empty() || !stated.dates.empty() || !stated.weekdays.empty() ||
         !stated.months.empty() || !stated.relative_days.empty() || !stated.times.empty();
}

Polar split_negated_values(std::string_view text) {
  const auto words = store::split_white_space(text);
  Polar out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (bare_word(words[i]) == "not" && !ends_clause(words[i])) {
      std::size_t j = i + 1;
      static constexpr std::array<std::string_view, 8> kLinks{"on",  "by",    "at",     "in",
                                                              "the", "until", "before", "after"};
      while (j < words.size() &&
             std::find(kLinks.begin(), kLinks.end(), bare_word(words[j])) != kLinks.end() &&
             !ends_clause(words[j]))
        ++j;
      if (j < words.size() && names_value(words[j])) {
        for (; j < words.size(); ++j) {
          const std::string bare = bare_word(words[j]);
          if (bare == "but" || bare == "and" || bare == "or") break;
          out.negated += std::string(words[j]) + " ";
          if (ends_clause(words[j])) {
            ++j;
            break;
          }
        }
        i = j - 1;
        out.asserted += ", ";
        continue;
      }
    }
    out.asserted += std::string(words[i]) + " ";
  }
  return out;
}

void hold_day(Values& held, sys_days day) {
  const std::chrono::year_month_day date(day);
  const int month = static_cast<int>(static_cast<unsigned>(date.month()));
  held.days.insert(day);
  held.dates.emplace_back(month, static_cast<int>(static_cast<unsigned>(date.day())));
  held.months.insert(month);
  held.weekdays.insert(weekday_of(day));
}

// The first and last day of the week or month `period` names, from the day `said_on`.
std::pair<sys_days, sys_days> period_days(const StatedPeriod& period, sys_days said_on) {
  using namespace std::chrono;
  if (period.span == 7) {
    const sys_days monday = said_on - days(weekday_of(said_on)) + days(7 * period.offset);
    return {monday, monday + days(6)};
  }
  const year_month_day today(said_on);
  const year_month first = year_month(today.year(), today.month()) + months(period.offset);
  return {sys_days(first / day(1)),
          sys_days(year_month_day_last(first.year(), month_day_last(first.month())))};
}

// The days a weekday names from `said_on`: "Friday" is the next Friday after it (never that day itself),
// "last Friday" the one before, "Friday next week" the one of next week, "next Friday" either.
std::vector<sys_days> weekday_days(const StatedWeekday& weekday, sys_days said_on) {
  std::vector<sys_days> out;
  if (weekday.week <= 0 || weekday.week == 2) {
    for (int step = 1; step <= 7; ++step) {
      const sys_days day = said_on + days(weekday.week < 0 ? -step : step);
      if (weekday_of(day) == weekday.weekday) {
        out.push_back(day);
        break;
      }
    }
  }
  if (weekday.week >= 1) {
    const sys_days day = period_days({7, 1}, said_on).first + days(weekday.weekday);
    if (std::find(out.begin(), out.end(), day) == out.end()) out.push_back(day);
  }
  return out;
}

// A date's occurrence nearest `said_on` (or in its year when written with one).
std::optional<sys_days> date_day(const StatedDate& date, sys_days said_on) {
  using namespace std::chrono;
  const year_month_day today(said_on);
  std::optional<sys_days> nearest;
  for (int shift : {-1, 0, 1}) {
    const year year_of = date.year ? year(*date.year) : today.year() + years(shift);
    const year_month_day candidate(year_of, month(static_cast<unsigned>(date.month)),
                                   day(static_cast<unsigned>(date.day)));
    if (!candidate.ok()) continue;
    const sys_days at(candidate);
    if (!nearest || abs(at - said_on) < abs(*nearest - said_on)) nearest = at;
    if (date.year) break;
  }
  return nearest;
}

// What a passage's words name, resolved from the day they were said; the recording's own date is not
// among them unless the words say it.
void hold_said(Values& held, const StatedQuantities& stated, sys_days said_on) {
  for (const auto& weekday : stated.weekdays) {
    for (const sys_days day : weekday_days(weekday, said_on)) hold_day(held, day);
  }
  for (const int offset : stated.relative_days) hold_day(held, said_on + days(offset));
  for (const auto& date : stated.dates) {
    if (const auto day = date_day(date, said_on)) {
      held.weekdays.insert(weekday_of(*day));
      held.days.insert(*day);
    }
  }
  for (const auto& period : stated.periods) held.periods.push_back(period_days(period, said_on));
}

// What any text of the material states on its own (no day to resolve from).
void hold_stated(Values& held, const StatedQuantities& stated) {
  held.numbers.insert(held.numbers.end(), stated.numbers.begin(), stated.numbers.end());
  for (const auto& date : stated.dates) {
    held.dates.emplace_back(date.month, date.day);
    held.months.insert(date.month);
    if (date.year) {
      if (const auto day = date_day(date, sys_days{})) held.days.insert(*day);
    }
  }
  for (const auto& weekday : stated.weekdays) held.weekdays.insert(weekday.weekday);
  held.months.insert(stated.months.begin(), stated.months.end());
  held.times.insert(stated.times.begin(), stated.times.end());
}

// The day differences between the days the cited words were said and the days they name: "within two
// days", "two weeks later" are derived from them.
std::set<long> day_spans(std::span<const sys_days> said_on, const Values& values) {
  std::vector<sys_days> all(said_on.begin(), said_on.end());
  all.insert(all.end(), values.days.begin(), values.days.end());
  std::set<long> out;
  for (std::size_t a = 0; a < all.size(); ++a) {
    for (std::size_t b = a + 1; b < all.size(); ++b) out.insert(std::labs((all[a] - all[b]).count()));
  }
  return out;
}

// A stated number with its unit against what the material holds: a currency, percent sign or duration
// the cited words give otherwise refutes it, one they leave out leaves it unjudged.
HostVerdict judge_number(std::span<const sys_days> said_on, const Values& values,
                         const StatedNumber& number) {
  const bool duration = number.unit == "day" || number.unit == "week";
  if (number.unit.empty()) {
    if (holds_number(values.numbers, number.value)) return kBacked;
    // A year that the days the cited words name fall in ("by Friday, 1 January 2027").
    const bool year = std::any_of(values.days.begin(), values.days.end(), [&](sys_days day) {
      return same_number(static_cast<int>(std::chrono::year_month_day(day).year()), number.value);
    });
    return year ? kBacked : kRefuted;
  }
  const double in_days = number.value * (number.unit == "week" ? 7 : 1);
  bool bare = false;
  for (const auto& held_number : values.numbers) {
    if (duration && (held_number.unit == "day" || held_number.unit == "week")) {
      if (same_number(held_number.value * (held_number.unit == "week" ? 7 : 1), in_days)) return kBacked;
      continue;
    }
    if (!same_number(held_number.value, number.value)) continue;
    if (held_number.unit == number.unit) return kBacked;
    bare |= held_number.unit.empty();
  }
  if (duration) {
    const auto spans = day_spans(said_on, values);
    if (std::any_of(spans.begin(), spans.end(),
                    [&](long span) { return same_number(static_cast<double>(span), in_days); }))
      return kBacked;
  }
  return bare ? HostVerdict{HostJudgement::unjudged, LineFault::unit} : kRefuted;
}

bool any_day_in(const std::set<sys_days>& days_held, sys_days first, sys_days last) {
  const auto at = days_held.lower_bound(first);
  return at != days_held.end() && *at <= last;
}

// Every value `stated` names is one of `values`, resolved from a day a cited passage was said.
HostVerdict judge_values(std::span<const sys_days> said_on, const Values& values,
                         const StatedQuantities& stated) {
  HostVerdict verdict = kBacked;
  for (const auto& number : stated.numbers) {
    const HostVerdict one = judge_number(said_on, values, number);
    if (one.judgement == HostJudgement::refuted) return one;
    if (one.judgement == HostJudgement::unjudged) verdict = one;
  }
  for (const auto& date : stated.dates) {
    if (std::find(values.dates.begin(), values.dates.end(), std::pair{date.month, date.day}) ==
        values.dates.end())
      return kRefuted;
    if (date.year) {
      const auto day = date_day(date, sys_days{});
      if (!day || !values.days.contains(*day)) return kRefuted;
    }
  }
  const auto resolves = [&](auto&& named_days) {
    return std::any_of(said_on.begin(), said_on.end(), [&](sys_days from) {
      const std::vector<sys_days> candidates = named_days(from);
      return std::any_of(candidates.begin(), candidates.end(),
                         [&](sys_days d) { return values.days.contains(d); });
    });
  };
  for (const auto& weekday : stated.weekdays) {
    if (!values.weekdays.contains(weekday.weekday)) return kRefuted;
    // "last Friday" and "next Friday" are days of their own, read from the day the line rests on.
    if (weekday.week != 0 && !resolves([&](sys_days from) { return weekday_days(weekday, from); }))
      return kRefuted;
  }
  for (const int offset : stated.relative_days) {
    if (!resolves([&](sys_days from) { return std::vector<sys_days>{from + days(offset)}; })) return kRefuted;
  }
  for (const auto& period : stated.periods) {
    const bool met = std::any_of(said_on.begin(), said_on.end(), [&](sys_days from) {
      const auto [first, last] = period_days(period, from);
      return any_day_in(values.days, first, last) ||
             std::find(values.periods.begin(), values.periods.end(), std::pair{first, last}) !=
                 values.periods.end();
    });
    if (!met) return kRefuted;
  }
  for (const int month : stated.months) {
    if (!values.months.contains(month)) return kRefuted;
  }
  for (const auto& time : stated.times) {
    if (!values.times.contains(time)) return kRefuted;
  }
  return verdict;
}

// Whether every value a line says "not" to is of a kind it asserts one of ("Friday, not Monday").
bool contrasts(const StatedQuantities& asserted, const StatedQuantities& negated) {
  const bool weekdays = negated.weekdays.empty() || !asserted.weekdays.empty();
  const bool dates = negated.dates.empty() || !asserted.dates.empty() || !asserted.weekdays.empty();
  const bool numbers = negated.numbers.empty() || !asserted.numbers.empty();
  const bool any = !negated.weekdays.empty() || !negated.dates.empty() || !negated.numbers.empty();
  return any && weekdays && dates && numbers && negated.months.empty() && negated.times.empty() &&
         negated.relative_days.empty() && negated.periods.empty();
}

}  // namespace corvalune::discover::line_values
