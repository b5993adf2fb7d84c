#pragma once
// The word tests and small text rules the planning stages share: ASCII case folding of decision words,
// cutting texts with an ellipsis, content words and host ids ("B2"). The contract vocabulary is
// claim_vocabulary.h's and phrase finding text_matching.h's.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvalune::discover {

std::string ascii_upper(std::string_view text);
// Trimmed, then ASCII lower-cased.
std::string folded(std::string_view text);

// The white-space separated words joined by single blanks; past `word_limit` words, the first ones and " …".
std::string collapse_whitespace(std::string_view text, std::size_t word_limit);
// Later duplicates removed, order kept.
std::vector<std::string> unique_strings(std::span<const std::string> texts);

// The quote, collapsed and lower-cased, occurs in the likewise normalised source at word boundaries.
bool quote_matches_source(std::string_view quote, std::string_view source);
// The content words of a question, lower-cased and joined by single blanks (at most 12; may be empty).
std::string question_content_terms(std::string_view text);
// "[ANSWER] completes {}" with the text, its own "[ANSWER]" made "answer", cut to 220 characters.
std::string answer_slot_description(std::string_view text);
// words_match (words.h), or a shared first run of 5+ characters with at most 2 more on either side.
bool words_match_loosely(std::string_view question_word, std::string_view anchor_word);
bool fewer_words_first(std::string_view a, std::string_view b);

// "b2 " names branch 2 of `count`: "B" and the number, trimmed, ASCII case ignored, no sign or leading 0.
std::optional<std::uint64_t> branch_number(std::string_view id, std::uint64_t count);
std::string branch_id(std::uint64_t position_from_zero);

// The question's words are all overview or filler words, at least one an overview word.
bool asks_for_overview(std::string_view text);

}  // namespace corvalune::discover
