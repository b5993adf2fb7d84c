#pragma once
// A branch's frozen contract as the run holds it, and its research_branches row.
//
// The contract of each branch lives in maps keyed by the branch's position (counted from 0), so a branch
// may have any subset of it; the row stores each entry as text or NULL. Planning writes every row once,
// a resumed run writes them again, and qualification later rewrites the same columns.

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace corvalune::discover {

struct RunContext;

enum class BranchStatus : std::uint8_t { pending, supported, partial, missing, conflicting };
std::string_view status_word(BranchStatus status);
// Trimmed and ASCII lower-cased; exactly one of the five words, else none.
std::optional<BranchStatus> parse_branch_status(std::string_view text);

inline constexpr std::int64_t kOpenEnd = std::numeric_limits<std::int64_t>::max();

// The period a branch may read: no limit, the latest material (made a window only at retrieval), or
// [from, to) in Unix seconds, `to` = kOpenEnd for "since".
struct BranchTimeframe {
  enum class Kind : std::uint8_t { any, recent, window };
  Kind kind = Kind::any;
  std::int64_t from = 0;
  std::int64_t to = 0;

  static BranchTimeframe any() { return {}; }
  static BranchTimeframe recent() { return {Kind::recent, 0, 0}; }
  static BranchTimeframe window(std::int64_t from, std::int64_t to) { return {Kind::window, from, to}; }
  bool limits() const { return kind != Kind::any; }
  bool operator==(const BranchTimeframe&) const = default;
};
// The stored text: "none", "recent" or "window:{from}..{to}".
std::string timeframe_text(const BranchTimeframe& timeframe);
// The diagnostic text: "Any", "Recent" or "Window { from: F, to: T }".
std::string timeframe_debug_text(const BranchTimeframe& timeframe);

// The statement state and time a branch's answer must have.
struct StateContract {
  std::string requested_state = "unresolved";
  std::string state_span;
  std::string requested_time = "unresolved";
  std::string time_span;
  std::string time_scope = "unresolved";

  static StateContract unresolved() { return {}; }
  bool operator==(const StateContract&) const = default;
};

enum class SubjectBindingMode : std::uint8_t { identity, referent, none };
std::string_view binding_mode_word(SubjectBindingMode mode);
std::optional<SubjectBindingMode> parse_binding_mode(std::string_view text);

// One relation between a claim and its evidence, as qualification records it.
struct ClaimRelation {
  std::vector<std::string> evidence;
  std::string relation;  // support, refute, neutral, unresolved
  std::string quote, evidence_claim, relationship, counterfactual, subject_alignment, predicate_alignment,
      value_role, reason;
  bool operator==(const ClaimRelation&) const = default;
};

// What a branch's accepted evidence shows.
struct EvidenceAssessment {
  std::string availability = "unsearched";
  std::string sufficiency = "pending";
};

// The per-branch contract and qualification maps of a run, keyed by branch position. The claim acts are
// the run's `branch_claim_acts`. A later write for the same branch replaces the entry.
struct BranchContracts {
  std::map<std::uint64_t, std::string> claim_templates;
  std::map<std::uint64_t, std::string> answer_kinds;
  std::map<std::uint64_t, std::string> subject_anchors;
  std::map<std::uint64_t, SubjectBindingMode> subject_binding_modes;
  std::map<std::uint64_t, std::string> speaker_bindings;
  std::map<std::uint64_t, std::string> speaker_anchors;
  std::map<std::uint64_t, BranchTimeframe> branch_timeframes;
  std::map<std::uint64_t, StateContract> state_contracts;
  std::map<std::uint64_t, std::vector<ClaimRelation>> claim_relations;
  std::map<std::uint64_t, std::string> verified_quotes;
  std::set<std::uint64_t> derived_subject_branches;
  std::set<std::uint64_t> fixated_subject_branches;
  std::set<std::uint64_t> verified_conflicts;
  std::set<std::uint64_t> exhaustive_checked;
};

Result<std::string> write_claim_relations_json(const std::vector<ClaimRelation>& relations);
Result<std::string> write_evidence_assessment_json(std::string_view availability,
                                                   std::string_view sufficiency);
Result<std::string> write_state_time_fields(const StateContract& contract);

// The branch's (availability, sufficiency): "unsearched" while it holds no evidence key, otherwise read
// from its status. Qualification refines this; planning only ever sees unsearched branches.
EvidenceAssessment branch_status(const RunContext& run, std::uint64_t index);

// Writes one row per branch of the run, in order, inserting or replacing every non-key column. All rows
// are written in one transaction: a failure leaves the rows as they were before the call.
Result<void> insert_branches(RunContext& run);

}  // namespace corvalune::discover
