/*
 * Reads a text's wording as word roles from the lexicon. marked_words walks the words once, and
 * modality_marks folds its result into one bit mask, so the two agree on what counts as a mark.
 * content_words keeps what content_word returns for each word of the chosen clause or part, and
 * shares_any compares two such sets.
 */
#include "discover/answer/line_wording.h"

#include <algorithm>

#include "discover/answer/line_values.h"
#include "discover/answer/word_stems.h"

namespace corvalune::discover::line_wording {

bool negates(const lexicon::Text& text) {
  return !lexicon::words_with(text, lexicon::kNegates).empty();
}

bool negates(std::string_view text) {
  return negates(lexicon::read_text(text));
}

std::vector<MarkedWord> marked_words(const lexicon::Text& text, std::optional<std::size_t> part) {
  namespace lx = lexicon;
  std::vector<MarkedWord> out;
  const auto mark = [&](unsigned bit, std::string_view written) { out.push_back({bit, std::string(written)}); };
  // Stays set from the first speech word to the end of the scan, so a later "would" in another
  // clause is skipped too. With `part` given, a "said" outside that part does not count.
  bool reported = false;
  for (std::size_t w = 0; w < text.words.size(); ++w) {
    const lx::Word& word = text.words[w];
    if (part && word.part != *part) continue;
    // A phrase is one entry: "no one" denies (which the negation check reads), "at most" bounds.
    if (const auto phrase = lx::phrase_at(text.words, w)) {
      // The view runs from the first word's first byte to the last word's last byte, which needs
      // both to point into the same buffer.
      const lx::Word& last = text.words[w + phrase->length - 1];
      if ((phrase->roles & lx::kHedges) != 0)
        mark(1u, std::string_view(word.text.data(),
                                  static_cast<std::size_t>(last.text.data() + last.text.size() - word.text.data())));
      // The loop's own increment takes the last step past the phrase.
      w += phrase->length - 1;
      continue;
    }
    const lx::Roles roles = lx::roles_of(word);
    // "May" the month ("5 May", "in May") is a value, not a modal.
    if (word.lower == "may" && word.text.starts_with('M')) continue;
    // "said he would take" reports a "will take": not a hedge.
    if (word.lower == "would" && reported) continue;
    reported |= (roles & lx::kSpeech) != 0;
    if ((roles & lx::kHedges) != 0) mark(1u, word.text);
    if ((roles & lx::kOffer) != 0) mark(2u, word.text);
    if ((roles & lx::kEvery) != 0) mark(4u, word.text);
    if ((roles & lx::kNone) != 0) mark(8u, word.text);
    if ((roles & lx::kSome) != 0) mark(16u, word.text);
  }
  return out;
}

unsigned modality_marks(const lexicon::Text& text, std::optional<std::size_t> part) {
  unsigned marks = 0;
  for (const auto& word : marked_words(text, part)) marks |= word.mark;
  return marks;
}

std::optional<std::string> content_word(const lexicon::Word& word) {
  namespace lx = lexicon;
  if (lx::has_role(word.language, word.lower,
                   lx::kFunction | lx::kFraming | lx::kSpeaker | lx::kAddressed | lx::kMarked) ||
      line_values::names_value(word.text))
    return std::nullopt;
  switch (word.language) {
    case lx::Language::english:
      return word_stem(word.lower, StemLanguage::english);
    case lx::Language::german:
      return word_stem(word.lower, StemLanguage::german);
    case lx::Language::chinese:
      break;
  }
  // Chinese words have no stemmer here and are compared as written.
  return word.lower;
}

std::set<std::string> content_words(const lexicon::Text& text, std::optional<std::size_t> clause, bool part) {
  std::set<std::string> out;
  for (const auto& word : text.words) {
    // `clause` is a part index when `part` is true, else a clause index.
    if (clause && (part ? word.part : word.clause) != *clause) continue;
    if (auto content = content_word(word)) out.insert(std::move(*content));
  }
  return out;
}

// An empty `line` matches everything, while an empty `clause` matches only an empty line.
bool shares_any(const std::set<std::string>& line, const std::set<std::string>& clause) {
  return line.empty() ||
         std::any_of(clause.begin(), clause.end(), [&](const std::string& w) { return line.contains(w); });
}

}  // namespace corvalune::discover::line_wording
