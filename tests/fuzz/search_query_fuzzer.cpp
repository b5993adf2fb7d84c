// The search query helpers: the term scanner, the distinct lower-cased terms and the word splitter of
// ranking, and the word-level helpers of the passage search (white-space pieces, lower-cased word runs,
// stop words), with what their contracts promise checked on every input.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "search/ranking/ranking.h"
#include "store/search_words.h"

namespace {

// Whether `piece` lies inside `text`, after `from`.
bool inside(std::string_view text, std::string_view piece, const char* from) {
  return piece.data() >= from && piece.data() + piece.size() <= text.data() + text.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ranking = corvalune::search::ranking;
  namespace words = corvalune::store;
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
  for (const auto& word : words::lower_case_word_runs(text)) {
    if (word.empty()) __builtin_trap();
  }

  const std::vector<std::string_view> pieces = words::split_white_space(text);
  const char* after = text.data();
  for (const auto piece : pieces) {
    if (piece.empty() || !inside(text, piece, after)) __builtin_trap();
    after = piece.data() + piece.size();
    (void)words::is_stop_word(piece);
  }
  // Joined and split again, the pieces come back unchanged.
  const std::string joined = words::join_words(pieces);
  const auto again = words::split_white_space(joined);
  if (again.size() != pieces.size()) __builtin_trap();
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (again[i] != pieces[i]) __builtin_trap();
  }
  for (const auto& run : words::lower_case_word_runs(text)) {
    if (run.empty()) __builtin_trap();
    (void)words::is_stop_word(run);
  }
  (void)corvalune::base::lower_case(text);
  return 0;
}
