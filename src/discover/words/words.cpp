/*
 * Compares words and phrases across letter case, Cyrillic and Latin spelling, and word endings.
 * Texts are first split into lower-case tokens by the store's search rules; phrases are then
 * looked up as runs of neighbouring tokens, as they stand and again in Latin spelling. Single
 * words get a looser test that also accepts a long shared beginning. The remaining functions
 * filter stop words and take given terms out of a text.
 */
#include "discover/words/words.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/text.h"
#include "store/search_words.h"

namespace corvalune::discover {
namespace {

// Cyrillic letters (lower case) and their Latin spelling; an empty spelling removes the letter.
constexpr std::array<std::pair<char32_t, std::string_view>, 38> kTransliteration{{
    {U'а', "a"},  {U'б', "b"},  {U'в', "v"},    {U'г', "g"}, {U'ґ', "g"}, {U'д', "d"},  {U'е', "e"},
    {U'э', "e"},  {U'ж', "zh"}, {U'з', "z"},    {U'и', "i"}, {U'і', "i"}, {U'й', "y"},  {U'ы', "y"},
    {U'к', "k"},  {U'л', "l"},  {U'м', "m"},    {U'н', "n"}, {U'о', "o"}, {U'п', "p"},  {U'р', "r"},
    {U'с', "s"},  {U'т', "t"},  {U'у', "u"},    {U'ў', "u"}, {U'ф', "f"}, {U'х', "kh"}, {U'ц', "ts"},
    {U'ч', "ch"}, {U'ш', "sh"}, {U'щ', "shch"}, {U'ъ', ""},  {U'ь', ""},  {U'ю', "yu"}, {U'я', "ya"},
    {U'ё', "yo"}, {U'є', "ye"}, {U'ї', "yi"},
}};

// Lower-cases first because the table holds only lower-case letters. Scalars outside the table are
// copied, so Latin words and digits pass through: "Щука" gives "shchuka".
std::string transliterate(std::string_view token) {
  std::string out;
  for (char32_t scalar : base::decode_utf8(base::lower_case(token))) {
    auto found = std::find_if(kTransliteration.begin(), kTransliteration.end(),
                              [&](const auto& entry) { return entry.first == scalar; });
    if (found != kTransliteration.end()) {
      out += found->second;
    } else {
      out += base::encode_utf8(std::u32string_view(&scalar, 1));
    }
  }
  return out;
}

// An empty needle is never found. The loop bound keeps each comparison inside the haystack: with 5
// words and a needle of 3, the starts are 0 to 2.
bool contains_window(std::span<const std::string> haystack, std::span<const std::string> needle) {
  if (needle.empty() || haystack.size() < needle.size()) return false;
  for (std::size_t start = 0; start + needle.size() <= haystack.size(); ++start) {
    if (std::equal(needle.begin(), needle.end(), haystack.begin() + static_cast<std::ptrdiff_t>(start))) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::string> word_tokens(std::string_view text) {
  return store::lower_case_word_runs(text);
}

std::string word_normal_form(std::string_view text) {
  return store::join_words(std::span<const std::string>(word_tokens(text)));
}

std::vector<std::string> transliterate_tokens(std::span<const std::string> tokens) {
  std::vector<std::string> out;
  out.reserve(tokens.size());
  for (const auto& token : tokens) {
    // A token made only of letters with an empty spelling, such as a lone "ь", is left out, so the
    // result can be shorter than the input and positions need not line up.
    auto latin = transliterate(token);
    if (!latin.empty()) out.push_back(std::move(latin));
  }
  return out;
}

bool contains_token_sequence(std::string_view haystack, std::string_view needle) {
  const auto h = word_tokens(haystack);
  const auto n = word_tokens(needle);
  if (contains_window(h, n)) return true;
  const auto n_latin = transliterate_tokens(n);
  if (n_latin.empty()) return false;
  return contains_window(transliterate_tokens(h), n_latin);
}

// The prefix test counts code points, so a Cyrillic letter counts as one. "meeting" and "meetings"
// match (7 letters, 1 more); "plan" and "plans" do not, being under 6. Unlike the transliterated
// comparison, this test respects letter case and script.
bool words_match(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (transliterate(a) == transliterate(b)) return true;
  const std::u32string x = base::decode_utf8(a);
  const std::u32string y = base::decode_utf8(b);
  const auto& shorter = x.size() <= y.size() ? x : y;
  const auto& longer = x.size() <= y.size() ? y : x;
  return shorter.size() >= 6 && longer.size() - shorter.size() <= 4 && longer.starts_with(shorter);
}

bool text_has_any_word(std::string_view text, std::span<const std::string> words) {
  if (words.empty()) return false;
  for (const auto& token : word_tokens(text)) {
    for (const auto& word : words) {
      if (words_match(token, word)) return true;
    }
  }
  return false;
}

bool is_stop_word(std::string_view word) {
  return store::is_stop_word(word);
}

std::vector<std::string> drop_stop_words(std::span<const std::string> words) {
  std::vector<std::string> kept;
  for (const auto& word : words) {
    if (!is_stop_word(base::lower_case(base::trim(word)))) kept.push_back(word);
  }
  // When every word is a stop word the input comes back whole, so a non-empty list never becomes
  // empty.
  if (kept.empty()) return {words.begin(), words.end()};
  return kept;
}

// Returns what is left of the text once the terms are removed. Without a usable term the text is
// only trimmed, not normalised. Terms go in the given order, so removing a short one can break up
// a longer one that follows.
std::string match_terms_in_text(std::string_view text, std::span<const std::string> terms) {
  std::vector<std::string> normalised;
  for (const auto& term : terms) {
    auto n = std::string(base::trim(normalize_text(term)));
    if (!n.empty()) normalised.push_back(std::move(n));
  }
  if (normalised.empty()) return std::string(base::trim(text));
  std::string result = normalize_text(text);
  for (const auto& term : normalised) {
    // Each pass removes at least one non-blank character, since terms are trimmed and not empty,
    // so the loop ends. The blank keeps the neighbours apart, and collapsing lets later multi-word
    // terms match across the gap.
    for (std::size_t at = result.find(term); at != std::string::npos; at = result.find(term)) {
      result.replace(at, term.size(), 1, ' ');
      result = base::collapse_white_space(result);
    }
  }
  return std::string(base::trim(result));
}

}  // namespace corvalune::discover
