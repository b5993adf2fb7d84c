#pragma once
// What the line check reads of a text's wording through the lexicon (lexicon.h): whether it denies, how
// sure it is and of how many it speaks, and which of its words carry its content, for the whole text or
// for one of its clauses or parts. Part of the line check (line_support.cpp); nothing outside this folder
// reads it.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "discover/answer/lexicon.h"

namespace corvalune::discover::line_wording {

// Whether a text denies what it says: a word or phrase the lexicon reads as a negation ("not", "never",
// "no one", "hardly", a "n't" ending, "nicht", "kaum", 没有, 不再 …).
bool negates(const lexicon::Text& text);
bool negates(std::string_view text);

// How sure a text is and of how many it speaks, each a bit: a modal or hedge (1), an offer (2), a count of
// all (4), of none (8), of some (16). `part` limits it to one part of the text (lexicon::Word::part).
unsigned modality_marks(const lexicon::Text& text, std::optional<std::size_t> part = std::nullopt);

// The words (and phrases, as written) that give a text those marks, each with its mark.
struct MarkedWord {
  unsigned mark = 0;
  std::string text;
};
std::vector<MarkedWord> marked_words(const lexicon::Text& text, std::optional<std::size_t> part = std::nullopt);

// The words of a text (or of one clause, or part, of it) that carry its content: neither function nor
// framing words, nor who speaks, nor values; stems where the language has a stemmer.
std::set<std::string> content_words(const lexicon::Text& text,
                                    std::optional<std::size_t> clause = std::nullopt, bool part = false);

// The word's content stem, as content_words reads it; none for a word that carries no content.
std::optional<std::string> content_word(const lexicon::Word& word);

// Whether a clause with `clause` words speaks of what a line with `line` words does: they share a word, or
// the line has none.
bool shares_any(const std::set<std::string>& line, const std::set<std::string>& clause);

}  // namespace corvalune::discover::line_wording
