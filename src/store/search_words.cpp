/*
 * Cuts UTF-8 text into words in two ways and joins words back together. Both splitters step
 * through the text with next_scalar and remember where the current piece began, so a piece is
 * closed when a separator follows it or the text ends. split_white_space returns views into the
 * caller's text, which must outlive them, while lower_case_word_runs returns lower-cased copies.
 */
#include "store/search_words.h"

#include <memory>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/text.h"

namespace corvalune::store {
namespace {

// One scalar of `text` at `at`, advancing `at`; a negative value for a byte that starts no well-formed
// sequence (it counts as a separator).
UChar32 next_scalar(std::string_view text, std::size_t& at) {
  UChar32 scalar = 0;
  auto offset = static_cast<std::int32_t>(at);
  U8_NEXT(text.data(), offset, static_cast<std::int32_t>(text.size()), scalar);
  at = static_cast<std::size_t>(offset);
  return scalar;
}


}  // namespace

bool is_word_character(std::int32_t scalar) {
  if (scalar < 0) return false;
  if (scalar < 0x80) {
    return (scalar >= '0' && scalar <= '9') || (scalar >= 'a' && scalar <= 'z') ||
           (scalar >= 'A' && scalar <= 'Z');
  }
  // Digits and other numerals of any script are mostly not alphabetic, so the character type is
  // checked as well: superscript two (U+00B2) passes as an other number.
  if (u_hasBinaryProperty(scalar, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(scalar);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t word_start = 0;
  bool in_word = false;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t begin = at;
    const UChar32 scalar = next_scalar(text, at);
    // A negative scalar is not white space, so ill-formed bytes stay inside a piece here, whereas
    // lower_case_word_runs splits at them.
    const bool white = scalar >= 0 && base::is_white_space(static_cast<char32_t>(scalar));
    if (white && in_word) {
      words.push_back(text.substr(word_start, begin - word_start));
      in_word = false;
    } else if (!white && !in_word) {
      word_start = begin;
      in_word = true;
    }
  }
  if (in_word) words.push_back(text.substr(word_start));
  return words;
}

std::string join_words(std::span<const std::string_view> words) {
  std::string joined;
  for (std::string_view word : words) {
    // The test looks at the result so far: "", "a", "", "b" gives "a", two spaces, "b".
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return joined;
}

std::string join_words(std::span<const std::string> words) {
  std::vector<std::string_view> views(words.begin(), words.end());
  return join_words(std::span<const std::string_view>(views));
}

std::vector<std::string> lower_case_word_runs(std::string_view text) {
  std::vector<std::string> runs;
  std::size_t run_start = 0;
  bool in_run = false;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t begin = at;
    const bool word = is_word_character(next_scalar(text, at));
    // An apostrophe ends a run, so "Don't stop" gives "don", "t", "stop".
    if (!word && in_run) {
      runs.push_back(base::lower_case(text.substr(run_start, begin - run_start)));
      in_run = false;
    } else if (word && !in_run) {
      run_start = begin;
      in_run = true;
    }
  }
  if (in_run) runs.push_back(base::lower_case(text.substr(run_start)));
  return runs;
}

}  // namespace corvalune::store
