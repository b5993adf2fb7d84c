/*
 * Reads the model's plan, and a second reply that judges which branches of it to keep. Parsing
 * checks shape only; validate_plan_audit then checks ids, actions and references, and the merge
 * relies on the indices it has proved. An accepted audit first hands the queries of redundant
 * branches to the branches covering them, which can cancel a removal, and only then drops the
 * rest. Without a usable audit the branches stay as they were.
 */
#include "discover/planning/plan_reply.h"

#include <charconv>
#include <cstdio>

#include <fmt/format.h>

#include "base/text.h"
#include "discover/run/model_call.h"
#include "discover/words/planning_json.h"
#include "discover/words/planning_texts.h"
#include "discover/words/planning_words.h"
#include "discover/words/reply_extraction.h"
#include "discover/run/run_context.h"
#include "discover/words/texts.h"

namespace corvalune::discover {
namespace {

Result<PlanReply> read_plan(std::string_view text) {
  auto object = TRY(planning_json::parse_object(text));
  PlanReply reply;
  reply.question = TRY(planning_json::text(object, "question"));
  auto found = object.find("branches");
  // A missing list gives a plan without branches, not an error; only a wrong type fails.
  if (found != object.end()) {
    if (!found->is_array()) return fail(uncoded, "invalid type at `branches`: expected an array");
    for (const auto& item : *found) {
      if (!item.is_object()) return fail(uncoded, "invalid type at `branches`: expected objects");
      PlannedBranch branch;
      branch.label = TRY(planning_json::text(item, "label"));
      branch.queries = TRY(planning_json::texts(item, "queries"));
      branch.requirement = TRY(planning_json::text(item, "requirement"));
      branch.answer_from = TRY(planning_json::text(item, "answer_from"));
      branch.coverage = TRY(planning_json::text(item, "coverage"));
      reply.branches.push_back(std::move(branch));
    }
  }
  return reply;
}

Result<std::vector<PlanAuditDecision>> read_audit(std::string_view text) {
  auto object = TRY(planning_json::parse_object(text));
  std::vector<PlanAuditDecision> decisions;
  auto found = object.find("branches");
  // The empty list is no error here, but validate_plan_audit turns it down, as its size differs
  // from the number of branches.
  if (found == object.end()) return decisions;
  if (!found->is_array()) return fail(uncoded, "invalid type at `branches`: expected an array");
  for (const auto& item : *found) {
    if (!item.is_object()) return fail(uncoded, "invalid type at `branches`: expected objects");
    // Each field read before the record is built: a failed read inside a braced initializer would leave
    // the fields built before it undestroyed.
    auto id = TRY(planning_json::text(item, "id"));
    auto action = TRY(planning_json::text(item, "action"));
    auto covered_by = TRY(planning_json::text(item, "covered_by"));
    auto reason = TRY(planning_json::text(item, "reason"));
    decisions.push_back({std::move(id), std::move(action), std::move(covered_by), std::move(reason)});
  }
  return decisions;
}

// "B", an optional "+", and digits that fit 64 bits.
std::optional<std::uint64_t> covering_number(std::string_view text) {
  const std::string value = ascii_upper(base::trim(text));
  if (value.size() < 2 || value[0] != 'B') return std::nullopt;
  std::string_view digits = std::string_view(value).substr(1);
  // std::from_chars does not accept a plus sign, so it is removed first: "b+02" becomes "02" and
  // gives 2. "B+" leaves no digits and gives none.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t number = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // All characters are digits by now, so what can still fail is a number too large for 64 bits.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

}  // namespace

Result<PlanReply> parse_plan_reply(std::string_view reply) {
  return read_reply_value<PlanReply>(reply, read_plan);
}

Result<std::vector<PlanAuditDecision>> parse_plan_audit_reply(std::string_view reply) {
  return read_reply_value<std::vector<PlanAuditDecision>>(reply, read_audit);
}

std::optional<PlanAudit> validate_plan_audit(const std::vector<PlanAuditDecision>& decisions, std::size_t n) {
  if (decisions.size() != n) return std::nullopt;
  PlanAudit audit;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& decision = decisions[i];
    // Decisions must come in branch order, B1 first; unlike the contract's decisions, they are not
    // sorted by id.
    if (ascii_upper(base::trim(decision.id)) != branch_id(i)) return std::nullopt;
    const auto action = decision.action.value();
    if (!action) return std::nullopt;
    const bool covered = !base::is_blank(decision.covered_by);
    switch (*action) {
      case PlanAction::keep:
      case PlanAction::drop_unasked:
        // The covering id has to fit the action: it is required for a redundant branch and
        // forbidden for the others. A contradiction rejects the whole audit, not just this record.
        if (covered) return std::nullopt;
        break;
      case PlanAction::drop_redundant:
        if (!covered) return std::nullopt;
        break;
    }
    audit.actions.push_back(*action);
  }
  // An audit that keeps nothing is refused, so the plan cannot be emptied.
  if (std::find(audit.actions.begin(), audit.actions.end(), PlanAction::keep) == audit.actions.end())
    return std::nullopt;
  // A second pass, because a branch may be covered by a later one: for B1 covered by B3, the
  // action of B3 must be known first.
  for (std::size_t i = 0; i < n; ++i) {
    if (audit.actions[i] != PlanAction::drop_redundant) continue;
    auto number = covering_number(decisions[i].covered_by);
    // The range is tested before the number is used as an index. The covering branch must itself
    // be kept, so queries are never handed to a branch that is dropped as well.
    if (!number || *number < 1 || *number > n || *number - 1 == i || audit.actions[*number - 1] != PlanAction::keep)
      return std::nullopt;
    audit.redundant.emplace_back(i, *number - 1);
  }
  return audit;
}

void merge_redundant_queries(std::vector<ResearchBranch>& branches, PlanAudit& audit) {
  for (const auto& [dropped, kept] : audit.redundant) {
    // Merged in a copy, so the kept branch is untouched if the result turns out too long. Pairs
    // are handled in order, and a later one sees the queries added by earlier ones.
    std::vector<std::string> merged = branches[kept].queries;
    for (const auto& query : branches[dropped].queries) {
      if (std::find(merged.begin(), merged.end(), query) == merged.end()) merged.push_back(query);
    }
    // Exact repeats do not count. Two queries plus two with one shared make three and fit; with
    // none shared they make four, and the redundant branch stays in the plan instead of losing
    // queries.
    if (merged.size() <= 3) {
      branches[kept].queries = std::move(merged);
    } else {
      audit.actions[dropped] = PlanAction::keep;
    }
  }
}

std::vector<ResearchBranch> apply_plan_audit(const std::vector<ResearchBranch>& branches,
                                             const std::vector<PlanAction>& actions) {
  std::vector<ResearchBranch> kept;
  // Stops at the shorter list, so a branch without an action would be left out; a validated audit
  // has one for each.
  for (std::size_t i = 0; i < branches.size() && i < actions.size(); ++i) {
    if (actions[i] == PlanAction::keep) kept.push_back(branches[i]);
  }
  return kept;
}

void run_plan_audit(RunContext& run, std::string_view planning_text, std::vector<ResearchBranch>& branches) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < branches.size(); ++i) {
    list.push_back(nlohmann::ordered_json{{"id", branch_id(i)},
                                          {"label", branches[i].label},
                                          {"queries", branches[i].queries},
                                          {"requirement", branches[i].requirement.value_or("")}});
  }
  std::string list_text;
  try {
    // dump throws on text that is not valid UTF-8. The request then goes out with an empty list,
    // and its reply must still name every branch to be accepted.
    list_text = list.dump();
  } catch (const std::exception&) {
    list_text = "[]";
  }
  auto outcome = call_model(run, "plan-branch-audit", kPlanAuditInstruction,
                            fmt::format("Question: {}\nPlanned branches: {}", planning_text, list_text), 192,
                            0.1f, std::nullopt);
  if (outcome.kind != StageOutcome::Kind::reply) return;
  auto decisions = parse_plan_audit_reply(outcome.text);
  if (!decisions) return;
  auto audit = validate_plan_audit(*decisions, branches.size());
  if (!audit) return;
  // Comes before the removal, since the audit's indices refer to the full list, and before the
  // messages, so that a branch the merge restored is not reported as removed.
  merge_redundant_queries(branches, *audit);
  for (std::size_t i = 0; i < audit->actions.size(); ++i) {
    if (audit->actions[i] != PlanAction::keep)
      std::fprintf(stderr, "%s\n",
                   fmt::format(kPlanBranchRemovedFormat, i + 1, kPlanActionWords.word(audit->actions[i]),
                               base::shorten_with_ellipsis(base::trim((*decisions)[i].reason),
                                                           kPlanRemovalReasonLimit))
                       .c_str());
  }
  branches = apply_plan_audit(branches, audit->actions);
}

}  // namespace corvalune::discover
