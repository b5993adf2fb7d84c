#pragma once
// The numbers, calendar dates, relative days and weeks, and times of day a text states, read as values:
// "50,000", "50k", "fifty thousand" and "五万" are all 50000, "5 million" is 5000000, "5 May", "May 5th",
// "2026-05-05" and "5月5日" are all the fifth of May, "by the end of next month" is next month and "Friday
// next week" the Friday of next week. A number keeps the currency, percent sign or duration written with
// it ("55,000 euros", "€55,000", "two days"): the answer's literal check compares these values, so a line's
// number is backed only by the same whole number in what it cites, in the same unit, never by the same
// digits inside another number or a label.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvalune::discover {

struct StatedNumber {
  double value = 0;
  // "EUR", "USD", "GBP", "JPY", "CNY", "%", "day", "week", "month", "year", "hour", "minute", or empty.
  std::string unit;
};

struct StatedDate {
  int month = 0, day = 0;
  std::optional<int> year;  // when written with it ("1 January 2027", "2027-01-01", "2027年1月1日")
};

struct StatedWeekday {
  int weekday = 0;  // 0 Monday … 6 Sunday
  // -1 "last Friday"; 0 "Friday", "this Friday"; 1 "Friday next week"; 2 "next Friday" (the coming one or
  // the one of next week: people use it for both).
  int week = 0;
};

// "next week", "this month", "the end of the week": a calendar week (span 7, Monday to Sunday) or month
// (span 30) counted from the one the words were said in.
struct StatedPeriod {
  int span = 7;
  int offset = 0;
};

struct StatedQuantities {
  std::vector<StatedNumber> numbers;
  // A date's parts are not also counted as numbers.
  std::vector<StatedDate> dates;
  std::vector<StatedWeekday> weekdays;
  // Months named alone, outside a date (1 … 12).
  std::vector<int> months;
  // The days "today", "tonight", "tomorrow", "yesterday" (and their Chinese words) name, as offsets from
  // the day the words were said.
  std::vector<int> relative_days;
  std::vector<StatedPeriod> periods;
  // Times of day said in words: "noon", "midnight", "morning", "afternoon", "evening", "night", "end of day".
  std::vector<std::string> times;
};

// English and Simplified Chinese number words are read; a lone "one" (a pronoun as often as a number) and
// a lone Chinese numeral character (part of many ordinary words) are not, unless a classifier follows the
// character (五张, 三个, 两次; 一 never: 一个 is "a"). Weekdays are read in English, German, French, Dutch
// and Simplified Chinese (星期五, 周五, 礼拜五), months in English.
StatedQuantities stated_quantities(std::string_view text);

// Whether `value` is the value of one of `numbers` (compared to a relative 1e-9).
bool holds_number(const std::vector<StatedNumber>& numbers, double value);
bool same_number(double a, double b);

}  // namespace corvalune::discover
