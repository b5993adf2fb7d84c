/*
 * Supplies the word-level helpers of planning: cleaning and shortening text, picking a question's
 * content words, comparing words, and converting between branch ids and numbers. The functions
 * keep no state and can be called in any order. Word lists are matched exactly through listed, so
 * words must arrive in lower case.
 */
#include "discover/words/planning_words.h"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "base/text.h"
#include "discover/words/words.h"
#include "source_validation/literal_span.h"

namespace corvalune::discover {
namespace {

// The empty entries only fill the declared size. They are harmless because listed refuses an empty
// word before searching.
constexpr std::array<std::string_view, 24> kConversationalWords = {
    "say",        "said",       "talk",     "topic",     "topics",   "cover",     "covered", "today",
    "talked",     "recent",     "recently", "latest",    "meeting",  "meetings",  "discuss", "discussed",
    "discussion", "discussing", "mention",  "mentioned", "tomorrow", "yesterday", "",        ""};
constexpr std::array<std::string_view, 25> kOverviewWords = {
    "result",   "results",   "outcome",   "outcomes",  "summary",    "summarize",  "summarise",
    "recap",    "takeaway",  "takeaways", "highlight", "highlights", "conclusion", "conclusions",
    "decision", "decisions", "итог",      "итоги",     "результат",  "результаты", "резюме",
    "вывод",    "выводы",    "решение",   "решения"};
constexpr std::array<std::string_view, 46> kFillerWords = {
    "a",        "an",   "are",  "be",      "did",     "do",   "does",  "from",    "give",     "had",
    "has",      "have", "in",   "is",      "key",     "main", "me",    "meeting", "meetings", "of",
    "please",   "the",  "this", "to",      "was",     "were", "what",  "which",   "with",     "были",
    "был",      "была", "в",    "встреча", "встречи", "дай",  "какие", "каков",   "каковы",   "на",
    "основные", "по",   "этой", "этого",   "",        ""};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& words, std::string_view word) {
  return !word.empty() && std::find(words.begin(), words.end(), word) != words.end();
}

bool is_word_scalar(char32_t c) {
  return u_isalnum(static_cast<UChar32>(c)) != 0;
}

}  // namespace

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string folded(std::string_view text) {
  return base::ascii_lower(base::trim(text));
}

// Counts a word at each space and at the end of the text, and cuts only if more text follows. "a b
// c" with limit 2 gives "a b" plus an ellipsis, with limit 3 it stays whole. A limit of 0 never
// matches, so it means no limit.
std::string collapse_whitespace(std::string_view text, std::size_t word_limit) {
  const std::string collapsed = base::collapse_white_space(text);
  std::size_t words = 0;
  for (std::size_t i = 0; i <= collapsed.size(); ++i) {
    if (i == collapsed.size() || collapsed[i] == ' ') {
      if (++words == word_limit && i < collapsed.size()) return collapsed.substr(0, i) + " \u2026";
    }
  }
  return collapsed;
}

std::vector<std::string> unique_strings(std::span<const std::string> texts) {
  std::vector<std::string> out;
  for (const auto& text : texts) {
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  }
  return out;
}

bool quote_matches_source(std::string_view quote, std::string_view source) {
  // The qualifier is essential: without it the call would resolve to this function and recurse.
  return source_validation::quote_matches_source(quote, source);
}

std::string question_content_terms(std::string_view text) {
  std::vector<std::string> kept;
  std::u32string current;
  auto flush = [&] {
    if (current.empty()) return;
    std::string word = base::lower_case(base::encode_utf8(current));
    // Cleared before the early returns below, so a rejected word cannot run into the next one.
    current.clear();
    // Length is counted in scalars, not bytes, so a single Cyrillic letter is dropped like a
    // single Latin one.
    if (base::scalar_count(word) <= 1 || listed(kConversationalWords, word)) return;
    if (std::find(kept.begin(), kept.end(), word) != kept.end()) return;
    // Only the first 12 distinct words are kept; later ones are ignored.
    if (kept.size() < 12) kept.push_back(std::move(word));
  };
  for (char32_t c : base::decode_utf8(text)) {
    if (is_word_scalar(c) || c == U'\'' || c == U'\u2019') {
      current += c;
    } else {
      flush();
    }
  }
  // The last word may have no separator after it to trigger the flush.
  flush();
  std::string joined;
  for (const auto& word : kept) joined += (joined.empty() ? "" : " ") + word;
  return joined;
}

// Existing markers become the plain word "answer", so the one put in front is the only marker in
// the result: "[ANSWER] owns it" gives "[ANSWER] completes answer owns it".
std::string answer_slot_description(std::string_view text) {
  std::string replaced;
  std::string_view rest = text;
  for (auto at = rest.find("[ANSWER]"); at != std::string_view::npos; at = rest.find("[ANSWER]")) {
    replaced += rest.substr(0, at);
    replaced += "answer";
    rest.remove_prefix(at + 8);
  }
  replaced += rest;
  std::string described = base::collapse_white_space(replaced);
  if (base::scalar_count(described) > 220) described = base::shorten_with_ellipsis(described, 220);
  if (described.empty()) described = "the planned branch";
  return "[ANSWER] completes " + described;
}

bool words_match_loosely(std::string_view question_word, std::string_view anchor_word) {
  if (words_match(question_word, anchor_word)) return true;
  const std::u32string x = base::decode_utf8(base::lower_case(question_word));
  const std::u32string y = base::decode_utf8(base::lower_case(anchor_word));
  std::size_t shared = 0;
  while (shared < x.size() && shared < y.size() && x[shared] == y[shared]) ++shared;
  // Accepts differing endings after a common start of five or more scalars. "budget" and "budgets"
  // share 6 with 0 and 1 left over, so they match; "planning" and "planned" share 5 but leave 3
  // and 2, so this test fails.
  return shared >= 5 && x.size() - shared <= 2 && y.size() - shared <= 2;
}

// A strict comparison, so it can serve as a sort order; texts with equal word counts rank as
// equivalent.
bool fewer_words_first(std::string_view a, std::string_view b) {
  return word_tokens(a).size() < word_tokens(b).size();
}

// Numbers start at 1 while branch_id takes a position from 0: branch_id(2) is "B3", which reads
// back as 3.
std::optional<std::uint64_t> branch_number(std::string_view id, std::uint64_t count) {
  const std::string text = ascii_upper(base::trim(id));
  // Refusing a leading zero rules out "B0" and leaves one spelling per number, so "B03" is not
  // accepted for "B3".
  if (text.size() < 2 || text[0] != 'B' || text[1] == '0') return std::nullopt;
  std::uint64_t number = 0;
  const char* first = text.data() + 1;
  const char* last = text.data() + text.size();
  if (!std::all_of(first, last, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  auto [end, error] = std::from_chars(first, last, number);
  // Digits too large for 64 bits end up here as an error, and a count of 0 rejects every id.
  if (error != std::errc() || end != last || number < 1 || number > count) return std::nullopt;
  return number;
}

std::string branch_id(std::uint64_t position_from_zero) {
  return fmt::format("B{}", position_from_zero + 1);
}

// True only if each word is listed and at least one is an overview word: "what were the key
// decisions" passes, "decisions about hiring" fails at "about", and filler alone or empty text
// gives false.
bool asks_for_overview(std::string_view text) {
  bool overview = false;
  for (const auto& word : word_tokens(text)) {
    if (listed(kOverviewWords, word)) {
      overview = true;
    } else if (!listed(kFillerWords, word)) {
      return false;
    }
  }
  return overview;
}

}  // namespace corvalune::discover
