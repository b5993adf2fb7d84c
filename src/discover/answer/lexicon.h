#pragma once
// The one lexicon the checks of an answer line read, one table per language (English, German, Chinese):
// each entry is a word with its roles (a function word, a word safe to leave out, a word that binds its
// clause, a negation, a hedge, a quantity or bound, a relation, a past or habit that no longer holds, a
// report or attitude …). The alignment, the negation, hedge, scope and changed-value checks all ask it, so
// a word's role is set in one place. A word it does not list is a content word, never a function word.
// The text is cut into words once (ICU word breaks, so Chinese is read by its own words) by `read_text`,
// and into clauses by its one splitter: every check reads the same words and the same clauses.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvalune::discover::lexicon {

enum class Language { english, german, chinese };

// A word's roles, a set of bits.
using Roles = std::uint32_t;

inline constexpr Roles kFunction = 1u << 0;  // names nothing and states nothing: articles, the copula
inline constexpr Roles kOmissible =
    1u << 1;  // safe to leave out: a filler, a modifier that cannot change the fact
inline constexpr Roles kBinds = 1u << 2;       // binds its whole clause: a line resting on it carries it
inline constexpr Roles kNegates = 1u << 3;     // "not", "never", "kaum", "不"
inline constexpr Roles kHedges = 1u << 4;      // a modal, a hedge or a degree word: "may", "hardly", 几乎
inline constexpr Roles kQuantity = 1u << 5;    // a quantity or bound: "only", "over", "other than", "at most"
inline constexpr Roles kRelation = 1u << 6;    // a relation: "below", "from", "after", "or"
inline constexpr Roles kPast = 1u << 7;        // a past or habit that no longer holds: "used to", "formerly"
inline constexpr Roles kReport = 1u << 8;      // a report or attitude: "reckons that", "insisted", "refused"
inline constexpr Roles kCondition = 1u << 9;   // opens a condition: "if", "unless", "wenn", 如果
inline constexpr Roles kFraming = 1u << 10;    // about the telling and the material: "said", "the meeting"
inline constexpr Roles kSpeech = 1u << 11;     // attributes what follows to whoever is named before it
inline constexpr Roles kMarked = 1u << 12;     // tense or aspect: a line's must be matched, a row's may go
inline constexpr Roles kSpeaker = 1u << 13;    // a row's word for its speaker: "I", "we", "ich", 我
inline constexpr Roles kAddressed = 1u << 14;  // a row's word for whom it addresses: "you"
inline constexpr Roles kPassive = 1u << 15;    // a passive's auxiliary: "was", "were", "got"
inline constexpr Roles kValueGlue = 1u << 16;  // joins a value phrase: "euros", "next", "of", 月
inline constexpr Roles kJoin = 1u << 17;       // joins the parts of a line, opens a row's next clause: "and"
inline constexpr Roles kSequence = 1u << 18;   // orders a line's parts in time: "then", "later"
inline constexpr Roles kOffer = 1u << 19;      // an offer or proposal: "volunteers", "proposes"
inline constexpr Roles kEvery = 1u << 20;      // counts all: "every", "each", "all"
inline constexpr Roles kNone = 1u << 21;       // counts none: "no", "none"
inline constexpr Roles kSome = 1u << 22;       // counts some: "some", "several", "many"
inline constexpr Roles kEarlier = 1u << 23;    // places what a line says before now: "was", "originally"
inline constexpr Roles kUnchanged = 1u << 24;  // says nothing changed: "unchanged", "still", "remains"
inline constexpr Roles kQuestion = 1u << 25;   // a question's mark or word: "?", "whether", 吗
inline constexpr Roles kChange = 1u << 26;     // moves a value from one to another: "moved", "raised"
inline constexpr Roles kAdverb = 1u << 27;     // says how, when or how often, never names a thing: "anyway"

// The roles that may not be passed over inside the stretch of a clause a line lines up with.
inline constexpr Roles kStretchBinding = kNegates | kHedges | kQuantity | kRelation | kCondition | kQuestion |
                                         kPast | kReport | kEvery | kNone | kSome;

// A word of a text as the checks read it.
struct Word {
  std::string_view text;                  // as written
  std::string lower;                      // lower-cased
  Language language = Language::english;  // its sentence's language; a Han word is Chinese
  std::size_t sentence = 0;               // which sentence of the text it is in
  std::size_t clause = 0;                 // which clause of the text it is in (read_text)
  std::size_t part = 0;                   // which part of the text: its clause cut again at every comma
  bool clause_break = false;  // a full stop, semicolon, colon, question or exclamation mark before it
  bool comma = false;         // a comma before it
  bool question = false;      // its sentence ends in a question mark
};

// A text cut into words and clauses once; every check of a line reads the same cut.
struct Text {
  std::string_view source;
  std::vector<Word> words;
  std::size_t clause_count = 0;
  // The source text of clause `c`, from its first word to its last.
  std::string_view clause(std::size_t c) const;
};

// The one clause splitter: a clause ends at a sentence mark (".;:!?" and their full-width forms), and at a
// comma after which a joining word ("and", "but", "aber", 但是) opens the next one ("If the vendor signs,
// the beta ships" is one clause). Each comma inside a clause also opens a part ("the budget held, with some
// room left": two parts), for the checks that read what a phrase beside the fact says.
Text read_text(std::string_view text);

// The language a text is written in, as far as the lexicon goes: Chinese when most of its letters are
// Han, German when its function words say so, otherwise English.
Language language_of(std::string_view text);

// The language whose table reads `word` in a text of `text_language`: a Han word is read as Chinese.
Language table_language(std::string_view word, Language text_language);

// The roles of a lower-case word (or of its stem, or of the form it is listed as): none when unlisted.
Roles roles_of(Language language, std::string_view lower_word);

// The roles of a word as written: "can't", "won't", "don't" are their verb and a negation.
Roles roles_of(const Word& word);

// Whether a lower-case word has any of `roles`.
bool has_role(Language language, std::string_view lower_word, Roles roles);

// The form a word is read as: an irregular verb's base ("took" is "take"), a time word's synonym
// ("within" is "by"); the word itself when none is listed.
std::string_view listed_form(Language language, std::string_view lower_word);

// An entry of several words ("up to", "other than", "no longer", "used to"), read as one word written with
// "_" ("up_to"), starting at `at`.
struct Phrase {
  std::string form;        // the entry, its words joined by "_"
  std::size_t length = 0;  // how many words it takes
  Roles roles = 0;
};
std::optional<Phrase> phrase_at(std::span<const Word> words, std::size_t at);

// The roles of every word and phrase of clause `clause` of a text, or of the whole text when none.
Roles roles_in(const Text& text, std::optional<std::size_t> clause = std::nullopt);

// The words (and phrases) of a text with any of `roles`, as written, in order.
std::vector<std::string> words_with(const Text& text, Roles roles,
                                    std::optional<std::size_t> clause = std::nullopt);

// Changes each time a word is added or taken away (AddedWord): what was read of a text before holds while
// it stays the same.
std::uint64_t generation();

// Adds roles to a word for as long as it lives, in the one table every check reads: how a test shows that
// a word set in one place is read everywhere.
class AddedWord {
 public:
  AddedWord(Language language, std::string word, Roles roles);
  ~AddedWord();
  AddedWord(const AddedWord&) = delete;
  AddedWord& operator=(const AddedWord&) = delete;

 private:
  Language language_;
  std::string word_;
};

}  // namespace corvalune::discover::lexicon
