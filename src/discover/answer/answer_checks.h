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
inline constexpr std::string_view kCheckNegationNote =
    "Underlined lines could not be checked against the transcripts: a line's negation differs from the "
    "words it cites.";
inline constexpr std::string_view kCheckRestNote =
    "Underlined lines could not be checked against the transcripts: a line gives a name or value that its "
    "passage says, but not in the words the line rests on.";
inline constexpr std::string_view kCheckPersonNote =
    "Underlined lines could not be checked against the transcripts: a line names people by a word that the "
    "words it cites do not use.";
inline constexpr std::string_view kCheckContentNote =
    "Underlined lines could not be checked against the transcripts: a line says something in words that "
    "the words it cites do not use.";
inline constexpr std::string_view kCheckOrderNote =
    "Underlined lines could not be checked against the transcripts: a line does not follow one cited line word "
    "for word and in order.";
inline constexpr std::string_view kCheckLanguageNote =
    "Underlined lines could not be checked against the transcripts: a line is written in another language than "
    "the words it cites.";
inline constexpr std::string_view kCheckModalityNote =
    "Underlined lines could not be checked against the transcripts: a line is more or less certain, or "
    "speaks of more or fewer, than the words it cites.";
inline constexpr std::string_view kCheckChangedNote =
    "Underlined lines could not be checked against the transcripts: a line gives a value as current that "
    "a later passage changed.";
inline constexpr std::string_view kCheckUnboundNote =
    "Underlined lines could not be checked against the transcripts: a line leaves out a condition, question, "
    "denial or measure that the words it cites give.";
inline constexpr std::string_view kCheckValueNote =
    "Underlined lines could not be checked against the transcripts: a line gives a value that the words it "
    "cites do not say.";
inline constexpr std::string_view kCheckNobodyNote =
    "Underlined lines could not be checked against the transcripts: a line names someone the words it cites "
    "do not name.";
inline constexpr std::string_view kCheckQuotationNote =
    "Underlined lines could not be checked against the transcripts: a line quotes words that its passages "
    "do not hold.";
inline constexpr std::string_view kCheckUnitNote =
    "Underlined lines could not be checked against the transcripts: a line gives a unit or currency that "
    "the words it cites do not.";

// Splits the lines into atomic claims and keeps only what the cited facts support; answers of more than
// six lines are checked six lines at a time. A line is shown as supported afterwards only when a check
// established it: lines no check could judge (no reply, an unusable reply, one cut off by its token limit
// or outside its stage's schema, the allowance spent) are shown unverified, their citations kept as
// sources, and the run notes why. When the verdicts leave nothing, the answer becomes the accepted facts it
// cited, or says that the passages did not establish it.
void atomize_answer(RunContext& run, std::vector<AnswerLine>& lines);

// The host's own check of one rewritten line (judge_cited_line in line_support.h) finds it backed: every
// value it states is said in, or resolved from, the words it cites, everyone it names is named or speaks
// where it rests, every quotation is found there, and it lines up with one of them. A rewrite into a
// language none of its rows is written in is judged by `rewrites`, the checked line it rewrites (which the
// equivalence audit then compares it with): no word table joins the two languages. An uncited line passes
// unless the run's evidence refutes it; an unjudged one does not.
bool passes_host_checks(const RunContext& run, const AnswerLine& line, const AnswerLine& rewrites);

// The host's support check, a floor under the model's checks that only ever demotes: a cited line the
// host refutes or cannot judge alone is shown unverified with its reason, never dropped. A line without a
// citation (lost, or a key the writer was never given) that the run's evidence refutes is removed; when no
// supported line is left, the lines are rebuilt from the accepted facts the removed ones cited, and when
// nothing is left at all the answer says it was not established.
void check_line_support(RunContext& run, std::vector<AnswerLine>& lines);

}  // namespace corvalune::discover
