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
#include "discover/run/branch_evidence.h"
#include "discover/dialogue_graph/state_contract.h"
#include "discover/words/dialogue_words.h"
#include "discover/words/vocabulary.h"

namespace corvalune::discover {

struct RunContext;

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
// The stored text read back: "none", "recent" (any letter case) or "window:FROM..TO" (exact prefix, FROM <
// TO); anything else is no limit.
BranchTimeframe parse_branch_timeframe(std::string_view text);

// The statement state and time a branch's answer must have (the dialogue checks own the record).
using dialogue_graph::StateContract;

enum class SubjectBindingMode : std::uint8_t { identity, referent, none };
inline constexpr Vocabulary<SubjectBindingMode, 3> kSubjectBindingModeWords{{{
    {SubjectBindingMode::identity, "identity"},
    {SubjectBindingMode::referent, "referent"},
    {SubjectBindingMode::none, "none"},
}}};
std::string_view to_text(SubjectBindingMode mode);
// Trimmed and ASCII lower-cased; exactly one of the three words, else none.
std::optional<SubjectBindingMode> parse_subject_binding_mode(std::string_view text);

// Where a stored branch answers from, how much of it must be covered and its speaker binding are the
// planning words' AnswerSource, Coverage and SpeakerBinding (discover/words/dialogue_words.h).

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
  std::map<std::uint64_t, std::vector<ClaimEvidenceRelationView>> claim_relations;
  std::map<std::uint64_t, std::string> verified_quotes;
  std::set<std::uint64_t> derived_subject_branches;
  std::set<std::uint64_t> fixated_subject_branches;
  std::set<std::uint64_t> verified_conflicts;
  std::set<std::uint64_t> exhaustive_checked;
  // The assessment a saved row recorded (a continued run reads it until the branch is judged again).
  std::map<std::uint64_t, EvidenceAssessment> assessments;
};

Result<std::string> write_claim_relations_json(const std::vector<ClaimEvidenceRelationView>& relations);
Result<std::string> write_evidence_assessment_json(EvidenceAvailability availability,
                                                   EvidenceSufficiency sufficiency);
Result<std::string> write_state_time_fields(const StateContract& contract);

// Writes one row per branch of the run, in order (the evidence assessment from the run-status rules of
// run_state.h), inserting or replacing every non-key column. All rows are written in one transaction: a
// failure leaves the rows as they were before the call.
Result<void> insert_branches(RunContext& run);

// Writes the branch's current state back to its row (never inserting one) and replaces its evidence-key
// rows with its evidence keys, all in one immediate transaction: on any failure the row and its evidence
// keys stay as the previous save left them. `index` names a branch of the run.
Result<void> save_branch(RunContext& run, std::uint64_t index);

}  // namespace corvalune::discover
