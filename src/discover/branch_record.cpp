/*
 * Turns the branches a run holds in memory into research_branches rows, and turns the enums and
 * structs behind them into the words and JSON stored there. insert_branches opens one transaction
 * and calls bind_row for each branch; bind_row looks up the branch's position in the contract
 * maps, has the writers and word functions produce the column texts, and binds them to
 * kInsertBranch. The parse functions go the other way, from a word back to its enum value. Branch
 * positions tie the run's branch list to its maps, so the list must not be reordered while the
 * maps still use the old positions.
 */
#include "discover/branch_record.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "discover/planning_texts.h"
#include "discover/planning_words.h"
#include "discover/run_context.h"
#include "store/store_handle.h"

namespace corvalune::discover {
namespace {

using OrderedJson = nlohmann::ordered_json;

// Indexed by the numeric value of BranchStatus, both when writing and when parsing, so the order
// must match the enum. A status inserted in the middle of only one of them would shift the stored
// words after it.
constexpr std::string_view kStatusWords[] = {"pending", "supported", "partial", "missing", "conflicting"};
// Same rule as above, for SubjectBindingMode: identity is 0, referent 1, none 2.
constexpr std::string_view kBindingWords[] = {"identity", "referent", "none"};

// `build` runs inside the try, so an exception thrown while assembling the value or while
// serializing it becomes a failed Result carrying the exception's text.
template <class F>
Result<std::string> encode(F&& build) {
  try {
    return base::json::to_compact_string(build());
  } catch (const std::exception& error) {
    return fail(error.what());
  }
}

// A missing entry stays distinct from an empty one: no entry gives nullopt, a stored "" comes back
// as "".
std::optional<std::string> find_text(const std::map<std::uint64_t, std::string>& map, std::uint64_t index) {
  auto found = map.find(index);
  if (found == map.end()) return std::nullopt;
  return found->second;
}

// The 25 values of one row, bound in column order.
Result<void> bind_row(store::Statement& statement, RunContext& run, std::uint64_t index) {
  // `index` is not checked here; the caller must keep it below run.branches.size().
  const auto& branch = run.branches[index];
  const auto& contracts = run.contracts;

  // A branch with no recorded relations is encoded from this empty list, so its column holds "[]"
  // instead of NULL.
  std::vector<ClaimRelation> none;
  auto relations_found = contracts.claim_relations.find(index);
  auto relations = write_claim_relations_json(
      relations_found == contracts.claim_relations.end() ? none : relations_found->second);
  if (!relations) return fail(fmt::format(kEncodeClaimRelationsFormat, relations.error()));
  // Derived afresh from the evidence keys and the status. A branch marked supported but holding no
  // evidence key is stored with status "supported" and the assessment "unsearched"/"pending".
  const auto status = branch_status(run, index);
  auto assessment = write_evidence_assessment_json(status.availability, status.sufficiency);
  if (!assessment) return fail(fmt::format(kEncodeAssessmentFormat, assessment.error()));
  const std::string queries = base::json::to_compact_string(nlohmann::json(branch.queries));

  std::optional<std::string> claim_act;
  if (auto act = run.branch_claim_acts.find(index); act != run.branch_claim_acts.end())
    claim_act = act->second;
  const auto anchor = find_text(contracts.subject_anchors, index);
  // The mode only counts beside an anchor. An anchor with no recorded mode is stored as
  // "identity"; without an anchor the row says "none", even if the map holds a mode for this
  // branch.
  SubjectBindingMode mode = SubjectBindingMode::none;
  if (anchor) {
    auto recorded = contracts.subject_binding_modes.find(index);
    mode =
        recorded == contracts.subject_binding_modes.end() ? SubjectBindingMode::identity : recorded->second;
  }
  auto timeframe = contracts.branch_timeframes.find(index);
  std::optional<std::string> state_contract;
  if (auto contract = contracts.state_contracts.find(index); contract != contracts.state_contracts.end()) {
    // A contract that cannot be encoded is stored as none rather than failing the write.
    if (auto text = write_state_time_fields(contract->second)) state_contract = *text;
  }
  std::optional<std::string> verified_quote = find_text(contracts.verified_quotes, index);

  // Binding is by position: the first argument fills ?1, the last ?25, so this order must follow
  // the column list of kInsertBranch. A branch without a timeframe entry is bound as the text
  // "none", not as NULL.
  return statement.bind_all(
      run.run_id, static_cast<std::int64_t>(index), branch.label, queries, status_word(branch.status),
      branch.status_reason, static_cast<std::int64_t>(branch.rounds), branch.requirement,
      branch.answer_from_recording ? "recording" : "passage", branch.coverage_all ? "all" : "one",
      static_cast<std::int64_t>(branch.repaired ? 1 : 0), claim_act,
      find_text(contracts.claim_templates, index), find_text(contracts.answer_kinds, index),
      binding_mode_word(mode), anchor, find_text(contracts.speaker_bindings, index),
      find_text(contracts.speaker_anchors, index),
      timeframe_text(timeframe == contracts.branch_timeframes.end() ? BranchTimeframe::any()
                                                                    : timeframe->second),
      static_cast<std::int64_t>(contracts.exhaustive_checked.contains(index) ? 1 : 0), verified_quote,
      static_cast<std::int64_t>(contracts.verified_conflicts.contains(index) ? 1 : 0), *relations,
      *assessment, state_contract);
}

// On an existing (run_id, branch_index) the row is updated in place, which is what lets a resumed
// run write its branches again. A new column has to be added in the column list, the placeholders,
// the update list and the arguments of bind_row.
constexpr std::string_view kInsertBranch =
    "INSERT INTO research_branches (run_id, branch_index, label, queries, status, status_reason, rounds, "
    "requirement, answer_from, coverage, repaired, claim_act, claim_template, answer_kind, "
    "subject_binding_mode, subject_anchor, speaker_binding, speaker_anchor, timeframe, exhaustive_checked, "
    "verified_quote, verified_conflict, claim_relations, evidence_assessment, state_contract) VALUES (?1, "
    "?2, "
    "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, "
    "?25) ON CONFLICT(run_id, branch_index) DO UPDATE SET label = excluded.label, queries = "
    "excluded.queries, "
    "status = excluded.status, status_reason = excluded.status_reason, rounds = excluded.rounds, requirement "
    "= "
    "excluded.requirement, answer_from = excluded.answer_from, coverage = excluded.coverage, repaired = "
    "excluded.repaired, claim_act = excluded.claim_act, claim_template = excluded.claim_template, "
    "answer_kind = "
    "excluded.answer_kind, subject_binding_mode = excluded.subject_binding_mode, subject_anchor = "
    "excluded.subject_anchor, speaker_binding = excluded.speaker_binding, speaker_anchor = "
    "excluded.speaker_anchor, timeframe = excluded.timeframe, exhaustive_checked = "
    "excluded.exhaustive_checked, "
    "verified_quote = excluded.verified_quote, verified_conflict = excluded.verified_conflict, "
    "claim_relations "
    "= excluded.claim_relations, evidence_assessment = excluded.evidence_assessment, state_contract = "
    "excluded.state_contract";

}  // namespace

std::string_view status_word(BranchStatus status) {
  return kStatusWords[static_cast<std::size_t>(status)];
}

// The position of the matching word is the enum value: " Partial " becomes "partial", found at 2,
// which is BranchStatus::partial. A prefix such as "part" matches nothing.
std::optional<BranchStatus> parse_branch_status(std::string_view text) {
  const std::string word = ascii_lower(base::trim(text));
  for (std::size_t i = 0; i < std::size(kStatusWords); ++i) {
    if (word == kStatusWords[i]) return static_cast<BranchStatus>(i);
  }
  return std::nullopt;
}

// window(100, 200) gives "window:100..200". An open end gets no special form: kOpenEnd is printed
// as 9223372036854775807.
std::string timeframe_text(const BranchTimeframe& timeframe) {
  switch (timeframe.kind) {
    case BranchTimeframe::Kind::any:
      return "none";
    case BranchTimeframe::Kind::recent:
      return "recent";
    case BranchTimeframe::Kind::window:
      return fmt::format("window:{}..{}", timeframe.from, timeframe.to);
  }
  // Reached only when `kind` holds a value outside its enumerators; such a timeframe reads as
  // unlimited.
  return "none";
}

// The doubled braces are fmt's escape for literal ones, so window(100, 200) gives "Window { from:
// 100, to: 200 }".
std::string timeframe_debug_text(const BranchTimeframe& timeframe) {
  switch (timeframe.kind) {
    case BranchTimeframe::Kind::any:
      return "Any";
    case BranchTimeframe::Kind::recent:
      return "Recent";
    case BranchTimeframe::Kind::window:
      return fmt::format("Window {{ from: {}, to: {} }}", timeframe.from, timeframe.to);
  }
  return "Any";
}

std::string_view binding_mode_word(SubjectBindingMode mode) {
  return kBindingWords[static_cast<std::size_t>(mode)];
}

// The word "none" parses to SubjectBindingMode::none, a real mode; nullopt means the text was no
// mode word at all. Callers must keep the two apart.
std::optional<SubjectBindingMode> parse_binding_mode(std::string_view text) {
  const std::string word = ascii_lower(base::trim(text));
  for (std::size_t i = 0; i < std::size(kBindingWords); ++i) {
    if (word == kBindingWords[i]) return static_cast<SubjectBindingMode>(i);
  }
  return std::nullopt;
}

Result<std::string> write_claim_relations_json(const std::vector<ClaimRelation>& relations) {
  return encode([&] {
    // Starting from array() makes an empty input encode as "[]"; a default-constructed value would
    // encode as null. The ordered JSON type keeps the keys as listed below, where plain
    // nlohmann::json would sort them.
    OrderedJson list = OrderedJson::array();
    for (const auto& relation : relations) {
      list.push_back(OrderedJson{{"evidence", relation.evidence},
                                 {"relation", relation.relation},
                                 {"quote", relation.quote},
                                 {"evidence_claim", relation.evidence_claim},
                                 {"relationship", relation.relationship},
                                 {"counterfactual", relation.counterfactual},
                                 {"subject_alignment", relation.subject_alignment},
                                 {"predicate_alignment", relation.predicate_alignment},
                                 {"value_role", relation.value_role},
                                 {"reason", relation.reason}});
    }
    return list;
  });
}

Result<std::string> write_evidence_assessment_json(std::string_view availability,
                                                   std::string_view sufficiency) {
  return encode([&] { return OrderedJson{{"availability", availability}, {"sufficiency", sufficiency}}; });
}

Result<std::string> write_state_time_fields(const StateContract& contract) {
  return encode([&] {
    return OrderedJson{{"requested_state", contract.requested_state},
                       {"state_span", contract.state_span},
                       {"requested_time", contract.requested_time},
                       {"time_span", contract.time_span},
                       {"time_scope", contract.time_scope}};
  });
}

// An index past the end is answered like a branch without evidence, with the defaults "unsearched"
// and "pending", so callers need no bounds check.
EvidenceAssessment branch_status(const RunContext& run, std::uint64_t index) {
  EvidenceAssessment assessment;
  if (index >= run.branches.size() || run.branches[index].evidence_keys.empty()) return assessment;
  // The starting point for a branch that holds evidence; only supported raises it to "decisive". A
  // conflicting branch therefore reads "related"/"conflicting".
  assessment.availability = "related";
  switch (run.branches[index].status) {
    case BranchStatus::pending:
      assessment.sufficiency = "pending";
      break;
    case BranchStatus::supported:
      assessment.availability = "decisive";
      assessment.sufficiency = "sufficient";
      break;
    case BranchStatus::partial:
      assessment.sufficiency = "partial";
      break;
    case BranchStatus::missing:
      assessment.sufficiency = "insufficient";
      break;
    case BranchStatus::conflicting:
      assessment.sufficiency = "conflicting";
      break;
  }
  return assessment;
}

Result<void> insert_branches(RunContext& run) {
  // A run without branches succeeds without asking the store for a connection.
  if (run.branches.empty()) return ok();
  auto db = TRY(run.store->connection());
  store::Connection& connection = *db;
  // Every failure after BEGIN has to leave through here, or the connection would keep an open
  // transaction. A failed COMMIT is included, since SQLite can leave the transaction open then.
  auto failed = [&](const std::string& error) -> Result<void> {
    connection.rollback_quietly();
    return fail(error);
  };
  // One transaction for the whole list: a branch that cannot be written leaves no half-written plan.
  if (auto begun = connection.execute_batch("BEGIN IMMEDIATE"); !begun) {
    // Returns directly, without the rollback, because no transaction has been opened yet.
    // IMMEDIATE takes SQLite's write lock at once, so a competing writer shows up here and not
    // midway through the rows.
    return fail(fmt::format(kRecordBranchFormat, begun.error()));
  }
  for (std::uint64_t index = 0; index < run.branches.size(); ++index) {
    auto statement = connection.cached(kInsertBranch);
    if (!statement) return failed(fmt::format(kRecordBranchFormat, statement.error()));
    if (auto bound = bind_row(**statement, run, index); !bound) {
      // Errors whose text begins with "encode " are passed on as they are; other binding errors
      // get the record-branch wording. The choice rests on that prefix, so rewording the encode
      // formats used in bind_row can change which errors are wrapped.
      if (bound.error().starts_with("encode ")) return failed(bound.error());
      return failed(fmt::format(kRecordBranchFormat, bound.error()));
    }
    if (auto done = (*statement)->execute(); !done)
      return failed(fmt::format(kRecordBranchFormat, done.error()));
  }
  if (auto committed = connection.execute_batch("COMMIT"); !committed) {
    return failed(fmt::format(kRecordBranchFormat, committed.error()));
  }
  return ok();
}

}  // namespace corvalune::discover
