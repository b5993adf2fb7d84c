#pragma once
// The checks of a finished answer: the focus audit (does the answer respond to the question, which
// optional lines belong), atomization with an independent verdict per atomic claim against only the
// facts each line cites, the lines built from accepted facts alone, and the host's own support checks
// (every number, date, weekday, name and quotation a line states must be found in what it cites). None of them
// fails the run; a line that no check could judge is shown unverified, never as supported.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "discover/answer/answer_lines.h"
#include "discover/run/branch_evidence.h"

namespace corvalune::discover {

struct RunContext;

// The quote when the claim is the generated canonical-dialogue sentence, else the claim, else the quote.
std::string relation_display_text(const ClaimEvidenceRelationView& relation);
// Every direct supporting relation of every branch, branch by branch.
std::vector<const ClaimEvidenceRelationView*> direct_relations(const RunContext& run);

// "ANSWERED", "REFUSED" or "EVADED", or none; may prune the optional lines or replace an evasion.
std::optional<std::string> audit_answer_focus(RunContext& run, std::vector<AnswerLine>& lines);
void apply_focus_keep(std::vector<AnswerLine>& lines, const std::set<std::size_t>& kept,
                      std::span<const std::string> required);
std::vector<AnswerLine> fact_only_lines(const RunContext& run, std::span<const AnswerLine> lines);
void add_fact_line(std::vector<AnswerLine>& lines, std::string_view text, const std::string& key);

bool line_is_established(const AnswerLine& line, std::span<const ClaimEvidenceRelationView* const> relations);
// Established by a relation, or written by the host from accepted facts: shown as supported unchecked.
bool line_is_accepted(const AnswerLine& line, std::span<const ClaimEvidenceRelationView* const> relations);
void push_cited_fact(std::vector<std::string>& facts, std::string_view fact);
// Why lines of an answer are shown unverified (the run's detail once it is answered).
inline constexpr std::string_view kCheckNoReplyNote =
    "Underlined lines could not be checked against the transcripts: the model gave no usable reply to the "
    "check.";
inline constexpr std::string_view kCheckBudgetNote =
    "Underlined lines could not be checked against the transcripts: the research had used all its model "
    "requests.";

// Splits the lines into atomic claims and keeps only what the cited facts support; answers of more than
// six lines are checked six lines at a time. A line is shown as supported afterwards only when a check
// established it: lines no check could judge (no reply, an unusable reply, one cut off by its token limit
// or outside its stage's schema, the allowance spent) are shown unverified, their citations kept as
// sources, and the run notes why. When the verdicts leave nothing, the answer becomes the accepted facts it
// cited, or says that the passages did not establish it.
void atomize_answer(RunContext& run, std::vector<AnswerLine>& lines);

// The host's own check of one line: every number, date, weekday and month it states is said in (or, for a
// weekday or "tomorrow", resolved from the words of) the passages it cites or is a value verified for
// them; everyone it names is named there or speaks there; every quotation is found there. An uncited line
// passes. A line label's number, the recording's own date and its metadata back nothing.
bool passes_host_checks(const RunContext& run, const AnswerLine& line);

// The host's support check: a cited line that fails passes_host_checks is refuted and removed; when no supported line is left, the lines are rebuilt from the accepted
// facts the refuted ones cited, and when nothing is left at all the answer says it was not established.
void check_line_support(const RunContext& run, std::vector<AnswerLine>& lines);

}  // namespace corvalune::discover
