/*
 * Turns free text into the quantities it states, in three steps. Relative phrases are first
 * rewritten as single words, then Scanner walks the text once and lists what it finds as items in
 * text order, and last stated_quantities joins neighbouring items into dates, weekdays and periods
 * or records them singly. Items hold offsets into the rewritten text, so that string has to
 * outlive the scan and the joining. ISO dates bypass the items and are collected in the scanner's
 * own list, which is filled once scan() has run.
 */
#include "discover/answer/number_reading.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace corvalune::discover {
namespace {

// One thing the scan found, in text order. Words that are neither numbers nor months are kept as breaks
// so that only neighbours make a date.
struct Item {
  enum class Kind {
    number,
    month,
    weekday,
    relative_day,
    cjk_month_mark,
    cjk_day_mark,
    cjk_year,  // 2027年: the year of the date that follows
    modifier,  // "last" -1, "this" 0, "next" 1
    period,    // "week" 7, "month" 30
    end_mark,  // "end", as in "the end of the week"
    time,      // a time of day in words; `month` indexes kTimes
    other
  } kind = Kind::other;
  double value = 0;
  bool whole = false;  // an integer written without a fraction or scale
  int month = 0;  // the month, the weekday (0 Monday), the day offset, the modifier, the span or the time
  // Byte offsets into the rewritten text, not the caller's. They are read later to recognise a
  // comma before a year and to find the word in front of a number.
  std::size_t begin = 0, end = 0;
  std::string unit;  // a number's currency, percent sign or duration
};

Item make_item(Item::Kind kind, double value, bool whole, int month, std::size_t begin, std::size_t end) {
  Item item;
  item.kind = kind;
  item.value = value;
  item.whole = whole;
  item.month = month;
  item.begin = begin;
  item.end = end;
  return item;
}

// The position in this array is the code that time_word and the scanner store, and the name is
// what a text finally states, so "midday", "noon" and 中午 all end up as "noon". Reordering it means
// changing those codes too.
constexpr std::array<std::string_view, 7> kTimes{"noon",    "midnight", "morning",   "afternoon",
                                                 "evening", "night",    "end of day"};

std::optional<int> time_word(std::string_view word) {
  if (word == "noon" || word == "midday") return 0;
  if (word == "midnight") return 1;
  if (word == "morning") return 2;
  if (word == "afternoon") return 3;
  if (word == "evening") return 4;
  if (word == "night") return 5;
  if (word == "eod" || word == "cob") return 6;
  return std::nullopt;
}

// A unit written after a number, lower-cased; empty when the word is none.
std::string unit_after(std::string_view word) {
  // Each spelling maps to one code, so "55,000 euros" and "€55,000" carry the same unit and
  // compare equal.
  if (word == "euro" || word == "euros" || word == "eur") return "EUR";
  if (word == "dollar" || word == "dollars" || word == "usd") return "USD";
  if (word == "pound" || word == "pounds" || word == "gbp") return "GBP";
  if (word == "yen" || word == "jpy") return "JPY";
  if (word == "yuan" || word == "rmb" || word == "cny" || word == "renminbi") return "CNY";
  if (word == "percent" || word == "pct") return "%";
  if (word == "day" || word == "days") return "day";
  if (word == "week" || word == "weeks") return "week";
  if (word == "month" || word == "months") return "month";
  if (word == "year" || word == "years") return "year";
  if (word == "hour" || word == "hours") return "hour";
  if (word == "minute" || word == "minutes") return "minute";
  return {};
}

// Chinese units and classifiers after a numeral: the unit (empty for a classifier that only counts).
constexpr std::array<std::pair<std::string_view, std::string_view>, 32> kCjkUnits{{
    {"欧元", "EUR"}, {"美元", "USD"}, {"英镑", "GBP"},   {"日元", "JPY"},  {"人民币", "CNY"},
    {"元", "CNY"},   {"块", "CNY"},   {"个月", "month"}, {"小时", "hour"}, {"分钟", "minute"},
    {"天", "day"},   {"周", "week"},  {"星期", "week"},  {"年", "year"},   {"张", ""},
    {"个", ""},      {"次", ""},      {"位", ""},        {"件", ""},       {"份", ""},
    {"条", ""},      {"项", ""},      {"本", ""},        {"台", ""},       {"名", ""},
    {"家", ""},      {"页", ""},      {"遍", ""},        {"种", ""},       {"场", ""},
    {"轮", ""},      {"人", ""},
}};

constexpr std::array<std::string_view, 12> kMonths{"january",   "february", "march",    "april",
                                                   "may",       "june",     "july",     "august",
                                                   "september", "october",  "november", "december"};
constexpr std::array<std::string_view, 12> kMonthShort{"jan", "feb", "mar", "apr", "may", "jun",
                                                       "jul", "aug", "sep", "oct", "nov", "dec"};

// The index is the value: "twelve" stands at 12. In kTens the value is 20 + 10 * index, so "forty"
// at index 2 gives 40.
constexpr std::array<std::string_view, 20> kUnits{"zero",    "one",     "two",       "three",    "four",
                                                  "five",    "six",     "seven",     "eight",    "nine",
                                                  "ten",     "eleven",  "twelve",    "thirteen", "fourteen",
                                                  "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
constexpr std::array<std::string_view, 8> kTens{"twenty", "thirty",  "forty",  "fifty",
                                                "sixty",  "seventy", "eighty", "ninety"};

// Weekday names, Monday first, in the languages whose names are plain ASCII letters.
constexpr std::array<std::array<std::string_view, 7>, 4> kWeekdays{{
    {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"},
    {"montag", "dienstag", "mittwoch", "donnerstag", "freitag", "samstag", "sonntag"},
    {"lundi", "mardi", "mercredi", "jeudi", "vendredi", "samedi", "dimanche"},
    {"maandag", "dinsdag", "woensdag", "donderdag", "vrijdag", "zaterdag", "zondag"},
}};

std::optional<int> weekday_word(std::string_view word) {
  for (const auto& names : kWeekdays) {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (word == names[i]) return static_cast<int>(i);
  }
  // A second German name for Saturday, which the table of one name per day has no room for.
  if (word == "sonnabend") return 5;
  return std::nullopt;
}

std::optional<int> relative_day_word(std::string_view word) {
  // This word and the next are what with_relative_phrases writes in place of "the day after
  // tomorrow" and "the day before yesterday".
  if (word == "overmorrow") return 2;
  if (word == "ereyesterday") return -2;
  if (word == "today") return 0;
  if (word == "tomorrow") return 1;
  if (word == "yesterday") return -1;
  return std::nullopt;
}

bool ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
bool ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::optional<double> scale_word(std::string_view word) {
  if (word == "hundred") return 1e2;
  if (word == "thousand") return 1e3;
  if (word == "million") return 1e6;
  if (word == "billion") return 1e9;
  return std::nullopt;
}

std::optional<int> unit_word(std::string_view word) {
  for (std::size_t i = 0; i < kUnits.size(); ++i)
    if (word == kUnits[i]) return static_cast<int>(i);
  for (std::size_t i = 0; i < kTens.size(); ++i)
    if (word == kTens[i]) return static_cast<int>(20 + 10 * i);
  return std::nullopt;
}

// A month name; "May" and "March" only capitalised, as lower case they are a verb as often.
std::optional<int> month_word(std::string_view original, std::string_view word) {
  const bool capital = !original.empty() && original.front() >= 'A' && original.front() <= 'Z';
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    // "mar" is not taken as a month in any case. "may" is both the full and the short name, so it
    // matches as a full name and then has to pass the capital test below.
    if (word != kMonths[i] && !(word == kMonthShort[i] && word != "may" && word != "mar")) continue;
    if ((word == "may" || word == "march") && !capital) return std::nullopt;
    return static_cast<int>(i + 1);
  }
  if (word == "sept") return 9;
  return std::nullopt;
}

// The UTF-8 character at `at` (three-byte characters only: the CJK ones read here), or empty.
std::string_view cjk_at(std::string_view text, std::size_t at) {
  // A lead byte of the form 1110xxxx starts a three-byte UTF-8 character. The length check comes
  // first, so a character cut off at the end of the text gives an empty view.
  if (at + 3 > text.size() || (static_cast<unsigned char>(text[at]) & 0xF0) != 0xE0) return {};
  return text.substr(at, 3);
}

std::optional<int> cjk_digit(std::string_view c) {
  static constexpr std::array<std::string_view, 10> digits{"零", "一", "二", "三", "四",
                                                           "五", "六", "七", "八", "九"};
  for (std::size_t i = 0; i < digits.size(); ++i)
    if (c == digits[i]) return static_cast<int>(i);
  if (c == "〇") return 0;
  if (c == "两") return 2;
  return std::nullopt;
}

std::optional<double> cjk_scale(std::string_view c) {
  if (c == "十") return 1e1;
  if (c == "百") return 1e2;
  if (c == "千") return 1e3;
  if (c == "万") return 1e4;
  if (c == "亿") return 1e8;
  return std::nullopt;
}

// A run of Chinese numeral characters as a value: sections of up to 千 below 万 and 亿.
double cjk_value(const std::vector<std::string_view>& run) {
  // `digit` waits for its scale, `section` gathers what lies below 万, and `total` holds what is
  // already scaled. For 三万五千, 万 makes total 30000, 千 makes section 5000, and the sum is 35000. In
  // 一百零五 the 零 is replaced by 五, which gives 105.
  double total = 0, section = 0, digit = 0;
  for (const auto c : run) {
    if (const auto d = cjk_digit(c)) {
      digit = *d;
      continue;
    }
    // The dereference relies on the caller: the run may hold only characters that cjk_digit or
    // cjk_scale accepts.
    const double scale = *cjk_scale(c);
    if (scale >= 1e4) {
      section += digit;
      total = (total + section) * scale;
      section = digit = 0;
    } else {
      // A scale with no digit before it counts once, so 十五 is 10 + 5.
      section += (digit == 0 ? 1 : digit) * scale;
      digit = 0;
    }
  }
  return total + section + digit;
}

// Walks the text from left to right, with at_ as the position shared by all methods: each reader
// starts at at_ and moves it past what it consumed. It keeps a view of the text, and scan() moves
// the items out, so one scanner serves one scan.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  std::vector<Item> scan() {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (const auto symbol = currency_symbol(); !symbol.empty()) {
        // €55,000, $5: the unit of the number that follows.
        pending_unit_ = symbol;
        continue;
      }
      // A currency sign applies to the number right after it. Any other character drops the unit,
      // so it cannot pass to a later number.
      if (c != ' ' && !ascii_digit(c)) pending_unit_.clear();
      if (ascii_digit(c)) {
        digits();
      } else if (ascii_letter(c)) {
        word();
      } else if (const auto cjk = cjk_at(text_, at_); !cjk.empty()) {
        chinese(cjk);
      } else {
        // White space leaves no item and punctuation leaves a break. "5 May" therefore gives two
        // neighbours that make a date, while "5, May" does not.
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') push_break(at_, at_ + 1);
        ++at_;
      }
    }
    return std::move(items_);
  }

 private:
  // The currency sign at the scan position when a number follows it, consumed; else empty.
  std::string currency_symbol() {
    // The half-width yen sign reads as JPY and the full-width one as CNY.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> signs{
        {{"$", "USD"}, {"\u20AC", "EUR"}, {"\u00A3", "GBP"}, {"\u00A5", "JPY"}, {"\uFFE5", "CNY"}}};
    for (const auto& [sign, unit] : signs) {
      if (!text_.substr(at_).starts_with(sign)) continue;
      std::size_t after = at_ + sign.size();
      if (after < text_.size() && text_[after] == ' ') ++after;
      // A sign with no digit after it is not consumed. The scan then meets it as an ordinary
      // character and makes a break of it.
      if (after >= text_.size() || !ascii_digit(text_[after])) return {};
      at_ = after;
      return std::string(unit);
    }
    return {};
  }

  // The Chinese unit or classifier at `at`, with its length in bytes.
  std::optional<std::pair<std::string_view, std::size_t>> cjk_unit_at(std::size_t at) const {
    // The first match wins, so longer entries have to stand before their own beginnings in the
    // table: 个月 before 个, and 人民币 before 人. Otherwise 3个月 would lose its month.
    for (const auto& [word, unit] : kCjkUnits) {
      if (text_.substr(at).starts_with(word)) return std::pair{unit, word.size()};
    }
    return std::nullopt;
  }

  // The unit written right after a number (consumed), or the currency sign before it.
  std::string take_unit() {
    // The sign in front takes precedence over any unit written behind. The exchange empties the
    // pending unit so that the next number starts without one.
    if (!pending_unit_.empty()) return std::exchange(pending_unit_, {});
    if (at_ < text_.size() && text_[at_] == '%') {
      ++at_;
      return "%";
    }
    if (const auto cjk = cjk_unit_at(at_)) {
      // A classifier only counts, and is left for the scan; a unit belongs to the number.
      if (cjk->first.empty()) return {};
      at_ += cjk->second;
      return std::string(cjk->first);
    }
    std::size_t next = at_;
    while (next < text_.size() && text_[next] == ' ') ++next;
    auto word_at = [&](std::size_t from, std::size_t& end) {
      std::string word;
      end = from;
      while (end < text_.size() && ascii_letter(text_[end])) word += lower(text_[end++]);
      return word;
    };
    std::size_t end = next;
    const std::string word = word_at(next, end);
    // "5 per cent" is a percentage, but in "5 per day" the day is not the number's unit. There the
    // result is empty and "per" stays in the text for the scan.
    if (word == "per") {
      std::size_t after = end;
      while (after < text_.size() && text_[after] == ' ') ++after;
      std::size_t stop = after;
      if (word_at(after, stop) == "cent") {
        at_ = stop;
        return "%";
      }
      return {};
    }
    std::string unit = unit_after(word);
    // The position moves only when a unit was found. In "5 May" the word is left in place, and the
    // scan reads it next as a month.
    if (!unit.empty()) at_ = end;
    return unit;
  }

  void push_number(double value, bool whole, std::size_t begin) {
    Item item = make_item(Item::Kind::number, value, whole, 0, begin, at_);
    // take_unit moves at_, so the item's end is set again afterwards to cover the unit. `begin`
    // stays at the first digit or number word, from which word_before looks back.
    item.unit = take_unit();
    item.end = at_;
    items_.push_back(std::move(item));
  }

  void push_break(std::size_t begin, std::size_t end) {
    // One break is enough to keep two items from being neighbours, so a run of other words and
    // signs is stored as its first break only.
    if (items_.empty() || items_.back().kind != Item::Kind::other)
      items_.push_back(make_item(Item::Kind::other, 0, false, 0, begin, end));
  }

  void digits() {
    const std::size_t begin = at_;
    // An ISO date: 2026-05-05.
    if (at_ + 10 <= text_.size() && ascii_digit(text_[at_ + 3]) && text_[at_ + 4] == '-' &&
        ascii_digit(text_[at_ + 5]) && ascii_digit(text_[at_ + 6]) && text_[at_ + 7] == '-' &&
        ascii_digit(text_[at_ + 8]) && ascii_digit(text_[at_ + 9]) && ascii_digit(text_[at_ + 1]) &&
        ascii_digit(text_[at_ + 2]) && (at_ + 10 == text_.size() || !ascii_digit(text_[at_ + 10]))) {
      const int year = std::stoi(std::string(text_.substr(at_, 4)));
      const int month = std::stoi(std::string(text_.substr(at_ + 5, 2)));
      const int day = std::stoi(std::string(text_.substr(at_ + 8, 2)));
      at_ += 10;
      // The date is complete in itself and goes to its own list. The break left in its place keeps
      // the items on either side from being joined across it.
      iso_dates_.push_back({year, month, day});
      items_.push_back(make_item(Item::Kind::other, 0, false, 0, begin, at_));
      return;
    }
    std::string number;
    while (at_ < text_.size() && ascii_digit(text_[at_])) number += text_[at_++];
    // Thousands separators: a comma followed by exactly three digits.
    while (at_ + 3 < text_.size() && text_[at_] == ',' && ascii_digit(text_[at_ + 1]) &&
           ascii_digit(text_[at_ + 2]) && ascii_digit(text_[at_ + 3]) &&
           (at_ + 4 >= text_.size() || !ascii_digit(text_[at_ + 4]))) {
      // "55,000" becomes 55000, and the loop repeats for "5,000,000". In "3,4" the comma is left
      // alone and two numbers are read.
      number += text_.substr(at_ + 1, 3);
      at_ += 4;
    }
    bool whole = true;
    // The point counts as a decimal point only before a digit, so the full stop in "by May 5."
    // leaves 5 whole and usable as a day. A written fraction clears `whole`, which rules the
    // number out as a day or a year.
    if (at_ + 1 < text_.size() && text_[at_] == '.' && ascii_digit(text_[at_ + 1])) {
      number += '.';
      ++at_;
      while (at_ < text_.size() && ascii_digit(text_[at_])) number += text_[at_++];
      whole = false;
    }
    double value = std::stod(number);
    // An ordinal ending (5th) or a thousands letter (50k), when no letter follows.
    auto letters_at = [&](std::string_view ending) {
      // The ending has to finish the word: "5th" and "50K" match, but the "k" of "5km" does not.
      if (at_ + ending.size() > text_.size()) return false;
      for (std::size_t i = 0; i < ending.size(); ++i)
        if (lower(text_[at_ + i]) != ending[i]) return false;
      return at_ + ending.size() == text_.size() || !ascii_letter(text_[at_ + ending.size()]);
    };
    // An ordinal ending is dropped without touching `whole`, so "5th" can still be a day of the
    // month.
    for (std::string_view ending : {"st", "nd", "rd", "th"}) {
      if (letters_at(ending)) {
        at_ += ending.size();
        break;
      }
    }
    if (letters_at("k")) {
      value *= 1e3;
      whole = false;
      ++at_;
    }
    // A scale word after it: 5 million, 1.5 thousand; a Chinese scale character: 5万.
    value = scaled(value, whole);
    // 2027年: the year of a Chinese date.
    if (whole && value >= 1000 && value < 3000 && cjk_at(text_, at_) == "年") {
      // This has to come before push_number, since take_unit would read 年 as a duration in years.
      // That remains the reading for numbers outside 1000 to 2999, such as 5年.
      at_ += 3;
      pending_unit_.clear();
      items_.push_back(make_item(Item::Kind::cjk_year, value, true, 0, begin, at_));
      return;
    }
    push_number(value, whole, begin);
  }

  // Multiplies by the scale words or characters that follow, consuming them.
  double scaled(double value, bool& whole) {
    for (;;) {
      if (const auto cjk = cjk_at(text_, at_); !cjk.empty()) {
        const auto scale = cjk_scale(cjk);
        // 十 does not scale a number written in digits; the scales start at 百.
        if (!scale || *scale < 1e2) return value;
        value *= *scale;
        // A scaled number is an amount, so it must not pass for a day of the month or a year.
        whole = false;
        at_ += 3;
        continue;
      }
      std::size_t next = at_;
      while (next < text_.size() && text_[next] == ' ') ++next;
      std::size_t end = next;
      std::string word;
      while (end < text_.size() && ascii_letter(text_[end])) word += lower(text_[end++]);
      const auto scale = scale_word(word);
      if (!scale) return value;
      value *= *scale;
      whole = false;
      at_ = end;
    }
  }

  void word() {
    const std::size_t begin = at_;
    std::string original, lowered;
    while (at_ < text_.size() && ascii_letter(text_[at_])) {
      original += text_[at_];
      lowered += lower(text_[at_++]);
    }
    // Both words vanish without a break, so the 5 and "May" of "the 5th of May" are still
    // neighbours.
    if (lowered == "of" || lowered == "the") return;  // "the 5th of May", "the end of the week"
    if (const auto weekday = weekday_word(lowered)) {
      items_.push_back(make_item(Item::Kind::weekday, 0, false, *weekday, begin, at_));
      return;
    }
    if (lowered == "last" || lowered == "this" || lowered == "next") {
      items_.push_back(make_item(Item::Kind::modifier, 0, false,
                                 lowered == "last"   ? -1
                                 : lowered == "this" ? 0
                                                     : 1,
                                 begin, at_));
      return;
    }
    // Only the singular is a period. "weeks" is read as a unit when a number precedes it. A period
    // item states nothing alone; it needs a modifier, a weekday with a modifier, or an end mark
    // before it.
    if (lowered == "week" || lowered == "month") {
      items_.push_back(make_item(Item::Kind::period, 0, false, lowered == "week" ? 7 : 30, begin, at_));
      return;
    }
    if (lowered == "end") {
      items_.push_back(make_item(Item::Kind::end_mark, 0, false, 0, begin, at_));
      return;
    }
    // "of" left no item, so the end mark is still the last one. It is replaced instead of
    // followed, or "end" could later pair with a period.
    if (lowered == "day" && !items_.empty() && items_.back().kind == Item::Kind::end_mark) {
      items_.back() = make_item(Item::Kind::time, 0, false, 6, items_.back().begin, at_);  // "end of day"
      return;
    }
    if (lowered == "tonight") {
      // The word names both a day and a time, so it yields two items over the same stretch of
      // text: today and "evening".
      items_.push_back(make_item(Item::Kind::relative_day, 0, false, 0, begin, at_));
      items_.push_back(make_item(Item::Kind::time, 0, false, 4, begin, at_));
      return;
    }
    if (const auto time = time_word(lowered)) {
      items_.push_back(make_item(Item::Kind::time, 0, false, *time, begin, at_));
      return;
    }
    if (const auto offset = relative_day_word(lowered)) {
      items_.push_back(make_item(Item::Kind::relative_day, 0, false, *offset, begin, at_));
      return;
    }
    if (const auto month = month_word(original, lowered)) {
      items_.push_back(make_item(Item::Kind::month, 0, false, *month, begin, at_));
      return;
    }
    // Whatever is neither a number word nor one of the words above becomes a break, which keeps
    // its neighbours apart.
    if (!unit_word(lowered) && !scale_word(lowered)) {
      push_break(begin, at_);
      return;
    }
    number_words(begin, lowered);
  }

  // A run of English number words from `first` on: "fifty thousand", "twenty-five", "one hundred and five".
  void number_words(std::size_t begin, std::string first) {
    // `current` collects the group being read, and a scale above hundred moves it into `total`.
    // "two hundred thousand and five" goes 2, 200, then total 200000 and current 0, then 5, giving
    // 200005.
    double total = 0, current = 0;
    std::size_t words = 0;
    bool only_one = true;
    std::string word = std::move(first);
    for (;;) {
      ++words;
      only_one = only_one && word == "one";
      if (const auto unit = unit_word(word)) {
        current += *unit;
      } else if (const auto scale = scale_word(word); scale && *scale == 1e2) {
        // A scale word with no number before it counts once, so "hundred" alone is 100.
        current = (current == 0 ? 1 : current) * 1e2;
      } else if (scale) {
        total += (current == 0 ? 1 : current) * *scale;
        current = 0;
      }
      // The next word of the run, across a space, a hyphen or "and".
      std::size_t next = at_;
      while (next < text_.size() && (text_[next] == ' ' || text_[next] == '-')) ++next;
      std::size_t end = next;
      std::string lowered;
      while (end < text_.size() && ascii_letter(text_[end])) lowered += lower(text_[end++]);
      if (lowered == "and") {
        std::size_t after = end;
        while (after < text_.size() && text_[after] == ' ') ++after;
        std::size_t stop = after;
        std::string following;
        while (stop < text_.size() && ascii_letter(text_[stop])) following += lower(text_[stop++]);
        // "and" continues the run only before another number word. Otherwise at_ has not moved
        // past it, and the scan reads "and" as an ordinary word.
        if (!unit_word(following)) break;
        lowered = following;
        end = stop;
      }
      if (lowered.empty() || (!unit_word(lowered) && !scale_word(lowered))) break;
      at_ = end;
      word = lowered;
    }
    // "one" alone is as often a pronoun or an article as a count, so it becomes a break. In "one
    // hundred" the run has two words and counts.
    if (only_one && words == 1) {
      push_break(begin, at_);
      return;
    }
    // Numbers in words are not marked whole, so day_number and the year test refuse them.
    // push_number still reads a unit, so "two weeks" is 2 with the unit week.
    push_number(total + current, false, begin);
  }

  void chinese(std::string_view first) {
    const std::size_t begin = at_;
    // 下周, 上个月, 这周: a modifier and a week or month, read like "next week".
    static constexpr std::array<std::pair<std::string_view, int>, 5> modifiers{
        {{"下个", 1}, {"下", 1}, {"上个", -1}, {"上", -1}, {"这个", 0}}};
    for (const auto& [mark, offset] : modifiers) {
      if (!text_.substr(at_).starts_with(mark)) continue;
      const std::string_view rest = text_.substr(at_ + mark.size());
      // The modifier counts only before a week or month word. 下午 therefore passes through here and
      // is read as a time of day below.
      if (rest.starts_with("周") || rest.starts_with("星期") || rest.starts_with("礼拜") ||
          rest.starts_with("月")) {
        at_ += mark.size();
        items_.push_back(make_item(Item::Kind::modifier, 0, false, offset, begin, at_));
        if (rest.starts_with("月")) {
          at_ += 3;
          items_.push_back(make_item(Item::Kind::period, 0, false, 30, begin, at_));
          return;
        }
        // A weekday of that week (下周五), else the week itself (下周).
        for (std::string_view mark2 : {"星期", "礼拜", "周"}) {
          if (!text_.substr(at_).starts_with(mark2)) continue;
          // For 下周五 at_ stays in front of 周, and the weekday test further down reads 周五. The items
          // are then a modifier and a weekday, the same as for "next Friday".
          if (cjk_weekday(cjk_at(text_, at_ + mark2.size()))) break;
          at_ += mark2.size();
          items_.push_back(make_item(Item::Kind::period, 0, false, 7, begin, at_));
          return;
        }
        break;
      }
    }
    for (std::string_view mark : {"这周", "本周", "本月"}) {
      if (!text_.substr(at_).starts_with(mark)) continue;
      at_ += mark.size();
      // One word gives two items, so 本周 reaches the joining step in the same form as "this week".
      items_.push_back(make_item(Item::Kind::modifier, 0, false, 0, begin, at_));
      items_.push_back(make_item(Item::Kind::period, 0, false, mark == "本月" ? 30 : 7, begin, at_));
      return;
    }
    static constexpr std::array<std::pair<std::string_view, int>, 8> times{{{"中午", 0},
                                                                            {"午夜", 1},
                                                                            {"半夜", 1},
                                                                            {"上午", 2},
                                                                            {"早上", 2},
                                                                            {"下午", 3},
                                                                            {"晚上", 4},
                                                                            {"今晚", 4}}};
    for (const auto& [word, time] : times) {
      if (!text_.substr(at_).starts_with(word)) continue;
      at_ += word.size();
      // 今晚 names today as well as the evening, as "tonight" does.
      if (word == "今晚") items_.push_back(make_item(Item::Kind::relative_day, 0, false, 0, begin, at_));
      items_.push_back(make_item(Item::Kind::time, 0, false, time, begin, at_));
      return;
    }
    // 星期五, 礼拜五, 周五: a weekday, its day character no number.
    for (std::string_view mark : {"星期", "礼拜", "周"}) {
      if (!text_.substr(at_).starts_with(mark)) continue;
      // 周 or 星期 without a day character after it is not consumed here. 周 then ends as a break,
      // unless a number before it has already taken it as its unit.
      if (const auto day = cjk_weekday(cjk_at(text_, at_ + mark.size()))) {
        at_ += mark.size() + 3;
        items_.push_back(make_item(Item::Kind::weekday, 0, false, *day, begin, at_));
        return;
      }
    }
    for (const auto& [word, offset] : {std::pair{"今天", 0}, std::pair{"明天", 1}, std::pair{"昨天", -1}}) {
      if (!text_.substr(at_).starts_with(word)) continue;
      at_ += std::string_view(word).size();
      items_.push_back(make_item(Item::Kind::relative_day, 0, false, offset, begin, at_));
      return;
    }
    if (first == "月") {
      // The mark is kept as an item of its own, because only the joining step can tell whether the
      // numbers around it make a date.
      items_.push_back(make_item(Item::Kind::cjk_month_mark, 0, false, 0, begin, at_ += 3));
      return;
    }
    if (first == "日" || first == "号") {
      items_.push_back(make_item(Item::Kind::cjk_day_mark, 0, false, 0, begin, at_ += 3));
      return;
    }
    std::vector<std::string_view> run;
    // Takes the numeral characters from `first` on and leaves at_ at the first character that is
    // none. The views in `run` point into the scanned text.
    for (auto c = first; !c.empty() && (cjk_digit(c) || cjk_scale(c)); c = cjk_at(text_, at_)) {
      run.push_back(c);
      at_ += 3;
    }
    if (run.empty()) {
      push_break(begin, at_ += 3);
      return;
    }
    // A lone numeral character is part of many ordinary words; it counts only before 月, 日 or 号, or as a
    // count before a classifier (五张, 两次), never 一 (一个 is "a").
    const auto next = cjk_at(text_, at_);
    const bool counted = run.front() != "一" && cjk_unit_at(at_).has_value();
    // Runs of two or more characters, such as 十五, count without any mark after them.
    if (run.size() == 1 && next != "月" && next != "日" && next != "号" && !counted) {
      push_break(begin, at_);
      return;
    }
    // Marked whole so that the second 五 of 五月五日 passes as a day number.
    push_number(cjk_value(run), true, begin);
  }

 public:
  struct IsoDate {
    int year, month, day;
  };
  // Filled during scan(), in text order. Read it after the scan, or it is empty.
  std::vector<IsoDate> iso_dates_;

 private:
  static std::optional<int> cjk_weekday(std::string_view c) {
    if (c == "日" || c == "天") return 6;
    const auto digit = cjk_digit(c);
    // cjk_digit reads 两 as 2, but it does not name a weekday, so it is excluded. The result counts
    // from Monday 0: 五 gives 4.
    if (digit && *digit >= 1 && *digit <= 6 && c != "两") return *digit - 1;
    return std::nullopt;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::vector<Item> items_;
  std::string pending_unit_;
};

bool day_number(const Item& item) {
  // A number with a unit is no day, so "5%" before a month makes no date. The month's length is
  // not looked at: 31 February passes here and date_day later resolves it to no day.
  return item.kind == Item::Kind::number && item.whole && item.unit.empty() && item.value >= 1 &&
         item.value <= 31;
}

// The text with the relative phrases whose last word alone would name another day written as one word:
// "the day after tomorrow" is two days on, not tomorrow, "the day before yesterday" two days back, and
// "after the weekend" the Monday that follows.
std::string with_relative_phrases(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kPhrases{{
      {"the day after tomorrow", "overmorrow"},
      {"the day before yesterday", "ereyesterday"},
      {"after the weekend", "monday"},
      {"after this weekend", "monday"},
  }};
  // Works on a copy. The replacements differ in length from the phrases, so offsets taken
  // afterwards fit this text and not the one passed in.
  std::string out(text);
  for (const auto& [phrase, word] : kPhrases) {
    for (std::size_t at = 0; at + phrase.size() <= out.size();) {
      bool same = true;
      for (std::size_t i = 0; i < phrase.size() && same; ++i) same = lower(out[at + i]) == phrase[i];
      // The phrase must not begin or end inside a longer word. The comparison above ignores case,
      // so a phrase that opens a sentence is found too.
      const bool bounded = (at == 0 || !ascii_letter(out[at - 1])) &&
                           (at + phrase.size() == out.size() || !ascii_letter(out[at + phrase.size()]));
      if (!same || !bounded) {
        ++at;
        continue;
      }
      out.replace(at, phrase.size(), word);
      // Continues behind the inserted word, so a replacement is not searched again for the same
      // phrase.
      at += word.size();
    }
  }
  return out;
}

// The word before `begin` in `text`, lower-cased.
std::string word_before(std::string_view text, std::size_t begin) {
  // Steps back over everything that is not an ASCII letter, including punctuation and digits, and
  // then collects the letters before it. At the start of the text the result is empty.
  std::size_t end = begin;
  while (end > 0 && !ascii_letter(text[end - 1])) --end;
  std::size_t start = end;
  while (start > 0 && ascii_letter(text[start - 1])) --start;
  std::string out;
  for (std::size_t i = start; i < end; ++i) out += lower(text[i]);
  return out;
}

}  // namespace

StatedQuantities stated_quantities(std::string_view said) {
  const std::string rewritten = with_relative_phrases(said);
  const std::string_view text = rewritten;
  Scanner scanner(text);
  const auto items = scanner.scan();
  StatedQuantities out;
  // ISO dates carry their year and come first in the list, ahead of dates found in words, whatever
  // their place in the text.
  for (const auto& date : scanner.iso_dates_) out.dates.push_back({date.month, date.day, date.year});
  using K = Item::Kind;
  // Looking ahead past the last item gives null, so the tests below can probe several items on
  // without a bounds check of their own.
  const auto at = [&](std::size_t k) -> const Item* { return k < items.size() ? &items[k] : nullptr; };
  const auto is = [&](std::size_t k, K kind) { return k < items.size() && items[k].kind == kind; };
  // A year written after a date: "1 January 2027", "January 1, 2027".
  const auto year_at = [&](std::size_t& k) -> std::optional<int> {
    // Works on a copy of the index, and `k` moves only when a year is found. For "May 5, 2027" it
    // starts at the comma, steps over it and ends on 2027.
    std::size_t j = k;
    if (is(j, K::other) && text[items[j].begin] == ',' && items[j].end == items[j].begin + 1) ++j;
    const Item* year = at(j);
    // The range and the empty unit keep other numbers out: in "5 May 30 people" the 30 is no year,
    // and "2000 euros" after a date remains an amount.
    if (!year || year->kind != K::number || !year->whole || !year->unit.empty() || year->value < 1000 ||
        year->value >= 3000)
      return std::nullopt;
    k = j;
    return static_cast<int>(year->value);
  };
  // Joined forms are tested before single items, and each one moves `i` to the last item it used.
  // Without that the 5 of "5 May" would also be stated as a plain number.
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Item& item = items[i];
    const Item* next = at(i + 1);
    const Item* after = at(i + 2);
    // 2027年1月1日.
    if (item.kind == K::cjk_year) {
      if (next && next->kind == K::number && is(i + 2, K::cjk_month_mark) && at(i + 3) &&
          day_number(*at(i + 3)) && is(i + 4, K::cjk_day_mark)) {
        out.dates.push_back({static_cast<int>(next->value), static_cast<int>(at(i + 3)->value),
                             static_cast<int>(item.value)});
        i += 4;
      } else {
        // A year that begins no full date is a plain number without a unit. judge_number can then
        // also back it by the year of a day the cited words name.
        out.numbers.push_back({item.value, {}});
      }
      continue;
    }
    // 5月5日, 五月五日; 5月 alone names a month, not a number.
    if (item.kind == K::number && next && next->kind == K::cjk_month_mark) {
      if (after && day_number(*after) && is(i + 3, K::cjk_day_mark)) {
        out.dates.push_back({static_cast<int>(item.value), static_cast<int>(after->value), std::nullopt});
        i += 3;
      } else {
        // A number outside 1 to 12 before 月 states nothing, and it is not kept as a plain number
        // either.
        if (item.whole && item.value >= 1 && item.value <= 12)
          out.months.push_back(static_cast<int>(item.value));
        i += 1;
      }
      continue;
    }
    // 5 May, 5th of May, 5 May 2027.
    if (day_number(item) && next && next->kind == K::month) {
      std::size_t k = i + 2;
      const auto year = year_at(k);
      out.dates.push_back({next->month, static_cast<int>(item.value), year});
      // With a year, `k` is the index of the year item; without one, the month at i + 1 was the
      // last item used.
      i = year ? k : i + 1;
      continue;
    }
    // May 5, May 5th, May 5, 2027.
    if (item.kind == K::month && next && day_number(*next)) {
      std::size_t k = i + 2;
      const auto year = year_at(k);
      out.dates.push_back({item.month, static_cast<int>(next->value), year});
      i = year ? k : i + 1;
      continue;
    }
    // "last Friday", "this Friday", "next Friday"; "Friday next week", "Friday this week".
    if (item.kind == K::modifier && next && next->kind == K::weekday) {
      // The week code is -1 for "last", 0 for "this", as for a bare weekday, and 2 for "next".
      // weekday_days reads 2 as either the coming Friday or the one of next week; 1 is kept for
      // "Friday next week".
      out.weekdays.push_back({next->month, item.month == 1 ? 2 : item.month});
      ++i;
      continue;
    }
    if (item.kind == K::weekday && next && next->kind == K::modifier && is(i + 2, K::period) &&
        after->month == 7) {
      // Here the week is named outright, so "Friday next week" is stored as weekday 4 with week 1.
      out.weekdays.push_back({item.month, next->month});
      i += 2;
      continue;
    }
    // "next week", "the end of this month", "the end of the week".
    if (item.kind == K::modifier && next && next->kind == K::period) {
      // Stored as span and offset: "next month" is 30 and 1. In "the end of this month" the end
      // mark finds a modifier instead of a period, adds nothing, and the modifier is joined here
      // on the next turn.
      out.periods.push_back({next->month, item.month});
      ++i;
      continue;
    }
    if (item.kind == K::end_mark && next && next->kind == K::period) {
      out.periods.push_back({next->month, 0});
      ++i;
      continue;
    }
    // The whole-number test below uses floor instead of `whole`, since numbers in words are not
    // marked whole. "in two weeks" states both the number 2 with unit week and the relative day
    // 14. "in 1.5 weeks" and counts above 366 stay numbers only.
    if (item.kind == K::number) {
      out.numbers.push_back({item.value, item.unit});
      // "in two weeks", "in 3 days": the day that many days or weeks after the words were said.
      if ((item.unit == "day" || item.unit == "week") && item.value >= 1 && item.value <= 366 &&
          item.value == std::floor(item.value) && word_before(text, item.begin) == "in")
        out.relative_days.push_back(static_cast<int>(item.value) * (item.unit == "week" ? 7 : 1));
    }
    // Reached by a month without a day, as in "in May". The month of a full date is not listed
    // here; hold_stated adds it from the date.
    if (item.kind == K::month) out.months.push_back(item.month);
    if (item.kind == K::weekday) out.weekdays.push_back({item.month, 0});
    if (item.kind == K::relative_day) out.relative_days.push_back(item.month);
    if (item.kind == K::time) out.times.emplace_back(kTimes[static_cast<std::size_t>(item.month)]);
  }
  return out;
}

bool same_number(double a, double b) {
  // The tolerance is relative, with a floor of 1e-9 for small values: around 55000 it is 0.000055.
  // It absorbs rounding from fractions and scale words.
  return std::fabs(a - b) <= 1e-9 * std::max(1.0, std::fabs(b));
}

bool holds_number(const std::vector<StatedNumber>& numbers, double value) {
  // Units are not compared, so 5 is found in "5 days". judge_number calls this only for a stated
  // number without a unit. An empty list holds nothing.
  return std::any_of(numbers.begin(), numbers.end(),
                     [&](const StatedNumber& n) { return same_number(n.value, value); });
}

}  // namespace corvalune::discover
