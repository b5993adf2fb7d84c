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

unsigned modality_marks(const lexicon::Text& text, std::optional<std::size_t> part) {
  namespace lx = lexicon;
  unsigned marks = 0;
  bool reported = false;
  for (std::size_t w = 0; w < text.words.size(); ++w) {
    const lx::Word& word = text.words[w];
    if (part && word.part != *part) continue;
    // A phrase is one entry: "no one" denies (which the negation check reads), "at most" bounds.
    if (const auto phrase = lx::phrase_at(text.words, w)) {
      if ((phrase->roles & lx::kHedges) != 0) marks |= 1u;
      w += phrase->length - 1;
      continue;
    }
    const lx::Roles roles = lx::roles_of(word);
    // "May" the month ("5 May", "in May") is a value, not a modal.
    if (word.lower == "may" && word.text.starts_with('M')) continue;
    // "said he would take" reports a "will take": not a hedge.
    if (word.lower == "would" && reported) continue;
    reported |= (roles & lx::kSpeech) != 0;
    if ((roles & lx::kHedges) != 0) marks |= 1u;
    if ((roles & lx::kOffer) != 0) marks |= 2u;
    if ((roles & lx::kEvery) != 0) marks |= 4u;
    if ((roles & lx::kNone) != 0) marks |= 8u;
    if ((roles & lx::kSome) != 0) marks |= 16u;
  }
  return marks;
}

std::set<std::string> content_words(const lexicon::Text& text, std::optional<std::size_t> clause, bool part) {
  namespace lx = lexicon;
  std::set<std::string> out;
  for (const auto& word : text.words) {
    if (clause && (part ? word.part : word.clause) != *clause) continue;
    if (lx::has_role(word.language, word.lower,
                     lx::kFunction | lx::kFraming | lx::kSpeaker | lx::kAddressed | lx::kMarked) ||
        line_values::names_value(word.text))
      continue;
    switch (word.language) {
      case lx::Language::english:
        out.insert(word_stem(word.lower, StemLanguage::english));
        break;
      case lx::Language::german:
        out.insert(word_stem(word.lower, StemLanguage::german));
        break;
      case lx::Language::chinese:
        out.insert(word.lower);
        break;
    }
  }
  return out;
}

bool shares_any(const std::set<std::string>& line, const std::set<std::string>& clause) {
  return line.empty() ||
         std::any_of(clause.begin(), clause.end(), [&](const std::string& w) { return line.contains(w); });
}

}  // namespace corvalune::discover::line_wording
