#pragma once
// The host's own judgement of one answer line against what it cites, made without a model: every
// number (with its unit or currency), date, weekday, relative day or week, month and time of day the line
// states is said in, or resolved from, the words of its passages (from the day they were said) or is a
// value verified for them; a value those words say "not" to backs nothing; everyone the line names is a
// speaker of, or named in, the rows it rests on; every quotation is found there. Beyond its values, the
// line says what its cited words say: it lines up with one cited row, word for word and in order
// (line_alignment.h), it hedges, offers and counts as they do, and it gives no value that a later row of
// the run's evidence changed as current.
// What the host cannot settle on its own (a negation or hedge on one side only, a word the cited ones do
// not use, a unit they leave out, a changed value) it leaves unjudged; what it refutes (a value, a name or
// a quotation the cited words do not hold) is refuted. Either way a cited line is shown unverified with
// the reason, never as supported and never dropped: the floor only ever demotes what the checks kept.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/sentence.h"

#include "discover/answer/answer_lines.h"

namespace corvalune::discover {

struct RunContext;

enum class HostJudgement { backed, refuted, unjudged };

// What the host found wrong with a line, or could not settle about it.
enum class LineFault {
  none,
  value,      // a value its cited words do not say (refuted)
  person,     // someone nobody there is or names (refuted)
  quotation,  // a quotation its passages do not hold (refuted)
  unit,       // a unit or currency the cited words leave out
  negation,   // a negation on one side only
  rest,       // a name or value of its passage, not of the words it rests on
  crowd,      // people named by a word the cited words do not use
  modality,   // a hedge, offer or count on one side only
  changed,    // a value a later passage changed, given as current
  content,    // words the cited ones do not use
  unbound,    // leaves out a condition, question, denial or measure its clause gives
  order,      // not one cited line's words in order
  language,   // another language than its rows
};

struct HostVerdict {
  HostJudgement judgement = HostJudgement::backed;
  LineFault fault = LineFault::none;
  // What the reason quotes, where the check can point at words: the lexicon role of the words at fault
  // ("a hedge", "a bound"), the line's words its cited words do not give, and the cited words it leaves out.
  std::string_view role = {};
  std::vector<std::string> added = {};
  std::vector<std::string> left_out = {};
};

// Why a line with `fault` is shown unverified, as the run's detail says it.
std::string_view fault_note(LineFault fault);

// Why this line is shown unverified: its fault by the role of the words at fault, quoting them ("a line
// leaves out a hedge that the words it cites give: “may”."), or the fault's note where no words are known.
base::Sentence fault_reason(const HostVerdict& verdict);

// How a line came to be: written from the passages, or a rewrite into the question's language of a line
// the host checked before (which, in another language than its rows, no word table lines up).
enum class LineReading { written, rewritten };

// An uncited line (its citation lost, or a key the writer was never given) is held against all the run's
// evidence: refuted when that evidence refutes it or when it gives as current a value a later passage
// replaced, otherwise backed, since it is shown unverified anyway.
HostVerdict judge_cited_line(const RunContext& run, const AnswerLine& line,
                             std::span<const std::string> recording_keys,
                             LineReading reading = LineReading::written);

// Whether a line is written in a language of the rows it cites (a line citing nothing is).
bool in_cited_language(const RunContext& run, const AnswerLine& line);

}  // namespace corvalune::discover
