#pragma once
// Word-level text handling shared by the transcript passage search: cutting text into words, Unicode
// lower-casing and the stop-word set.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvalune::store {

// The pieces of `text` between runs of Unicode white space; never an empty piece.
std::vector<std::string_view> split_white_space(std::string_view text);
// The words joined by single spaces.
std::string join_words(std::span<const std::string_view> words);
std::string join_words(std::span<const std::string> words);

// A letter or number of any script (ASCII letters and digits, alphabetic or numeric characters);
// `scalar` is a code point, negative for a byte that starts no well-formed sequence (never a word
// character).
bool is_word_character(std::int32_t scalar);

// The maximal runs of ASCII letters and digits and non-ASCII alphabetic or numeric characters, each
// lower-cased, in text order; every other character separates runs.
std::vector<std::string> lower_case_word_runs(std::string_view text);

// Membership in the union of the stop-word lists of English, German, Russian, Chinese, Korean, French,
// Spanish and Italian: an exact, case-sensitive comparison ("The" is not a stop word, "the" is).
bool is_stop_word(std::string_view word);
// Membership in the stop-word list of one language (ISO 639-1 `code`: en, de, fr, es, it, pt, ru, uk, pl,
// nl, zh, ja, ko, ar, hi, tr), `word` already lower-cased; false for a code without a list.
bool is_language_stop_word(std::string_view code, std::string_view word);

}  // namespace corvalune::store
