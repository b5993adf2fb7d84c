/*
 * Writes controller steps to the store and answers yes-or-no questions about the branch ledger
 * held in RunContext. save_controller_step is the one function here that writes; the gates take a
 * const run and derive their answer from branch status, accepted keys, claim acts, claim relations
 * and verified findings. The gates overlap but are not interchangeable: each looks at different
 * branches and treats an empty ledger in its own way, so a caller picks one by what the end it
 * wants must prove.
 */
#include "discover/controller/controller_gates.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/json.h"
#include "discover/words/claim_vocabulary.h"
#include "discover/run/run_context.h"
#include "store/sql.h"
#include "store/store_handle.h"

namespace corvalune::discover {

namespace {

// A branch with no recorded claim act counts as no discussion branch.
bool is_discussion_branch(const RunContext& run, std::uint64_t index) {
  auto act = run.branch_claim_acts.find(index);
  return act != run.branch_claim_acts.end() && is_discussion_act(act->second);
}

// One relation must carry the proof alone: its evidence keys have to lie wholly inside the
// branch's accepted keys. With accepted keys a and c, a relation citing a passes, while one citing
// a and b fails because b was not accepted.
bool has_direct_support_within(const RunContext& run, std::uint64_t index, const ResearchBranch& branch) {
  auto relations = run.contracts.claim_relations.find(index);
  if (relations == run.contracts.claim_relations.end()) return false;
  return std::any_of(
      relations->second.begin(), relations->second.end(), [&](const ClaimEvidenceRelationView& view) {
        // The empty test matters because all_of over no keys is true, which would let a relation
        // without evidence count as support.
        if (view.relation != ClaimRelation::support || !view.is_direct_support() || view.evidence.empty())
          return false;
        return std::all_of(view.evidence.begin(), view.evidence.end(), [&](const std::string& key) {
          return std::find(branch.evidence_keys.begin(), branch.evidence_keys.end(), key) !=
                 branch.evidence_keys.end();
        });
      });
}

// A missing entry and an entry with no rows both mean that nothing was verified for the branch.
bool has_verified_findings(const RunContext& run, std::uint64_t index) {
  auto found = run.exhaustive.member_rows.find(index);
  return found != run.exhaustive.member_rows.end() && !found->second.empty();
}

}  // namespace

Result<void> save_controller_step(RunContext& run, std::uint64_t step, std::string_view action,
                                  std::optional<std::uint64_t> branch_index,
                                  const std::optional<std::string>& query,
                                  const std::optional<std::string>& need,
                                  std::span<const std::int64_t> recording_ids,
                                  std::span<const std::string> evidence_keys) {
  const std::string recordings = base::json::to_compact_string(
      nlohmann::json(std::vector<std::int64_t>(recording_ids.begin(), recording_ids.end())));
  const std::string keys = base::json::to_compact_string(
      nlohmann::json(std::vector<std::string>(evidence_keys.begin(), evidence_keys.end())));
  auto db = TRY(run.store->connection());
  store::Connection& connection = *db;
  // The step row and the branch flags land together or not at all, so a resumed run always finds the
  // last whole step.
  return store::in_immediate_transaction(connection, [&]() -> Result<void> {
    // The lambda gives TRY its own scope to return from, so a failed prepare, bind or execute
    // comes back here and gets the prefix that names the part that failed.
    auto insert = [&]() -> Result<void> {
      auto statement = TRY(connection.prepare(
          "INSERT OR REPLACE INTO research_controller_steps(run_id, step, action, branch_index, query, need, "
          "recording_ids, evidence_keys) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
      TRY(statement.bind(1, run.run_id));
      // The offset keeps a continued run's numbers apart from the earlier ones: step 3 with an
      // offset of 10 is stored as 13.
      TRY(statement.bind(2, static_cast<std::int64_t>(step + run.controller.step_offset)));
      TRY(statement.bind(3, action));
      TRY(branch_index ? statement.bind(4, static_cast<std::int64_t>(*branch_index))
                       : statement.bind(4, store::Null{}));
      TRY(statement.bind(5, query));
      TRY(statement.bind(6, need));
      TRY(statement.bind(7, recordings));
      TRY(statement.bind(8, keys));
      TRY(statement.execute());
      return {};
    };
    if (auto done = insert(); !done) return fail("record controller step: " + done.error().text());
    // All branches are written, not just the one this step concerns, because the controller can
    // mark other branches as checked between two saves. Writing 0 as well as 1 also clears a flag
    // whose branch has left the set.
    for (std::uint64_t index = 0; index < run.branches.size(); ++index) {
      auto update = [&]() -> Result<void> {
        auto statement = TRY(connection.prepare(
            "UPDATE research_branches SET exhaustive_checked = ?3 WHERE run_id = ?1 AND branch_index = ?2"));
        TRY(statement.bind_all(
            run.run_id, static_cast<std::int64_t>(index),
            static_cast<std::int64_t>(run.contracts.exhaustive_checked.contains(index) ? 1 : 0)));
        TRY(statement.execute());
        return {};
      };
      if (auto done = update(); !done) return fail("record exhaustive branch state: " + done.error().text());
    }
    return {};
  });
}

std::vector<std::string> accepted_evidence_keys(const RunContext& run) {
  std::vector<std::string> keys;
  for (const auto& branch : run.branches)
    keys.insert(keys.end(), branch.evidence_keys.begin(), branch.evidence_keys.end());
  return keys;
}

// Returns true for a run without branches, so callers must test for an empty ledger themselves.
bool exhaustive_coverage_closed(const RunContext& run) {
  for (std::uint64_t index = 0; index < run.branches.size(); ++index) {
    const auto& branch = run.branches[index];
    // Branches that are answered from the recording, do not ask for full coverage or have no
    // requirement cannot hold coverage open.
    if (branch.answer_from_recording || !branch.coverage_all || !branch.requirement) continue;
    if (branch.status == BranchStatus::supported || branch.status == BranchStatus::conflicting) continue;
    if (!run.contracts.exhaustive_checked.contains(index)) return false;
  }
  return true;
}

// Works in two passes. The first looks for one partial branch worth answering; the second lets any
// single branch veto the answer. A supported and a partial branch can pass together, but a
// supported and a missing one cannot.
bool partial_fact_ready(const RunContext& run, const ContractCheck& contract_met) {
  bool some = false;
  for (std::uint64_t index = 0; index < run.branches.size() && !some; ++index) {
    const auto& branch = run.branches[index];
    if (branch.status != BranchStatus::partial) continue;
    // A partial list branch is judged by its claim act instead of its contract; the second pass
    // then asks it for findings and support.
    some = branch.coverage_all ? is_discussion_branch(run, index) : contract_met(run, index);
  }
  if (!some) return false;
  for (std::uint64_t index = 0; index < run.branches.size(); ++index) {
    const auto& branch = run.branches[index];
    if (branch.evidence_keys.empty()) return false;
    switch (branch.status) {
      case BranchStatus::pending:
      case BranchStatus::missing:
        return false;
      case BranchStatus::supported:
      case BranchStatus::conflicting:
        if (!contract_met(run, index)) return false;
        break;
      case BranchStatus::partial:
        if (!branch.coverage_all) {
          if (!contract_met(run, index)) return false;
          break;
        }
        // A partial list branch needs a discussion act and verified findings. Unless it is a
        // briefing branch, it also needs direct support drawn from its own accepted keys.
        if (!is_discussion_branch(run, index) || !has_verified_findings(run, index)) return false;
        if (!run.branch_is_briefing(index) && !has_direct_support_within(run, index, branch)) return false;
        break;
    }
  }
  return true;
}

// The empty test comes first because the loop would otherwise return true for no branches and let
// the controller abstain over nothing. A single accepted key in any branch makes the result false.
bool only_rejected_candidates(const RunContext& run) {
  if (run.branches.empty()) return false;
  for (std::uint64_t index = 0; index < run.branches.size(); ++index) {
    const auto& branch = run.branches[index];
    if (branch.answer_from_recording || branch.status != BranchStatus::missing ||
        !branch.evidence_keys.empty() || !run.controller.rejected_candidate_branches.contains(index))
      return false;
  }
  return true;
}

// The switch has no default, so a compiler that warns about unhandled enumerators points at a
// newly added act. Until it is listed, such an act falls through to false.
bool is_discussion_act(ClaimAct act) {
  switch (act) {
    case ClaimAct::objection_or_pushback:
    case ClaimAct::proposal_or_recommendation:
    case ClaimAct::decision_or_agreement:
    case ClaimAct::commitment_or_promise:
    case ClaimAct::blocker_or_risk:
    case ClaimAct::cause_or_explanation:
    case ClaimAct::preference_or_requirement:
    case ClaimAct::discovery_or_observation:
    case ClaimAct::person_qualification:
    case ClaimAct::entity_description:
    case ClaimAct::overview_or_summary:
    case ClaimAct::status_or_report:
      return true;
    case ClaimAct::other:
    case ClaimAct::recording_time:
    case ClaimAct::recording_people:
    case ClaimAct::recording_identity:
    case ClaimAct::quantity_or_attribute:
      return false;
  }
  return false;
}

base::Sentence agent_run_error_text(std::string_view error) {
  return base::sentence("{0} run protocol error: {1}", kAgentRuntimeName, error);
}

}  // namespace corvalune::discover
