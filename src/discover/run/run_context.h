#pragma once
// The in-memory state of one Discover research run, owned by the run's worker thread and lent to one
// stage at a time. Only what the built stages use is here so far; later stages add their fields.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "discover/model/model_client.h"
#include "discover/run/answer_state.h"
#include "discover/run/branch_record.h"
#include "discover/run/controller_state.h"
#include "discover/run/evidence.h"
#include "discover/run/exhaustive_state.h"
#include "discover/run/passages.h"
#include "discover/run/qualification_state.h"
#include "discover/run/retrieval_arm.h"
#include "discover/run/run_view.h"
#include "discover/run/switches.h"
#include "discover/run/verification_state.h"
#include "discover/words/claim_vocabulary.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::discover {

// One planned branch of a run (named after the research_branches columns).
struct ResearchBranch {
  std::string label;
  std::vector<std::string> queries;    // newest first
  bool answer_from_recording = false;  // stored "recording"; false is "passage"
  bool coverage_all = false;           // stored "all"; false is "one"
  std::vector<std::string> evidence_keys = {};
  std::optional<std::string> requirement = {};  // what a passage must state (none for an overview branch)
  std::optional<std::string> status_reason = {};
  std::uint32_t rounds = 0;
  bool repaired = false;
  BranchStatus status = BranchStatus::pending;
  // The candidate passages dropped from the branch, at most one record per key (the first wins).
  std::vector<DiscardedEvidence> discarded = {};
};

struct VerifiedPartialAnswer {
  std::string source, value, calculation;
  bool operator==(const VerifiedPartialAnswer&) const = default;
};

struct RunContext {
  std::int64_t run_id = 0;
  store::StoreHandle* store = nullptr;
  std::shared_ptr<StageClient> model_client;
  std::shared_ptr<std::atomic<bool>> cancel_flag = std::make_shared<std::atomic<bool>>(false);
  bool cancelled() const { return cancel_flag && cancel_flag->load(std::memory_order_acquire); }
  // Model passes made through this context; only call_model increases it.
  std::uint32_t model_passes = 0;
  // Calls that came back with a reply (usable or not), and why the model itself stopped answering
  // (it did not answer in time, or its runtime stopped): later calls then fail at once.
  std::uint32_t model_replies = 0;
  std::optional<std::string> model_down;
  // Calls the model answered with a failure instead of a reply (it had none to give).
  std::uint32_t model_unanswered = 0;
  // The run's offset from UTC in seconds: every date a prompt, card or choice shows is a local date
  // at this offset.
  std::int32_t utc_offset_seconds = 0;

  RecordingScope scope;
  std::vector<ResearchBranch> branches;
  std::unordered_map<std::uint64_t, ClaimAct> branch_claim_acts;

  // The run's question, its restatement when planning recorded one, and the thread's earlier
  // (question, answer) pairs, oldest first.
  std::string question;
  std::optional<std::string> resolved_question;
  std::vector<std::pair<std::string, std::string>> earlier_turns;
  // The asker's display name when the run knows it (the calendar attendee marked as the user).
  std::optional<std::string> asker_name;
  // The run's clock, fixed when the run starts: every calendar computation of the run uses it.
  std::int64_t now = 0;
  // The scope flags stored with the run.
  bool scope_searchable = false;
  bool scope_overview = false;
  // The frozen contract of each branch (the claim acts are branch_claim_acts).
  BranchContracts contracts;
  // The switches of the program's environment, each read at its use (a context built without an
  // environment reads every switch as unset: on).
  Switches switches;
  // The retrieval arm, chosen once for the program.
  RetrievalArm retrieval_arm = RetrievalArm::none;
  // The span subject binding switch as this pass read it when its context was built.
  bool span_subject_binding = true;
  // The dialogue around an utterance, for the answer-span review; empty: no review reads it.
  DialogueExcerptLoader dialogue_excerpt;
  // The memory source revision read when the run began; none when the run learns no claims.
  std::optional<std::int64_t> memory_source_revision;
  // The run's model as (provider, model); a learned claim's provenance names it "provider:model".
  std::pair<std::string, std::string> model_descriptor;
  // Receives the run's progress texts with the state each belongs to; may be empty.
  std::function<void(RunState, std::string_view)> progress;

  EvidenceIndex evidence;
  // The verification chain's caches, marks and search lookups.
  VerificationState verification;
  std::unordered_map<std::int64_t, RecordingEvidence> recordings;
  // Caches of answer writing derived from one passage; dropped for a key whose passage changes.
  std::map<std::pair<std::uint64_t, std::string>, std::string> passage_turn_cache;
  // List answers' caches (dropped with the passage caches above) and per-branch results.
  ExhaustiveState exhaustive;
  // The bounded controller's bookkeeping.
  ControllerRunState controller;
  // Scope notices and recording-subject decisions of branch qualification.
  QualificationState qualification;
  // What answer writing reads and leaves beside the branches.
  AnswerWritingState answer;

  // Per branch: why it read no recording of the question's period (retrieval writes it; qualification,
  // the controller's abstention and answer writing read it), or what part of them it read.
  std::map<std::uint64_t, std::string> scope_notices;
  std::map<std::uint64_t, std::string> coverage_notes;
  // Per branch: partial answers verified independently, as (source, value, calculation).
  std::map<std::uint64_t, std::vector<VerifiedPartialAnswer>> verified_partial_answers;
  // (recording, normalised phrase) → the utterances transcript search reaches for it in that recording.
  std::map<std::pair<std::int64_t, std::string>, std::set<std::string>> phrase_rows_cache;

  // Adds `key` and the passage's found-by word to its recording's entry, creating the entry from the
  // passage when the recording is new (title and start are never changed later).
  void note_passage_recording(const std::string& key, const EvidencePassage& passage);
  // The entries of the keys in the order given (a key twice gives its entry twice; unknown keys skipped).
  std::vector<const EvidenceEntry*> evidence_by_keys(std::span<const std::string> keys) const;

  // A briefing branch reads many recordings: an overview, an entity description, or a status report
  // from passages over every recording.
  bool branch_is_briefing(std::uint64_t index) const;
  bool branch_is_overview(std::uint64_t index) const;
};

}  // namespace corvalune::discover
