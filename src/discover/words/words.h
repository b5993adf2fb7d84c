#pragma once
// The word-level text tests every Discover stage shares: word tokens, containment of one text's tokens
// in another's (with a Latin transliteration of Cyrillic as a second try), the stop-word filter, and
// stripping search terms from a text before it is shown.
//
// Words are cut by the store's one word segmenter (store/search_words.h) and the stop words are the
// store's set, so search-term splitting and Discover agree on what a word is.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "source_validation/literal_span.h"

namespace corvalune::discover {

// The maximal runs of letters and digits of any script, each fully lower-cased, in text order.
std::vector<std::string> word_tokens(std::string_view text);
// The word tokens joined by single spaces (empty when there are none).
std::string word_normal_form(std::string_view text);

// Each token lower-cased and its Cyrillic letters written in Latin letters; tokens that become empty
// (a lone hard or soft sign) are dropped.
std::vector<std::string> transliterate_tokens(std::span<const std::string> tokens);

// True when the tokens of `needle` occur contiguously in the tokens of `haystack`, directly or after both
// are transliterated. An empty or punctuation-only needle never matches.
bool contains_token_sequence(std::string_view haystack, std::string_view needle);

// Two words are the same word: equal bytes; equal after both are lower-cased and their Cyrillic letters
// written in Latin letters (two words that both come out empty count as equal); or, compared as written,
// the shorter has at least 6 characters, the longer at most 4 more, and the longer begins with the shorter.
bool words_match(std::string_view a, std::string_view b);
// Some word token of `text` matches some entry of `words` (lower-case words); false for an empty list.
bool text_has_any_word(std::string_view text, std::span<const std::string> words);

// Membership in the shared stop-word set (exact comparison with lower-case words).
bool is_stop_word(std::string_view word);
// The texts whose trimmed, lower-cased form is not a stop word, in order with repeats; when every text
// is a stop word, all of them unchanged.
std::vector<std::string> drop_stop_words(std::span<const std::string> words);

// The one normaliser of every accept, mask and merge decision (white space collapsed, full lower case).
using source_validation::normalize_text;
// The text trimmed when no term is non-blank after normalisation; otherwise the normalised text with
// every occurrence of every normalised term replaced by one space (white space collapsed again after
// each replacement), trimmed.
std::string match_terms_in_text(std::string_view text, std::span<const std::string> terms);

}  // namespace corvalune::discover
