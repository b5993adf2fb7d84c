#pragma once
// The host's floor under every check of an answer line: a line is supported only when it lines up with
// one row it cites (one clause of it): each word of the line that carries meaning (a content word, a
// value, a name, a negation, a modal, a quantity, a time word, a relation word such as "below" or
// "from", "or", "if", "unless", a perfect "has") is a word of that clause, as a Snowball stem or a listed
// equivalent ("I" or "we" there is its speaker, "you" the one other person of its passage, "took" is
// "take", "within" is "by"), in the same order, with only function and framing words left over. The line
// carries every word of the clause that binds its fact, wherever it stands in the clause: a condition, a
// question (its sentence's "?", told in a line as "asks whether"), a negation or denial, a modal, a
// quantity ("up to", "only"), a verb that reports, intends or refuses ("rejected the plan to", "refused
// to"). A condition is read first in its clause wherever it stands ("ships if the vendor signs" is "if
// the vendor signs, ships"), and a reported "would" is the "will" it reports. A passive line is read in the
// active order ("the screenshots are taken by Me" as "Me takes the screenshots"), and a line of parts ("was
// 40,000, now 55,000 euros") lines up part by part, each with one clause; a part without a word of its own
// (", by Thursday") rests on the clause of the part beside it. The alignment compares who does what to whom
// more than the order of words: a row's phrase fronted with a comma ("By Friday, Tomas prints …") is read at
// its clause's end, a bound after its noun ("40 guests at most") before its number, a Chinese time span
// ("周五前") at its clause's end, German's verb after a fronted condition after its subject, and a line may
// keep only the value a row "moved from … to"; "according to Dana, …" rests on a row Dana said or one saying
// "Dana said …". A row's word of a role that binds (lexicon.h), or one no table lists that opens a "that"
// clause, binds its clause wherever it stands, before the words the line keeps as well. Any other word of
// the clause the line leaves out binds too, unless the lexicon marks it safe to leave out (a filler, a
// framing word, a decision's verb) or it is a change's verb (the line may state the new value alone): an
// unknown word is never harmless. A line may leave out the words of another conjunct ("… and Priya
// ordered the food") or of a comma part that plainly states a fact of its own, naming its own subject
// ("…, Malik the week after"); any other comma part qualifies the fact and binds ("…, pending review"). A
// line's pronoun stands for one noun phrase of the row: its object ("It was raised to 55,000 euros"), or,
// opening the line, a subject its article opens ("It ships on Friday"), never an adverb beside it; a line
// saying what is due or was mentioned stands for the row's verb. Words are cut at ICU word breaks, so Chinese is aligned by its own words; what each word
// does is the one lexicon's (lexicon.h), for English, German and Chinese.
// Titles, row labels and the model's own words are not rows and back nothing.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "discover/answer/lexicon.h"

namespace corvalune::discover {

// One row a line may rest on.
struct AlignableRow {
  std::string_view said;               // what was said, its line label left out
  std::vector<std::string> speaker;    // lower-case words naming who said it ("me" for the recording user)
  std::vector<std::string> addressed;  // lower-case words naming whom its "you" is, when one person is
  const lexicon::Text* read = nullptr;  // `said` cut into words already, when the caller has it
  bool facts = false;  // the host's own list of a recording's fields: each may be given alone
};

enum class Alignment {
  aligned,
  unmatched_word,  // a word of the line is in none of the rows
  out_of_order,    // its words are there, but not in one row's order
  unbound,         // it would line up, but leaves out what binds the clause's fact (a condition, a denial)
  other_language,  // written in another language than the rows, which no word table joins
};

// Whether the value phrase `line_value` of the line states what `row_value` of row `row` does, read from
// the day that row was said ("19 December" is the "Friday" said on Tuesday 16 December).
using SameValue =
    std::function<bool(std::string_view line_value, std::size_t row, std::string_view row_value)>;

// Where a line that is `unbound` lines up but for what binds: the row (its index in the rows given) and
// clause, and the words of that clause the line leaves out beside what binds (words no table lists,
// "provisionally"), as the row writes them.
struct UnboundAt {
  std::size_t row = 0;
  std::size_t clause = 0;
  std::vector<std::string> left_out;
};

// With `unbound`, an `unbound` line says there where it lines up.
Alignment align_line(std::string_view line, std::span<const AlignableRow> rows, const SameValue& same_value,
                     std::optional<UnboundAt>* unbound = nullptr);

// Whether `line` is written in a language one of the rows' sentences is written in.
bool in_rows_language(std::string_view line, std::span<const AlignableRow> rows);

}  // namespace corvalune::discover
