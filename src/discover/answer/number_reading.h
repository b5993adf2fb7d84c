#pragma once
// The numbers and calendar dates a text states, read as values: "50,000", "50k", "fifty thousand" and
// "五万" are all 50000, "5 million" is 5000000, and "5 May", "May 5th", "2026-05-05" and "5月5日" are all
// the fifth of May. The answer's literal check compares these values, so a line's number is backed only by
// the same whole number in what it cites, never by the same digits inside another number or a label.

#include <string_view>
#include <utility>
#include <vector>

namespace corvalune::discover {

struct StatedQuantities {
  std::vector<double> numbers;
  // (month, day) pairs; a date's parts are not also counted as numbers.
  std::vector<std::pair<int, int>> dates;
  // Weekdays named (0 Monday … 6 Sunday), each with whether "last" came before it; months named alone,
  // outside a date (1 … 12); the days "today", "tomorrow" and "yesterday" name, as offsets from the day
  // the words were said.
  std::vector<std::pair<int, bool>> weekdays;
  std::vector<int> months;
  std::vector<int> relative_days;
};

// English and Simplified Chinese number words are read; a lone "one" (a pronoun as often as a number) and
// a lone Chinese numeral character (part of many ordinary words) are not. Weekdays are read in English,
// German, French, Dutch and Simplified Chinese (星期五, 周五, 礼拜五), months in English.
StatedQuantities stated_quantities(std::string_view text);

// Whether `value` is one of `numbers` (compared to a relative 1e-9).
bool holds_number(const std::vector<double>& numbers, double value);

}  // namespace corvalune::discover
