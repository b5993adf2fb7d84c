// The search query helpers: the term scanner, the distinct lower-cased terms and the word splitter,
// with what their contracts promise checked on every input (spans inside the text, in order, never
// empty; no empty or repeated terms).

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "search/ranking/ranking.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ranking = corvalune::search::ranking;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t previous_end = 0;
  for (const auto& span : ranking::query_terms(text)) {
    if (span.start < previous_end || span.end <= span.start || span.end > text.size()) __builtin_trap();
    previous_end = span.end;
  }
  std::set<std::string> seen;
  for (const auto& term : ranking::distinct_query_terms(text)) {
    if (term.empty() || !seen.insert(term).second) __builtin_trap();
  }
  for (const auto& word : ranking::collect_words(text)) {
    if (word.empty()) __builtin_trap();
  }
  return 0;
}
