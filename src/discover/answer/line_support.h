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
// not use, a unit they leave out, a changed value) it leaves unjudged: the line is shown unverified with
// the reason, never as supported and never dropped.

#include <span>
#include <string>
#include <string_view>

#include "discover/answer/answer_lines.h"

namespace corvalune::discover {

struct RunContext;

enum class HostJudgement { backed, refuted, unjudged };

struct HostVerdict {
  HostJudgement judgement = HostJudgement::backed;
  std::string_view reason;  // why an unjudged line is shown unverified
};

// How a line came to be: written from the passages, or a rewrite into the question's language of a line
// the host checked before (which, in another language than its rows, no word table lines up).
enum class LineReading { written, rewritten };

// An uncited line (its citation lost, or a key the writer was never given) is held against all the run's
// evidence: refuted when that evidence refutes it or when it gives as current a value a later passage
// replaced, otherwise backed, since it is shown unverified anyway.
HostVerdict judge_cited_line(const RunContext& run, const AnswerLine& line,
                             std::span<const std::string> recording_keys,
                             LineReading reading = LineReading::written);

}  // namespace corvalune::discover
