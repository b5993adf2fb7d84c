#pragma once
// The reads a continued run rebuilds itself from (its scope, its branches with their frozen contracts,
// the accepted evidence keys, the evidence passages and the controller steps), the row decoders the run
// view shares, and the small text formats those rows carry: the selected-context ledger summary (the
// branch timeframe and state contract texts are read by branch_record.h). All of them read; none writes. The
// caller holds the store's connection lock.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "discover/run/branch_evidence.h"
#include "discover/run/branch_record.h"
#include "discover/run/evidence.h"
#include "discover/run/row_reading.h"
#include "discover/run/run_view.h"

namespace corvalune::store {
class Connection;
class Statement;
}  // namespace corvalune::store

namespace corvalune::discover {

struct ResumableScope {
  std::optional<std::string> resolved_question;
  bool recording_scope_searchable = false;
  bool recording_scope_overview = false;
};

// The evidence `found_by` column: trimmed and ASCII-lower-cased, unknown words read as similar.
FoundBy parse_found_by(std::string_view text);

// One decoded research_branches row of a resume.
struct SavedBranch {
  std::uint64_t index = 0;
  std::string label;
  std::vector<std::string> queries;
  std::optional<std::string> requirement;
  bool answer_from_recording = false;
  bool coverage_all = false;
  BranchStatus status = BranchStatus::pending;
  std::optional<std::string> status_reason;
  std::uint32_t rounds = 0;
  bool repaired = false;
  std::optional<std::string> claim_act, claim_template, answer_kind;
  SubjectBindingMode subject_binding_mode = SubjectBindingMode::none;
  std::optional<std::string> subject_anchor, speaker_binding, speaker_anchor;
  BranchTimeframe timeframe;
  bool exhaustive_checked = false;
  std::optional<std::string> verified_quote;
  bool verified_conflict = false;
  std::vector<ClaimEvidenceRelationView> claim_relations;
  EvidenceAssessment evidence_assessment;
  std::optional<StateContract> state_contract;
  std::vector<std::string> accepted_keys;
  bool contract_complete = false;
  bool operator==(const SavedBranch&) const = default;
};

struct SavedEvidenceRow {
  std::string evidence_key, chunk_id;
  float score = 0;
  FoundBy found_by = FoundBy::similar;
  std::int64_t recording_id = 0;
  std::optional<std::string> recording_title;
  std::int64_t recording_start = 0;
  EvidenceRow utterance;
};

struct SavedStep {
  std::int64_t step = 0;
  std::string action;
  std::optional<std::string> need;
  std::string recording_ids;  // a JSON array, read with parse_id_list_json
};

using BranchEvidenceTable = std::map<std::uint64_t, std::vector<std::string>>;
// Whether a parsed state contract fits the run's question (planning's contract check).
using StateContractCheck = std::function<bool(const StateContract&, std::string_view question)>;

Result<ResumableScope> read_resumable_scope(store::Connection& db, std::int64_t run_id);
Result<BranchEvidenceTable> read_resumable_branch_evidence(store::Connection& db, std::int64_t run_id);
Result<std::vector<SavedBranch>> read_resumable_branches(store::Connection& db, std::int64_t run_id,
                                                         const BranchEvidenceTable& evidence,
                                                         const std::optional<std::string>& resolved_question,
                                                         std::string_view question,
                                                         const StateContractCheck& contract_check = {});
Result<std::vector<SavedEvidenceRow>> read_resumable_evidence(store::Connection& db, std::int64_t run_id);
// The one join of a run's evidence rows with their recordings and utterances (a row whose recording or
// utterance is gone is left out), in key order and then row order: what a resume rebuilds its passages
// from and what the run view cites. A failure carries `prefixes`.
Result<std::vector<SavedEvidenceRow>> read_saved_evidence(store::Connection& db, std::int64_t run_id,
                                                          const RowPrefixes& prefixes);
Result<std::vector<SavedStep>> read_resumable_steps(store::Connection& db, std::int64_t run_id);

// Evidence rows grouped into passages: a row with the key and chunk of the passage before it adds its
// utterance there; any other row starts a passage.
std::vector<EvidencePassage> group_saved_passages(const std::vector<SavedEvidenceRow>& rows,
                                                  std::vector<std::string>* keys = nullptr);

// The first accepted key (in order) whose passage text contains the quotation; keys without text skipped.
std::optional<std::string> passages_containing_quote(
    std::span<const std::string> accepted_keys,
    const std::function<std::optional<std::string>(const std::string& key)>& passage_text,
    std::string_view quotation);

// Row decoders shared with the run view.
Result<SavedBranch> decode_branch_row(const store::Statement& row, const BranchEvidenceTable& evidence,
                                      std::string_view question, const StateContractCheck& contract_check);
Result<SavedEvidenceRow> decode_evidence_row(const store::Statement& row);
Result<SavedStep> decode_step_row(const store::Statement& row);
Result<ControllerStep> decode_view_step_row(const store::Statement& row);
Result<AnswerSentence> decode_answer_sentence_row(const store::Statement& row);

// The selected-context summary of a stored ledger; an unreadable ledger gives the JSON reader's message.
Result<SelectedContextView> summarise_ledger(const std::string& chat_key, std::string_view ledger_json);

}  // namespace corvalune::discover
