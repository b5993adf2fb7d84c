/*
 * Splits a text into runs of word characters and tests each run against two fixed lists, stopping
 * at the first run found in neither.
 */
#include "discover/run/summary_request.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/text.h"
#include "store/search_words.h"

namespace corvalune::discover {
namespace {

constexpr std::array<std::string_view, 25> kSummaryWords = {
    "result",     "results",    "outcome",   "outcomes",  "summary",   "summarize", "summarise",
    "recap",      "takeaway",   "takeaways", "highlight", "highlights", "conclusion", "conclusions",
    "decision",   "decisions",  "итог",      "итоги",     "результат", "результаты", "резюме",
    "вывод",      "выводы",     "решение",   "решения"};

// The declared size must follow the list: too many entries do not compile, and too few leave empty
// views at the end.
constexpr std::array<std::string_view, 44> kFillerWords = {
    "a",      "an",    "are",     "be",     "did",    "do",     "does",   "from",   "give",   "had",
    "has",    "have",  "in",      "is",     "key",    "main",   "me",     "meeting", "meetings", "of",
    "please", "the",   "this",    "to",     "was",    "were",   "what",   "which",  "with",   "были",
    "был",    "была",  "в",       "встреча", "встречи", "дай",   "какие",  "каков",  "каковы", "на",
    "основные", "по",  "этой",    "этого"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

}  // namespace

bool is_summary_request(std::string_view text) {
  std::vector<std::string> words;
  std::u32string current;
  for (char32_t c : base::decode_utf8(text)) {
    if (store::is_word_character(static_cast<std::int32_t>(c))) {
      current += c;
    } else if (!current.empty()) {
      words.push_back(base::encode_utf8(current));
      current.clear();
    }
  }
  // A text that ends in a word character has no separator to close its last word; without this
  // line "recap" alone would yield no words.
  if (!current.empty()) words.push_back(base::encode_utf8(current));
  bool summary = false;
  for (const auto& word : words) {
    if (listed(kSummaryWords, word)) {
      summary = true;
    } else if (!listed(kFillerWords, word)) {
      // One unlisted word settles the matter even after a summary word: "summary of budget" fails
      // at "budget".
      return false;
    }
  }
  // Still false for an empty text or one made up of fillers, such as "what is this".
  return summary;
}

}  // namespace corvalune::discover
