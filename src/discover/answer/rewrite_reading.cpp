/*
 * Compares a checked line, read as English, with its rewrite and gives the first kind of
 * difference between them, or none. Each text is reduced to things that compare across languages:
 * names, value keys, counts of negations, presence of hedges and names of actions. The comparisons
 * run in that order and stop at the first that differs, so a result has one role, with the words
 * the rewrite added and those it left out. rewrite_reason then turns such a result into the
 * sentence shown to the reader. Nothing is kept between calls except the constant table of
 * actions.
 */
#include "discover/answer/rewrite_reading.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include "base/text.h"
#include "discover/answer/lexicon.h"
#include "discover/answer/number_reading.h"
#include "store/search_words.h"

namespace corvalune::discover {
// The readers' own words, apart from the other checks' helpers of the same names.
namespace rewrite_words {

// Asks for the character's script, so Chinese punctuation such as 。, which Unicode counts as
// common to several scripts, is not Han. A failed lookup counts as no.
bool is_han(char32_t c) {
  UErrorCode status = U_ZERO_ERROR;
  return uscript_getScript(static_cast<UChar32>(c), &status) == USCRIPT_HAN && U_SUCCESS(status);
}

bool is_latin_letter(char32_t c) {
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) == 0) return false;
  UErrorCode status = U_ZERO_ERROR;
  return uscript_getScript(static_cast<UChar32>(c), &status) == USCRIPT_LATIN && U_SUCCESS(status);
}

// One Han character is enough: a Chinese text that holds Latin names or digits is still cut by
// characters in value_words.
bool has_han(std::string_view text) {
  const std::u32string scalars = base::decode_utf8(text);
  return std::any_of(scalars.begin(), scalars.end(), is_han);
}

// A run of Latin letters (an apostrophe inside kept: "don't"), and whether it opens a sentence.
struct LatinWord {
  std::string text;
  // True for the first word of the text and for one that follows a closing mark or colon with no
  // other letter or digit between. names_in distrusts the capital of such a word.
  bool opens = false;
};

// Walks the text once, carrying `opens` from mark to word. Spaces, commas and quotes leave it as
// it is, so in `Yes. "Bob` the name still opens a sentence; in "Yes. 3 Bob" the digit clears it
// and Bob does not.
std::vector<LatinWord> latin_words(std::string_view text) {
  const std::u32string scalars = base::decode_utf8(text);
  std::vector<LatinWord> out;
  bool opens = true;
  std::size_t at = 0;
  while (at < scalars.size()) {
    const char32_t c = scalars[at];
    if (!is_latin_letter(c)) {
      if (c == U'.' || c == U'!' || c == U'?' || c == U':' || c == U'\u3002' || c == U'\uFF01' ||
          c == U'\uFF1F' || c == U'\uFF1A')
        opens = true;
      else if (u_isalnum(static_cast<UChar32>(c)) != 0)
        opens = false;
      ++at;
      continue;
    }
    std::size_t end = at;
    // An apostrophe stays in the word only when a Latin letter follows: "don't" is one word, while
    // a closing quote or the mark in "dogs' " ends it. The bound on end + 1 is tested before the
    // next character is read.
    while (end < scalars.size() &&
           (is_latin_letter(scalars[end]) ||
            ((scalars[end] == U'\'' || scalars[end] == U'\u2019') && end + 1 < scalars.size() &&
             is_latin_letter(scalars[end + 1]))))
      ++end;
    // The exchange gives the flag to this word and clears it, so the next word opens a sentence
    // only if a new mark is met.
    out.push_back({base::encode_utf8(scalars.substr(at, end - at)), std::exchange(opens, false)});
    at = end;
  }
  return out;
}

// Takes off the ending only where at least two bytes stay: "Anna's" becomes "Anna", but "A's" is
// left whole. Both the straight and the curly apostrophe are covered, and contractions lose their
// ending too ("It's" becomes "It").
std::string without_possessive(std::string word) {
  for (std::string_view ending : {"'s", "\u2019s"}) {
    if (word.size() > ending.size() + 1 && word.ends_with(ending)) word.resize(word.size() - ending.size());
  }
  return word;
}

// Decodes before testing, since a capital such as "Ö" takes more than one byte. An empty word is
// not upper case.
bool starts_upper(std::string_view word) {
  const std::u32string scalars = base::decode_utf8(word);
  return !scalars.empty() && u_hasBinaryProperty(static_cast<UChar32>(scalars[0]), UCHAR_UPPERCASE) != 0;
}

// ---- values --------------------------------------------------------------------------------------

struct ValueKey {
  RewriteRole role;
  // The value spelled the same way whatever language stated it. Two keys are the same value only
  // when both role and text are equal.
  std::string key;
  // std::set orders and finds keys by this comparison: role first, then key.
  auto operator<=>(const ValueKey&) const = default;
};

bool is_currency(std::string_view unit) {
  return unit == "EUR" || unit == "USD" || unit == "GBP" || unit == "JPY" || unit == "CNY";
}

// Turns each stated value into a key free of its wording: "50k euros" and "€50,000" both give an
// amount "50000|EUR", and "May 5th" and "5月5日" both give a date "5-5". Nine significant digits
// hide the tiny differences of floating point arithmetic.
std::set<ValueKey> value_keys(std::string_view text) {
  const StatedQuantities stated = stated_quantities(text);
  std::set<ValueKey> keys;
  for (const auto& number : stated.numbers)
    keys.insert({is_currency(number.unit) ? RewriteRole::amount : RewriteRole::number,
                 fmt::format("{:.9g}|{}", number.value, number.unit)});
  for (const auto& date : stated.dates) keys.insert({RewriteRole::date, fmt::format("{}-{}", date.month, date.day)});
  // The leading "m" keeps a month alone apart from a full date, as both have the date role. The
  // letters r, p and t below do the same for the kinds that share the day role: tomorrow is "r1",
  // next week "p7:1".
  for (const int month : stated.months) keys.insert({RewriteRole::date, fmt::format("m{}", month)});
  // "next Friday" and "Friday next week" are one day to most speakers; only "last Friday" is another.
  for (const auto& day : stated.weekdays)
    keys.insert({RewriteRole::weekday, fmt::format("{}{}", day.weekday, day.week < 0 ? "<" : "")});
  for (const int offset : stated.relative_days) keys.insert({RewriteRole::day, fmt::format("r{}", offset)});
  for (const auto& period : stated.periods)
    keys.insert({RewriteRole::day, fmt::format("p{}:{}", period.span, period.offset)});
  for (const auto& time : stated.times) keys.insert({RewriteRole::day, "t" + time});
  return keys;
}

// The pieces a text's words are looked for in: characters where it is written in Han, else its words.
std::vector<std::string> pieces(std::string_view text, bool han) {
  std::vector<std::string> out;
  if (!han) {
    for (const auto word : store::split_white_space(text)) out.emplace_back(word);
    return out;
  }
  // Spaces and marks are pieces too, so joining neighbours with nothing between gives back the
  // text exactly.
  for (const char32_t c : base::decode_utf8(text)) out.push_back(base::encode_utf8(std::u32string(1, c)));
  return out;
}

// The words as quoted: without the marks around them.
std::string trimmed_quote(std::string_view text) {
  // The size must equal the number of marks listed. A spare entry would be an empty view, which
  // matches both ends of any text, and the loop below would never finish.
  static constexpr std::array<std::string_view, 22> kMarks{
      " ", ",", ".", ";", ":", "!", "?", "(", ")", "[", "]", "\"", "'", "\u3002", "\uFF0C", "\uFF1B",
      "\uFF1A", "\uFF01", "\uFF1F", "\u201C", "\u201D", "\u3001"};
  std::string out(text);
  // Repeats until a whole pass removes nothing, because marks are tried in a fixed order: with
  // "Friday,." the first pass takes the full stop and the second the comma. Percent and currency
  // signs are not in the list, so "50%" stays whole.
  for (bool trimmed = true; trimmed && !out.empty();) {
    trimmed = false;
    for (std::string_view mark : kMarks) {
      if (out.ends_with(mark)) {
        out.resize(out.size() - mark.size());
        trimmed = true;
      }
      if (out.starts_with(mark)) {
        out.erase(0, mark.size());
        trimmed = true;
      }
    }
  }
  return out;
}

// The shortest stretch of the text that states the value, as written.
std::string value_words(std::string_view text, const ValueKey& key) {
  // Tries windows of growing length and reads each afresh until one yields the key. For
  // "50000|EUR" in "we pay 50 thousand euros", the window "50 thousand" lacks the currency and
  // gives another key, so "50 thousand euros" is quoted.
  const bool han = has_han(text);
  const auto units = pieces(text, han);
  // In characters for Han and in words otherwise. Each window costs a full reading, so the limit
  // bounds the work on a long line.
  const std::size_t longest = han ? 12 : 7;
  for (std::size_t length = 1; length <= std::min(longest, units.size()); ++length) {
    for (std::size_t start = 0; start + length <= units.size(); ++start) {
      std::string window;
      for (std::size_t i = start; i < start + length; ++i) window += (han || i == start ? "" : " ") + units[i];
      if (value_keys(window).contains(key)) return trimmed_quote(window);
    }
  }
  // No window within the limit gave the key on its own, so the whole text is quoted: the reader
  // still gets words that contain the value.
  return trimmed_quote(text);
}

// ---- negations and hedges ------------------------------------------------------------------------

// The text cut by the lexicon, each word read by the table of the language it is known to be written in
// (a Han word by the Chinese one), whatever its few words would let a guess say.
lexicon::Text read_in(std::string_view text, RewriteLanguage language) {
  lexicon::Text read = lexicon::read_text(text);
  // The last branch takes in English and whatever is not named before it; both callers return
  // early for unread, so it does not get here.
  const lexicon::Language table = language == RewriteLanguage::german    ? lexicon::Language::german
                                  : language == RewriteLanguage::chinese ? lexicon::Language::chinese
                                                                         : lexicon::Language::english;
  for (auto& word : read.words) word.language = lexicon::table_language(word.text, table);
  return read;
}

// Each word that denies, or counts none ("no", "none").
std::vector<std::string> negation_words(std::string_view text, RewriteLanguage language) {
  if (language == RewriteLanguage::unread) return {};
  return lexicon::words_with(read_in(text, language), lexicon::kNegates | lexicon::kNone);
}

// Each hedge that is no negation too: "cannot", "hardly" and 很少 deny, which the negations compare.
std::vector<std::string> hedge_words(std::string_view text, RewriteLanguage language) {
  if (language == RewriteLanguage::unread) return {};
  const lexicon::Text read = read_in(text, language);
  const auto denying = lexicon::words_with(read, lexicon::kNegates);
  std::vector<std::string> out;
  for (auto& word : lexicon::words_with(read, lexicon::kHedges)) {
    // Compares by the word itself. Without this a "cannot" could be reported a second time as a
    // hedge, though the negations already weigh it.
    if (std::find(denying.begin(), denying.end(), word) == denying.end()) out.push_back(std::move(word));
  }
  return out;
}

// ---- people --------------------------------------------------------------------------------------

bool names_value(std::string_view word) {
  // Keeps capitalised words such as "Friday" or "May" from passing as people; compare_values deals
  // with them as dates and weekdays.
  const auto stated = stated_quantities(word);
  return !stated.weekdays.empty() || !stated.months.empty() || !stated.dates.empty();
}

// Matches whole words with their case kept: "Ann" is found in "Ann's" but not in "Anna". `name`
// has to be a single run of Latin letters, since it is held against one word at a time.
bool written_in(std::string_view text, const std::string& name) {
  const auto words = latin_words(text);
  return std::any_of(words.begin(), words.end(),
                     [&](const LatinWord& word) { return without_possessive(word.text) == name; });
}

// The names a text gives: the run's people it names, and in English or among Chinese characters the
// capitalised Latin words that are no value (at a sentence's opening only a known name, or "Me", the
// recording user). German capitalises every noun, so a German text names by the other side's names.
std::set<std::string> names_in(std::string_view text, RewriteLanguage language,
                               std::span<const std::string> people, const std::set<std::string>& other) {
  std::set<std::string> out;
  // A known person counts in any language and even at a sentence's opening, where a capital proves
  // nothing.
  for (const auto& person : people) {
    if (!person.empty() && !names_value(person) && written_in(text, person)) out.insert(person);
  }
  // `other` holds the names already found on the opposite side. It is how a German rewrite can
  // confirm a name that is not among `people`.
  for (const auto& name : other) {
    if (written_in(text, name)) out.insert(name);
  }
  if (language == RewriteLanguage::german || language == RewriteLanguage::unread) return out;
  for (const auto& word : latin_words(text)) {
    const std::string name = without_possessive(word.text);
    if (!starts_upper(name) || name == "I" || names_value(name)) continue;
    const std::string lowered = base::lower_case(name);
    // Applies to English alone: in a Chinese text a capitalised Latin word stands out wherever it
    // is, so one at the opening is taken.
    if (word.opens && name != "Me" && language == RewriteLanguage::english) continue;
    // Drops ordinary words written with a capital, such as "The" within a title. "Me" is let
    // through here as well as above, because it names the recording user.
    if (store::is_language_stop_word("en", lowered) && name != "Me") continue;
    out.insert(name);
  }
  return out;
}

// ---- actions -------------------------------------------------------------------------------------

// Actions whose neighbours in meaning are their opposites: a rewrite that says one where its line says
// another, or says one its line does not, reports something else. English and German words by their
// beginnings, Chinese by the word.
struct Action {
  // What compare_actions matches on, so an English and a Chinese word for one action meet here.
  std::string_view name;
  // The English and German beginnings must be lower case, as they are held against lowered words.
  // The Chinese entries are looked for anywhere in the text.
  std::vector<std::string_view> english, german, chinese;
};

const std::vector<Action>& actions() {
  // Built on first use and kept for the life of the program, so views of it stay valid in results.
  // A form whose beginning changes needs its own entry: "rose" does not start with "rais", nor
  // "gekürzt" with "kürz".
  static const std::vector<Action> table = {
      {"approve", {"approv"}, {"genehmig", "billig", "freigegeben", "freigeben", "zugestimmt"}, {"批准", "核准", "同意"}},
      {"reject", {"reject", "declin", "refus"}, {"abgelehnt", "ablehn", "lehnt", "verweiger"}, {"拒绝", "否决", "驳回"}},
      {"cancel", {"cancel", "scrap"}, {"abgesagt", "absag", "storn", "gestrichen", "streich"}, {"取消"}},
      {"postpone",
       {"postpon", "delay", "reschedul", "moved", "move"},
       {"verschob", "verschieb", "vertag", "verleg", "verzöger"},
       {"推迟", "延期", "延后", "推后", "改到", "挪到"}},
      {"raise", {"rais", "increas", "rose", "grew"}, {"erhöh", "gestiegen", "steig", "stieg"}, {"提高", "增加", "上调", "涨"}},
      {"cut",
       {"cut", "reduc", "lower", "decreas"},
       {"gekürzt", "kürz", "senk", "gesenkt", "reduzier", "verringer"},
       {"削减", "减少", "降低", "下调", "砍"}},
  };
  return table;
}

// Each action the text reports, with the word that reports it.
std::vector<std::pair<std::string_view, std::string>> action_words(std::string_view text,
                                                                   RewriteLanguage language) {
  // Holds at most one entry for each action, in the table's order; further words for the same
  // action are not collected.
  std::vector<std::pair<std::string_view, std::string>> out;
  for (const auto& action : actions()) {
    if (language == RewriteLanguage::chinese) {
      for (std::string_view word : action.chinese) {
        if (text.find(word) != std::string_view::npos) {
          out.emplace_back(action.name, std::string(word));
          // Stops at the first table entry found, which need not be the first in the text.
          break;
        }
      }
      continue;
    }
    const auto& beginnings = language == RewriteLanguage::german ? action.german : action.english;
    bool found = false;
    for (const auto& word : latin_words(text)) {
      const std::string lowered = base::lower_case(word.text);
      for (std::string_view beginning : beginnings) {
        if (lowered.starts_with(beginning)) {
          // Keeps the word as written, not the lowered copy or the matched beginning, because it
          // is quoted to the reader.
          out.emplace_back(action.name, word.text);
          found = true;
          break;
        }
      }
      if (found) break;
    }
  }
  return out;
}

// ---- comparing -----------------------------------------------------------------------------------

std::vector<std::string> unique(std::vector<std::string> words) {
  // Keeps the first of equal words and their order, so the reason quotes them as they were found.
  std::vector<std::string> out;
  for (auto& word : words) {
    if (std::find(out.begin(), out.end(), word) == out.end()) out.push_back(std::move(word));
  }
  return out;
}

std::optional<RewriteDifference> compare_people(std::string_view checked, RewriteLanguage checked_language,
                                                std::string_view rewrite, RewriteLanguage language,
                                                std::span<const std::string> people) {
  // The checked line is read first, because its names are then looked for in the rewrite.
  std::set<std::string> in_checked = names_in(checked, checked_language, people, {});
  const std::set<std::string> in_rewrite = names_in(rewrite, language, people, in_checked);
  // names_in passes over an unknown name that opens an English sentence. For "Bob will pay" the
  // checked side starts without Bob; once the rewrite names Bob, he is found in the checked text
  // and added, so no difference is reported.
  for (const auto& name : in_rewrite) {
    if (written_in(checked, name)) in_checked.insert(name);
  }
  RewriteDifference difference{RewriteRole::person, {}, {}};
  for (const auto& name : in_rewrite) {
    if (!in_checked.contains(name)) difference.added.push_back(name);
  }
  for (const auto& name : in_checked) {
    if (!in_rewrite.contains(name)) difference.left_out.push_back(name);
  }
  // A capitalised word opening a sentence may be any word; where the rewrite names someone in its place,
  // it was the one named.
  if (!difference.added.empty() && checked_language == RewriteLanguage::english) {
    for (const auto& word : latin_words(checked)) {
      const std::string name = without_possessive(word.text);
      if (!word.opens || !starts_upper(name) || in_checked.contains(name) || names_value(name) ||
          store::is_language_stop_word("en", base::lower_case(name)) || written_in(rewrite, name))
        continue;
      difference.left_out.push_back(name);
    }
  }
  if (difference.added.empty() && difference.left_out.empty()) return std::nullopt;
  return difference;
}

std::optional<RewriteDifference> compare_values(std::string_view checked, std::string_view rewrite) {
  const auto in_checked = value_keys(checked);
  const auto in_rewrite = value_keys(rewrite);
  // A number and an amount are one kind: a number that gains or loses its currency is another amount.
  const auto kind = [](RewriteRole role) { return role == RewriteRole::amount ? RewriteRole::number : role; };
  // Amounts have no turn of their own, since `kind` folds them into numbers. The first role with a
  // difference ends the search, so a wrong number hides a wrong date until it is put right.
  for (const RewriteRole role : {RewriteRole::number, RewriteRole::date, RewriteRole::weekday, RewriteRole::day}) {
    RewriteDifference difference{role, {}, {}};
    for (const auto& key : in_rewrite) {
      if (kind(key.role) != role || in_checked.contains(key)) continue;
      difference.added.push_back(value_words(rewrite, key));
      // One amount on either side names the whole difference an amount. "50 euros" rewritten as
      // "50" gives two different keys, reported as an amount with "50" for "50 euros".
      if (key.role == RewriteRole::amount) difference.role = RewriteRole::amount;
    }
    for (const auto& key : in_checked) {
      if (kind(key.role) != role || in_rewrite.contains(key)) continue;
      difference.left_out.push_back(value_words(checked, key));
      if (key.role == RewriteRole::amount) difference.role = RewriteRole::amount;
    }
    if (!difference.added.empty() || !difference.left_out.empty()) {
      // Two keys can lead to the same quoted words, for instance when value_words falls back to
      // the whole text for both.
      difference.added = unique(std::move(difference.added));
      difference.left_out = unique(std::move(difference.left_out));
      return difference;
    }
  }
  return std::nullopt;
}

// Matches by the action's name but quotes each side in its own language: "approved" against 拒绝 is
// reported as 拒绝 for "approved".
std::optional<RewriteDifference> compare_actions(std::string_view checked, RewriteLanguage checked_language,
                                                 std::string_view rewrite, RewriteLanguage language) {
  const auto in_checked = action_words(checked, checked_language);
  const auto in_rewrite = action_words(rewrite, language);
  const auto has = [](const auto& words, std::string_view name) {
    return std::any_of(words.begin(), words.end(), [&](const auto& word) { return word.first == name; });
  };
  RewriteDifference difference{RewriteRole::action, {}, {}};
  for (const auto& [name, word] : in_rewrite) {
    if (!has(in_checked, name)) difference.added.push_back(word);
  }
  for (const auto& [name, word] : in_checked) {
    if (!has(in_rewrite, name)) difference.left_out.push_back(word);
  }
  if (difference.added.empty() && difference.left_out.empty()) return std::nullopt;
  return difference;
}

std::string_view role_words(RewriteRole role) {
  // Each phrase carries its article because it is set into the sentences of rewrite_reason after
  // "gives", "adds" or "leaves out". With no default case, a compiler that warns of unhandled
  // enumerators can point out a new role.
  switch (role) {
    case RewriteRole::number:
      return "a number";
    case RewriteRole::amount:
      return "an amount";
    case RewriteRole::date:
      return "a date";
    case RewriteRole::weekday:
      return "a weekday";
    case RewriteRole::day:
      return "a day or time";
    case RewriteRole::negation:
      return "a negation";
    case RewriteRole::hedge:
      return "a hedge";
    case RewriteRole::person:
      return "a person";
    case RewriteRole::action:
      return "an action";
  }
  return "a value";
}

std::optional<RewriteDifference> difference(std::string_view checked, std::string_view rewrite,
                                            RewriteLanguage language, std::span<const std::string> people) {
  // The checked line is read as English throughout; `language` belongs to the rewrite alone.
  constexpr RewriteLanguage kChecked = RewriteLanguage::english;
  if (auto found = compare_people(checked, kChecked, rewrite, language, people)) return found;
  if (auto found = compare_values(checked, rewrite)) return found;
  const auto negations = std::pair{negation_words(checked, kChecked), negation_words(rewrite, language)};
  // Words of two languages cannot be compared one by one, so their number is: one "not" against
  // one 不 passes, two against one does not. All the negations of the longer side are then quoted,
  // not only the surplus.
  if (negations.first.size() != negations.second.size()) {
    const bool adds = negations.second.size() > negations.first.size();
    RewriteDifference found{RewriteRole::negation, {}, {}};
    (adds ? found.added : found.left_out) = unique(adds ? negations.second : negations.first);
    return found;
  }
  const auto hedges = std::pair{hedge_words(checked, kChecked), hedge_words(rewrite, language)};
  // Only having a hedge at all is compared, so two hedges rendered by one are no difference. As
  // exactly one side is empty here, an empty checked side means the rewrite adds the hedge.
  if (hedges.first.empty() != hedges.second.empty()) {
    const bool adds = hedges.first.empty();
    RewriteDifference found{RewriteRole::hedge, {}, {}};
    (adds ? found.added : found.left_out) = unique(adds ? hedges.second : hedges.first);
    return found;
  }
  return compare_actions(checked, kChecked, rewrite, language);
}

}  // namespace rewrite_words

// Puts curly quotes around each word and a comma between neighbours; no words give an empty text.
std::string quoted_words(std::span<const std::string> words) {
  std::string out;
  for (const auto& word : words) out += fmt::format("{}\u201C{}\u201D", out.empty() ? "" : ", ", word);
  return out;
}

// A missing language equals none of the names and so is unread, as is any spelling other than
// these exact ones.
RewriteLanguage rewrite_language(const std::optional<std::string>& anchor_language) {
  if (anchor_language == "English") return RewriteLanguage::english;
  if (anchor_language == "German") return RewriteLanguage::german;
  if (anchor_language == "Mandarin" || anchor_language == "Chinese") return RewriteLanguage::chinese;
  return RewriteLanguage::unread;
}

std::optional<RewriteDifference> rewrite_difference(std::string_view checked, std::string_view rewrite,
                                                    RewriteLanguage language,
                                                    std::span<const std::string> people) {
  return rewrite_words::difference(checked, rewrite, language, people);
}

// Expects at least one of the two lists to hold words, as the results of rewrite_difference do.
// The last form is reached when nothing was added, and with both lists empty it would quote
// nothing.
base::Sentence rewrite_reason(const RewriteDifference& difference) {
  const std::string role(rewrite_words::role_words(difference.role));
  if (!difference.added.empty() && !difference.left_out.empty())
    return base::sentence(
        "Underlined lines could not be checked against the transcripts: a line rewritten into the question's "
        "language gives {0} otherwise than the line it rewrites: {1} for {2}.",
        role, quoted_words(difference.added), quoted_words(difference.left_out));
  if (!difference.added.empty())
    return base::sentence(
        "Underlined lines could not be checked against the transcripts: a line rewritten into the question's "
        "language adds {0} that the line it rewrites does not give: {1}.",
        role, quoted_words(difference.added));
  return base::sentence(
      "Underlined lines could not be checked against the transcripts: a line rewritten into the question's "
      "language leaves out {0} that the line it rewrites gives: {1}.",
      role, quoted_words(difference.left_out));
}

}  // namespace corvalune::discover
