#pragma once
// The plan stages' replies and the evidence-blind audit of a plan of two or more branches, which may drop
// branches that repeat another's answer slot or that the user did not ask for, folding a redundant
// branch's wordings into the branch that covers it. The audit never adds or reorders branches; when
// anything about it fails the plan goes on unchanged.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "discover/words/dialogue_words.h"

namespace corvalune::discover {

struct RunContext;
struct ResearchBranch;

struct PlannedBranch {
  std::string label;
  std::vector<std::string> queries;
  std::string requirement;
  ReplyWord<kAnswerSourceWords> answer_from;
  ReplyWord<kCoverageWords> coverage;
};
struct PlanReply {
  std::string question;
  std::vector<PlannedBranch> branches;
};
struct PlanAuditDecision {
  std::string id;
  ReplyWord<kPlanActionWords> action;
  std::string covered_by, reason;
};
// A valid audit: the action of each branch and the (dropped, covering) pairs in branch order.
struct PlanAudit {
  std::vector<PlanAction> actions;
  std::vector<std::pair<std::size_t, std::size_t>> redundant;
};

Result<PlanReply> parse_plan_reply(std::string_view reply);
Result<std::vector<PlanAuditDecision>> parse_plan_audit_reply(std::string_view reply);
std::optional<PlanAudit> validate_plan_audit(const std::vector<PlanAuditDecision>& decisions,
                                             std::size_t branch_count);
// Folds each redundant branch's queries into its covering branch, in branch order; a union of more than
// 3 queries keeps the dropped branch instead (its action becomes KEEP).
void merge_redundant_queries(std::vector<ResearchBranch>& branches, PlanAudit& audit);
// The branches whose final action is KEEP, in order.
std::vector<ResearchBranch> apply_plan_audit(const std::vector<ResearchBranch>& branches,
                                             const std::vector<PlanAction>& actions);
// The "plan-branch-audit" stage over a plan of two or more branches.
void run_plan_audit(RunContext& run, std::string_view planning_text, std::vector<ResearchBranch>& branches);

}  // namespace corvalune::discover
