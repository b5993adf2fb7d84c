#pragma once
// The run view: the frontend's whole picture of one research run, written as one compact JSON object
// whose member order and types are the contract with the frontend (golden files pin it). Every view is
// read from the store (read_run_view); a finished run's view has its in-memory branch data laid over.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/sentence.h"
#include "discover/run/branch_evidence.h"

namespace corvalune::store {
class Connection;
}

namespace corvalune::discover {

// A run's state, stored as its word in research_runs.state; 0 to 4 are working states, 5 to 9 end the
// worker's run.
enum class RunState : std::uint8_t {
  planning,
  retrieving,
  qualifying,
  controlling,
  synthesizing,
  clarifying,
  exhausted,
  answered,
  cancelled,
  failed,
};
std::string_view to_text(RunState state);
// The exact word (no trimming, no case folding); none for any other text.
std::optional<RunState> run_state_from_text(std::string_view text);
bool is_working_state(RunState state);

// Why a failed run failed, set where it fails, for the callers that act on it: the page offers the
// model's settings for `model` (the model stopped answering, gave no reply, or could not be loaded), and
// an `interrupted` run (its worker was lost) may be continued. Stored as its word in
// research_runs.failure; NULL there, an unknown word, and `other` all read as `other`.
enum class RunFailure : std::uint8_t { other, model, interrupted };
std::string_view to_text(RunFailure failure);
// The exact word; none for any other text.
std::optional<RunFailure> run_failure_from_text(std::string_view text);

enum class ControllerAction : std::uint8_t { retrieve, answer, clarify, abstain };
std::string_view to_text(ControllerAction action);
// Trimmed, ASCII-lower-cased; none for any other word (the empty text included).
std::optional<ControllerAction> parse_controller_action(std::string_view text);

enum class DiscardVerdict : std::uint8_t {
  budget,
  invalid,
  missing,
  not_needed,
  not_selected,
  outside_scope,
  reject,
  replaced,
  unresolved
};
enum class DiscardGate : std::uint8_t {
  claim_relation,
  compaction_budget,
  compaction_screen,
  content_length,
  coverage,
  dense_routing,
  exhaustive_verification,
  membership,
  overview,
  passage_screen,
  qualification,
  recording_qualification,
  recording_screen,
  recording_subject,
  requalification,
  speaker,
  state_reconciliation,
  timeframe,
  verification
};
std::string_view to_text(DiscardVerdict verdict);
std::string_view to_text(DiscardGate gate);

struct DiscardedEvidence {
  std::string key, recording, found_by, reason;
  DiscardGate gate = DiscardGate::qualification;
  DiscardVerdict verdict = DiscardVerdict::reject;
  // The drop outcome code it was recorded with (dropped_passages.h), which the run's own checks read; the
  // view does not carry it, so -1 in a view read back.
  int outcome = -1;
  bool operator==(const DiscardedEvidence&) const = default;
};

struct BranchView {
  std::uint64_t index = 0;
  std::string label;
  std::vector<std::string> queries;
  BranchStatus status = BranchStatus::pending;
  EvidenceAvailability evidence_availability = EvidenceAvailability::unsearched;
  EvidenceSufficiency evidence_sufficiency = EvidenceSufficiency::pending;
  std::optional<std::string> reason;
  std::vector<std::string> evidence;
  std::vector<DiscardedEvidence> discarded;
  std::optional<std::string> requirement;
  bool answer_from_recording = false;  // "recording", else "passage"
  bool coverage_all = false;           // "all", else "one"
  std::optional<std::string> claim_act, claim_template, answer_kind, subject_binding_mode, subject_anchor,
      speaker_binding, speaker_anchor;
  std::uint64_t speaker_binding_checks = 0, speaker_binding_rejections = 0, speaker_binding_unavailable = 0;
  bool operator==(const BranchView&) const = default;
};

struct AnswerSentence {
  std::string text;
  std::vector<std::string> evidence;
  bool supported = false;
  bool bullet = false;
  // Why this cited line is unverified (the host's sentence); absent for a checked line.
  std::optional<std::string> reason = {};
  // The reason as its template and values, when it quotes words.
  base::Sentence reason_sentence = {};
  // The checked line this unverified one rewrites into the question's language, shown beside it.
  std::optional<std::string> rewrites = {};
  bool operator==(const AnswerSentence&) const = default;
};

// One utterance of one evidence passage.
struct Citation {
  std::string key;
  std::int64_t session_id = 0;
  std::optional<std::string> session_title;
  std::int64_t started_at = 0;
  std::string stable_id, source;
  std::optional<std::string> speaker;
  std::int64_t start_ms = 0, end_ms = 0, ts = 0;
  std::string text;
  bool operator==(const Citation&) const = default;
};

struct ClarificationChoice {
  std::string id, label;
  std::vector<std::int64_t> session_ids;
  bool operator==(const ClarificationChoice&) const = default;
};
struct Clarification {
  std::string prompt;
  std::vector<ClarificationChoice> choices;
  bool operator==(const Clarification&) const = default;
};

struct ControllerStep {
  std::uint64_t step = 0;
  std::string action;  // as stored
  std::optional<std::uint64_t> branch_index;
  std::optional<std::string> query, need;
  std::vector<std::int64_t> recordings;
  std::vector<std::string> evidence;
  bool operator==(const ControllerStep&) const = default;
};

// The document and finding records of a chat run's selected-context ledger, as stored and shown.
struct LedgerDocument {
  std::int64_t id = 0;
  std::string name, digest;
  std::uint64_t bytes = 0;
  std::optional<std::int64_t> meeting_id;
  bool operator==(const LedgerDocument&) const = default;
};
struct LedgerFinding {
  std::int64_t document_id = 0;
  std::string name, heading;
  std::uint64_t start = 0, end = 0;
  std::string quote, claim;
  bool operator==(const LedgerFinding&) const = default;
};
struct SelectedContextView {
  std::string chat_key;
  std::vector<LedgerDocument> documents;
  std::vector<LedgerFinding> findings;
  std::string state;
  std::uint64_t read = 0, total = 0;
  std::optional<std::string> current_file;
  std::uint64_t unresolved = 0;
  bool transcripts = true;
  bool operator==(const SelectedContextView&) const = default;
};

struct RunView {
  std::optional<SelectedContextView> selected_context;
  std::int64_t id = 0;
  std::string question;
  std::optional<std::int64_t> parent_run_id;
  std::optional<std::string> resolved_question;
  RunState state = RunState::planning;
  std::optional<std::string> detail;
  base::Sentence detail_sentence = {};  // what `detail` says, when it was just said with its values
  std::optional<RunFailure> failure;  // present exactly when the run failed
  std::vector<BranchView> branches;
  EvidenceSufficiency evidence_sufficiency = EvidenceSufficiency::pending;
  std::vector<AnswerSentence> sentences;
  std::vector<Citation> citations;
  std::uint32_t model_passes = 0;
  std::optional<std::string> answered;
  std::optional<ControllerAction> controller_action;
  std::optional<Clarification> clarification;
  std::vector<ControllerStep> controller_steps;
  std::optional<std::string> scope;
  std::string scope_kind;
  std::vector<std::int64_t> scope_session_ids;
  std::optional<std::int64_t> scope_started_at;
  bool operator==(const RunView&) const = default;

  // The compact JSON object, members in the contract's order, none omitted.
  std::string serialize() const;
  // Reads a serialized view back; members a newer version added are skipped.
  static Result<RunView> parse(std::string_view json);
};

// The run's sufficiency from its branches' (the same rule for the stored and the in-memory verdicts).
EvidenceSufficiency aggregate_sufficiency(const std::vector<EvidenceSufficiency>& branches);

// The stored form of clarification choices (the view's "choices" array).
std::string write_clarification_choices(const std::vector<ClarificationChoice>& choices);
// Any failure gives an empty list.
std::vector<ClarificationChoice> read_clarification_choices(std::string_view text);
// A JSON array of integers with only white space after it.
Result<std::vector<std::int64_t>> parse_id_list_json(std::string_view text);

// The complete view of one run from its stored rows; the caller holds the store's connection lock.
// An unknown run is "That Discover run no longer exists.".
Result<RunView> read_run_view(store::Connection& db, std::int64_t run_id);

}  // namespace corvalune::discover
