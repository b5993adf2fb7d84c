#pragma once
// The evidence-contract planner: before any transcript is read, every planned branch gets a frozen
// contract (answer source, coverage, claim act, claim template, answer kind, subject and speaker binding,
// period, statement state). It runs a fixed order of model stages, each narrowing or checking what the
// earlier ones decided, and never fails: every stage has a fallback.
//
//   contract → contract-retry → contract-core-recovery + evidence-blind fallback   (this file)
//   contract-timeframe                                                              (timeframe.h)
//   core contracts, query clean-up for a time-limited question                      (this file)
//   passage normalisation, source, coverage, status-breadth and kind audits         (answer_audits.h)
//   subject and speaker binding                                                     (binding_audits.h)
//   assembly                                                                        (contract_assembly.h)
//   statement state and time                                                        (statement_state.h)

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "discover/run/branch_record.h"
#include "discover/planning/timeframe.h"
#include "discover/words/claim_vocabulary.h"
#include "discover/words/dialogue_words.h"

namespace corvalune::discover {

struct RunContext;
struct ResearchBranch;

// One branch's working contract between the stages and the assembly.
struct CoreContract {
  std::optional<ClaimAct> claim_act;
  std::optional<std::string> claim_template;
  std::optional<AnswerKind> answer_kind;
  bool answer_from_recording = false;
  bool coverage_all = false;
  std::optional<std::string> subject_anchor;
  std::string timeframe_text;  // the branch's own timeframe word, trimmed and lower-cased
  BranchTimeframe timeframe;
  bool operator==(const CoreContract&) const = default;
};

// One decision of a "contract" reply (every field a text; absent reads as empty).
struct ContractDecision {
  std::string id;
  ReplyWord<kAnswerSourceWords> answer_from;
  ReplyWord<kCoverageWords> coverage;
  std::string claim_act, claim_template, answer_kind, subject_anchor, timeframe;
};
struct CoreDecision {
  std::string id, claim_act, answer_kind;
};

// The shared state of one planning call.
struct ContractWork {
  RunContext& run;
  std::string question;
  std::vector<ResearchBranch>& branches;
  std::vector<CoreContract> cores;
  std::vector<bool> planner_recording;     // the planner's answer source, per branch
  std::vector<bool> planner_coverage_all;  // the planner's coverage, per branch
  QuestionTimeframe question_timeframe;
  std::map<std::uint64_t, std::string> recording_search_anchors;  // from the source audit
  std::vector<std::uint64_t> passage_branches;                    // listed by the subject stage
};

// Freezes the contract of every branch into the run's maps and the branches' answer source and coverage.
void plan_evidence_contracts(RunContext& run, std::string_view question,
                             std::vector<ResearchBranch>& branches);

Result<std::vector<ContractDecision>> parse_contract_reply(std::string_view text);
Result<std::vector<CoreDecision>> parse_contract_core_reply(std::string_view text);
// All or nothing: one valid decision per branch (see the contract instruction).
bool contract_decisions_valid(const std::vector<ContractDecision>& decisions, std::uint64_t branch_count,
                              std::string_view question);
bool core_decisions_valid(const std::vector<CoreDecision>& decisions, std::uint64_t branch_count);
// The fallback decisions when both contract attempts failed.
std::vector<ContractDecision> evidence_blind_decisions(const std::vector<ResearchBranch>& branches,
                                                       const std::optional<std::vector<CoreDecision>>& core);

// The anchor as a literal subject of the question (white space collapsed; "Project Aurora" gives "Aurora"),
// or none.
std::optional<std::string> literal_subject_anchor(std::string_view question, std::string_view anchor,
                                                  std::optional<std::string_view> answer_kind);
// The text without the words that `words` covers, keeping words that match a piece of `protected_words`.
std::string strip_covered_words(std::string_view text, std::string_view words,
                                std::string_view protected_words);
// Positions of the branches the source audit reviews.
std::vector<std::uint64_t> source_audit_branches(const ContractWork& work);

}  // namespace corvalune::discover
