#pragma once
// The checks of a finished answer: the focus audit (does the answer respond to the question, which
// optional lines belong), atomization with an independent verdict per atomic claim against only the
// facts each line cites, the lines built from accepted facts alone, and the host's own support checks
// (every number a line states and every quotation it makes must be found in what it cites). None of them
// fails the run: whatever goes wrong leaves the lines as they were.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "discover/answer_lines.h"
#include "discover/branch_evidence.h"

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
void push_cited_fact(std::vector<std::string>& facts, std::string_view fact);
// Splits the lines into atomic claims and keeps only what the cited facts support; answers of more than
// six lines are checked six lines at a time.
void atomize_answer(RunContext& run, std::vector<AnswerLine>& lines);

// The host's support check: a supported line that states a number or a quotation its cited material does
// not hold is removed; when no line is left, the lines are rebuilt from the accepted facts they cited, or
// stay with their citations withdrawn.
void check_line_support(const RunContext& run, std::vector<AnswerLine>& lines);

}  // namespace corvalune::discover
