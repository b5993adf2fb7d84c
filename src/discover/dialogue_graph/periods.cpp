#include "discover/dialogue_graph/periods.h"

#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"

namespace corvalune::discover::dialogue_graph::periods {
namespace {

using std::chrono::days;

constexpr int kFirstYear = 0;
constexpr int kLastYear = 9999;

// The representable days: every bound of a period, exclusive ends included, lies in this range.
const Date kFirstDay = Date(std::chrono::year(kFirstYear) / 1 / 1);
const Date kLastDay = Date(std::chrono::year(kLastYear) / 12 / 31);

enum class Mode : std::uint8_t { none, from, until };

struct MonthNames {
  std::string_view english, nominative, genitive, prepositional, chinese;
};
constexpr MonthNames kMonths[] = {
    {"january", "январь", "января", "январе", "一月"},
    {"february", "февраль", "февраля", "феврале", "二月"},
    {"march", "март", "марта", "марте", "三月"},
    {"april", "апрель", "апреля", "апреле", "四月"},
    {"may", "май", "мая", "мае", "五月"},
    {"june", "июнь", "июня", "июне", "六月"},
    {"july", "июль", "июля", "июле", "七月"},
    {"august", "август", "августа", "августе", "八月"},
    {"september", "сентябрь", "сентября", "сентябре", "九月"},
    {"october", "октябрь", "октября", "октябре", "十月"},
    {"november", "ноябрь", "ноября", "ноябре", "十一月"},
    {"december", "декабрь", "декабря", "декабре", "十二月"},
};

// Leading operator words: they are removed and set the mode.
struct OperatorWord {
  std::string_view word;
  Mode mode;
};
constexpr OperatorWord kOperatorWords[] = {
    {"from", Mode::from},  {"since", Mode::from},  {"с", Mode::from},      {"从", Mode::from},
    {"自从", Mode::from},  {"until", Mode::until}, {"before", Mode::until}, {"до", Mode::until},
    {"直到", Mode::until}, {"in", Mode::none},     {"for", Mode::none},     {"during", Mode::none},
    {"в", Mode::none},     {"за", Mode::none},     {"在", Mode::none},
};
// Chinese writes the operator against the date: a prefix or a suffix of the one token.
constexpr OperatorWord kChinesePrefixes[] = {
    {"自从", Mode::from}, {"从", Mode::from}, {"自", Mode::from}, {"直到", Mode::until}, {"在", Mode::none}};
constexpr OperatorWord kChineseSuffixes[] = {
    {"以来", Mode::from}, {"起", Mode::from}, {"之前", Mode::until}, {"以前", Mode::until}};

enum class Phrase : std::uint8_t { today, tomorrow, yesterday, this_week, last_week, next_week,
                                   this_month, last_month, next_month };
struct FixedPhrase {
  std::string_view text;
  Phrase phrase;
};
constexpr FixedPhrase kPhrases[] = {
    {"now", Phrase::today},           {"today", Phrase::today},
    {"current", Phrase::today},       {"сейчас", Phrase::today},
    {"сегодня", Phrase::today},       {"现在", Phrase::today},
    {"今天", Phrase::today},          {"tomorrow", Phrase::tomorrow},
    {"завтра", Phrase::tomorrow},     {"明天", Phrase::tomorrow},
    {"yesterday", Phrase::yesterday}, {"вчера", Phrase::yesterday},
    {"昨天", Phrase::yesterday},      {"this week", Phrase::this_week},
    {"本周", Phrase::this_week},      {"这周", Phrase::this_week},
    {"last week", Phrase::last_week}, {"上周", Phrase::last_week},
    {"next week", Phrase::next_week}, {"下周", Phrase::next_week},
    {"this month", Phrase::this_month}, {"этом месяце", Phrase::this_month},
    {"本月", Phrase::this_month},     {"这个月", Phrase::this_month},
    {"last month", Phrase::last_month}, {"прошлом месяце", Phrase::last_month},
    {"上个月", Phrase::last_month},   {"next month", Phrase::next_month},
    {"следующем месяце", Phrase::next_month}, {"下个月", Phrase::next_month},
};

bool in_range(Date date) {
  return date >= kFirstDay && date <= kLastDay;
}

// A day moved by `count` days, checked against the range.
std::optional<Date> shifted(Date date, int count) {
  const Date moved = date + days(count);
  if (!in_range(moved)) return std::nullopt;
  return moved;
}

std::optional<Period> range(std::optional<Date> start, std::optional<Date> end) {
  if (!start || !end) return std::nullopt;
  return Period{start, end};
}

std::optional<Date> first_of_month(int year, int month) {
  // Normalise a month counted past either end of a year.
  while (month < 1) {
    month += 12;
    --year;
  }
  while (month > 12) {
    month -= 12;
    ++year;
  }
  return make_date(year, static_cast<unsigned>(month), 1);
}

std::optional<Period> fixed_phrase(Phrase phrase, Date d) {
  const std::chrono::year_month_day ymd{d};
  const int year = static_cast<int>(ymd.year());
  const int month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  // Weeks run Monday to Sunday: M is the Monday on or before d.
  const unsigned weekday = std::chrono::weekday(d).iso_encoding();  // Monday 1 … Sunday 7
  const Date monday = d - days(weekday - 1);
  switch (phrase) {
    case Phrase::today:
      return range(d, shifted(d, 1));
    case Phrase::tomorrow:
      return range(shifted(d, 1), shifted(d, 2));
    case Phrase::yesterday:
      return range(shifted(d, -1), d);
    case Phrase::this_week:
      return in_range(monday) ? range(monday, shifted(monday, 7)) : std::nullopt;
    case Phrase::last_week:
      return in_range(monday) ? range(shifted(monday, -7), monday) : std::nullopt;
    case Phrase::next_week:
      return in_range(monday) ? range(shifted(monday, 7), shifted(monday, 14)) : std::nullopt;
    case Phrase::this_month:
      return range(first_of_month(year, month), first_of_month(year, month + 1));
    case Phrase::last_month:
      return range(first_of_month(year, month - 1), first_of_month(year, month));
    case Phrase::next_month:
      return range(first_of_month(year, month + 1), first_of_month(year, month + 2));
  }
  return std::nullopt;
}

std::optional<Phrase> find_phrase(std::string_view text) {
  for (const auto& entry : kPhrases)
    if (entry.text == text) return entry.phrase;
  return std::nullopt;
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// An unsigned decimal integer, a leading "+" allowed.
std::optional<unsigned> day_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (!all_digits(text)) return std::nullopt;
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Exactly four bytes: four digits, or a sign and three digits.
std::optional<int> year_token(std::string_view text) {
  if (text.size() != 4) return std::nullopt;
  int sign = 1;
  std::string_view digits = text;
  if (text.front() == '+' || text.front() == '-') {
    sign = text.front() == '-' ? -1 : 1;
    digits.remove_prefix(1);
  }
  if (!all_digits(digits)) return std::nullopt;
  int value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return sign * value;
}

// "Y-M-D" or "D.M.Y" (digits only; the year at most four of them).
std::optional<Date> numeric_date(std::string_view text, char separator, bool year_first) {
  std::string_view parts[3];
  for (int i = 0; i < 3; ++i) {
    const auto at = text.find(separator);
    if (i < 2 && at == std::string_view::npos) return std::nullopt;
    parts[i] = text.substr(0, i < 2 ? at : text.size());
    if (i < 2) text.remove_prefix(at + 1);
  }
  const auto& year = year_first ? parts[0] : parts[2];
  const auto& day = year_first ? parts[2] : parts[0];
  if (year.size() > 4 || parts[1].size() > 2 || day.size() > 2) return std::nullopt;
  if (!all_digits(year) || !all_digits(parts[1]) || !all_digits(day)) return std::nullopt;
  int y = 0;
  unsigned m = 0, d = 0;
  std::from_chars(year.data(), year.data() + year.size(), y);
  std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), m);
  std::from_chars(day.data(), day.data() + day.size(), d);
  return make_date(y, m, d);
}

// "2024年3月" (a month) or "2024年3月5日" / "2024年3月5号" (a day).
std::optional<Period> chinese_date(std::string_view text) {
  const auto year_end = text.find("年");
  if (year_end == std::string_view::npos) return std::nullopt;
  const auto year = year_token(text.substr(0, year_end));
  if (!year) return std::nullopt;
  text.remove_prefix(year_end + std::string_view("年").size());
  const auto month_end = text.find("月");
  if (month_end == std::string_view::npos || month_end == 0 || month_end > 2) return std::nullopt;
  const auto month_digits = text.substr(0, month_end);
  if (!all_digits(month_digits)) return std::nullopt;
  const unsigned month = *day_number(month_digits);
  text.remove_prefix(month_end + std::string_view("月").size());
  if (text.empty()) return month_period(*year, month);
  for (std::string_view mark : {std::string_view("日"), std::string_view("号")}) {
    if (text.size() <= mark.size() || !text.ends_with(mark)) continue;
    const auto day_digits = text.substr(0, text.size() - mark.size());
    if (day_digits.size() > 2 || !all_digits(day_digits)) return std::nullopt;
    const auto date = make_date(*year, month, *day_number(day_digits));
    return date ? day_period(*date) : std::nullopt;
  }
  return std::nullopt;
}

std::optional<Period> day_of(int year, unsigned month, unsigned day) {
  const auto date = make_date(year, month, day);
  return date ? day_period(*date) : std::nullopt;
}

std::optional<Period> from_tokens(const std::vector<std::string>& tokens, Date d) {
  std::string phrase;
  for (std::size_t i = 0; i < tokens.size(); ++i) phrase += (i ? " " : "") + tokens[i];
  if (auto fixed = find_phrase(phrase)) return fixed_phrase(*fixed, d);
  switch (tokens.size()) {
    case 1: {
      const auto& token = tokens[0];
      if (auto date = numeric_date(token, '-', true)) return day_period(*date);
      if (auto date = numeric_date(token, '.', false)) return day_period(*date);
      return chinese_date(token);
    }
    case 2: {
      const auto month = month_from_word(tokens[0]);
      const auto year = year_token(tokens[1]);
      if (month && year) return month_period(*year, *month);
      return std::nullopt;
    }
    case 3: {
      const std::chrono::year_month_day ymd{d};
      if (tokens[0] == "today") {
        const auto month = month_from_word(tokens[1]);
        const auto day = day_number(tokens[2]);
        if (month && day && *month == static_cast<unsigned>(ymd.month()) &&
            *day == static_cast<unsigned>(ymd.day()))
          return day_period(d);
      }
      if (auto month = month_from_word(tokens[0])) {
        const auto day = day_number(tokens[1]);
        const auto year = year_token(tokens[2]);
        if (day && year) return day_of(*year, *month, *day);
      }
      if (auto month = month_from_word(tokens[1])) {
        const auto day = day_number(tokens[0]);
        const auto year = year_token(tokens[2]);
        if (day && year) return day_of(*year, *month, *day);
      }
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

bool is_stripped(char c, bool comma) {
  switch (c) {
    case '!':
    case '"':
    case '\'':
    case '.':
    case ':':
    case ';':
    case '?':
      return true;
    case ',':
      return comma;
    default:
      return false;
  }
}

std::string_view strip_ends(std::string_view text, bool comma) {
  while (!text.empty() && is_stripped(text.front(), comma)) text.remove_prefix(1);
  while (!text.empty() && is_stripped(text.back(), comma)) text.remove_suffix(1);
  return text;
}

// The scalar at `at` and its byte length; an ill-formed byte is U+FFFD of length 1.
std::pair<char32_t, std::size_t> scalar_at(std::string_view text, std::size_t at) {
  constexpr std::pair<char32_t, std::size_t> kBad{U'\uFFFD', 1};
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {lead, 1};
  const std::size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (length == 0 || lead > 0xF4 || at + length > text.size()) return kBad;
  char32_t scalar = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return kBad;
    scalar = (scalar << 6) | (next & 0x3F);
  }
  const char32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
  if (scalar < least || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) return kBad;
  return {scalar, length};
}

// Byte ranges of the words of `text` between runs of Unicode white space.
std::vector<std::pair<std::size_t, std::size_t>> word_ranges(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  // Where the current word began, or npos between words (a plain index: GCC 12 at -O3 takes an optional's
  // value in this loop for one that may be unset).
  constexpr std::size_t kNoWord = std::string_view::npos;
  std::size_t word_start = kNoWord;
  for (std::size_t at = 0; at < text.size();) {
    const auto [scalar, length] = scalar_at(text, at);
    if (base::is_white_space(scalar)) {
      if (word_start != kNoWord) out.emplace_back(word_start, at);
      word_start = kNoWord;
    } else if (word_start == kNoWord) {
      word_start = at;
    }
    at += length;
  }
  if (word_start != kNoWord) out.emplace_back(word_start, text.size());
  return out;
}

}  // namespace

std::optional<Date> make_date(int year, unsigned month, unsigned day) {
  if (year < kFirstYear || year > kLastYear) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                                        std::chrono::day(day)};
  if (!ymd.ok()) return std::nullopt;
  return Date(ymd);
}

std::string date_text(Date date) {
  const std::chrono::year_month_day ymd{date};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

std::optional<Date> local_date(std::int64_t unix_seconds, std::int32_t utc_offset_seconds) {
  // Checked: a shift past the 64-bit range, or a day outside the representable years, is no date.
  std::int64_t local = 0;
  if (__builtin_add_overflow(unix_seconds, static_cast<std::int64_t>(utc_offset_seconds), &local))
    return std::nullopt;
  constexpr std::int64_t kDay = 86'400;
  const std::int64_t day = local / kDay - (local % kDay < 0 ? 1 : 0);
  const std::int64_t first = kFirstDay.time_since_epoch().count();
  const std::int64_t last = kLastDay.time_since_epoch().count();
  if (day < first || day > last) return std::nullopt;
  return Date(days(day));
}

std::optional<unsigned> month_from_word(std::string_view word) {
  for (std::size_t i = 0; i < std::size(kMonths); ++i) {
    const auto& names = kMonths[i];
    if (word == names.english || word == names.nominative || word == names.genitive ||
        word == names.prepositional || word == names.chinese)
      return static_cast<unsigned>(i + 1);
  }
  return std::nullopt;
}

std::optional<Period> month_period(int year, unsigned month) {
  if (month < 1 || month > 12) return std::nullopt;
  return range(first_of_month(year, static_cast<int>(month)), first_of_month(year, static_cast<int>(month) + 1));
}

std::optional<Period> day_period(Date date) {
  if (!in_range(date)) return std::nullopt;
  return range(date, shifted(date, 1));
}

std::optional<Period> resolve_date_expression(std::string_view text, Date reference) {
  if (!in_range(reference)) return std::nullopt;
  // 1, 2. Trimmed, stripped of the sentence marks at both ends, lower-cased.
  const std::string lowered = base::lower_case(strip_ends(base::trim(text), false));
  // 3. Tokens between runs of white space, commas stripped from their ends (a comma-only token stays,
  // empty).
  std::vector<std::string> tokens;
  for (const auto& [start, end] : word_ranges(lowered))
    tokens.emplace_back(strip_ends(std::string_view(lowered).substr(start, end - start), true));
  // 4. A leading operator word.
  Mode mode = Mode::none;
  if (!tokens.empty()) {
    for (const auto& entry : kOperatorWords) {
      if (tokens.front() != entry.word) continue;
      mode = entry.mode;
      tokens.erase(tokens.begin());
      break;
    }
  }
  // Chinese: the operator written against its one token.
  if (mode == Mode::none && tokens.size() == 1 && !find_phrase(tokens[0])) {
    std::string& token = tokens[0];
    for (const auto& entry : kChinesePrefixes) {
      if (token.size() > entry.word.size() && token.starts_with(entry.word)) {
        token.erase(0, entry.word.size());
        mode = entry.mode;
        break;
      }
    }
    if (mode == Mode::none) {
      for (const auto& entry : kChineseSuffixes) {
        if (token.size() > entry.word.size() && token.ends_with(entry.word)) {
          token.erase(token.size() - entry.word.size());
          mode = entry.mode;
          break;
        }
      }
    }
  }
  // 5, 6. A fixed phrase, else a date of one, two or three tokens.
  auto period = from_tokens(tokens, reference);
  if (!period) return std::nullopt;
  // 7. The mode.
  switch (mode) {
    case Mode::from:
      return Period{period->start, std::nullopt};
    case Mode::until:
      return Period{std::nullopt, period->start};
    case Mode::none:
      break;
  }
  return period;
}

nlohmann::json period_json(std::optional<Date> start, std::optional<Date> end) {
  nlohmann::json out = nlohmann::json::object();
  out["start"] = start ? nlohmann::json(date_text(*start)) : nlohmann::json(nullptr);
  out["end"] = end ? nlohmann::json(date_text(*end)) : nlohmann::json(nullptr);
  return out;
}

nlohmann::json period_json(const Period& period) {
  return period_json(period.start, period.end);
}

bool overlaps(const Period& requested, const Period& period) {
  const bool starts_before_end = !requested.start || !period.end || *requested.start < *period.end;
  const bool ends_after_start = !period.start || !requested.end || *period.start < *requested.end;
  return starts_before_end && ends_after_start;
}

std::vector<CalendarMention> find_calendar_mentions(std::string_view text, Date reference) {
  constexpr std::size_t kMostWords = 6;
  std::vector<CalendarMention> out;
  const auto words = word_ranges(text);
  for (std::size_t first = 0; first < words.size(); ++first) {
    for (std::size_t last = first; last < words.size() && last - first < kMostWords; ++last) {
      const std::size_t start = words[first].first;
      const std::size_t end = words[last].second;
      const std::string_view span = strip_ends(text.substr(start, end - start), true);
      if (span.empty()) continue;
      if (auto period = resolve_date_expression(span, reference))
        out.push_back(CalendarMention{std::string(span), start, end, *period});
    }
  }
  return out;
}

std::optional<nlohmann::json> calendar_mentions_next(MentionWalk& walk) {
  while (walk.next < walk.mentions.size()) {
    const CalendarMention& mention = walk.mentions[walk.next++];
    bool inside = false;
    for (const auto& other : walk.mentions) {
      const bool same = other.start == mention.start && other.end == mention.end;
      if (!same && other.start <= mention.start && other.end >= mention.end) {
        inside = true;
        break;
      }
    }
    if (inside) continue;
    nlohmann::json out = nlohmann::json::object();
    out["quote"] = mention.quote;
    out["period"] = period_json(mention.period);
    out["overlaps_requested_period"] =
        walk.requested ? nlohmann::json(overlaps(*walk.requested, mention.period)) : nlohmann::json(nullptr);
    return out;
  }
  return std::nullopt;
}

}  // namespace corvalune::discover::dialogue_graph::periods
