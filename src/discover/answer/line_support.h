#pragma once
// The host's own judgement of one cited answer line against what it cites, made without a model: every
// number (with its unit or currency), date, weekday, relative day or week, month and time of day the line
// states is said in, or resolved from, the words of its passages (from the day they were said) or is a
// value verified for them; a value those words say "not" to backs nothing; everyone the line names is a
// speaker of, or named in, the rows it rests on; every quotation is found there. What the host cannot
// settle on its own (a negation on one side only, a unit the cited words leave out) it leaves unjudged:
// the line is shown unverified with the reason, never as supported and never dropped.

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

// An uncited line is backed: the host has nothing to hold it against.
HostVerdict judge_cited_line(const RunContext& run, const AnswerLine& line,
                             std::span<const std::string> recording_keys);

}  // namespace corvalune::discover
