#pragma once
// What answer verification keeps in a research run beside the branches: the evidence-claim chain's
// verdict cache and dialogue re-check marks, the marks and verdicts other stages leave for it (explicit
// list members, recording-subject verdicts, anchors that may lose one word), each branch's frozen request
// text, and the two lookups into the transcript-search worker that subject anchors use. The run's worker
// thread owns all of it.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "discover/run/branch_evidence.h"
#include "discover/run/evidence.h"
#include "discover/run/span_replies.h"

namespace corvalune::discover {

// How the evidence-claim chain ended for one quotation and branch (stored as 0, 2 and 3).
enum class ClaimOutcomeTag : std::uint8_t { accepted = 0, rejected = 2, unresolved = 3 };

struct EvidenceClaimOutcome {
  ClaimOutcomeTag tag = ClaimOutcomeTag::unresolved;
  std::optional<AnswerSpanReply> record;
  bool operator==(const EvidenceClaimOutcome&) const = default;
};

// What reconciling competing values decided, so the answer writer can say which: one supported value,
// a newer value that explicitly revised an older one, each recording's own value, or a real conflict.
enum class ReconciliationDecision : std::uint8_t { supported, revised, per_recording, conflicting };

struct ReconciliationOutcome {
  std::vector<std::string> keys;
  BranchStatus status = BranchStatus::supported;  // supported or conflicting
  std::string reason;
  ReconciliationDecision decision = ReconciliationDecision::supported;
  // The older candidates the kept evidence explicitly revised (decision revised).
  std::vector<std::string> superseded;
  bool operator==(const ReconciliationOutcome&) const = default;
};

// One recording's own value of a branch: the keys that state it and the quoted value.
struct PerRecordingValue {
  std::vector<std::string> keys;
  std::string value;
  bool operator==(const PerRecordingValue&) const = default;
};

// (branch, coverage "all", candidates, selected keys).
using ReconciliationKey = std::tuple<std::uint64_t, bool, std::vector<std::string>, std::vector<std::string>>;

struct SpeakerCounts {
  std::uint64_t checks = 0, rejections = 0, unavailable = 0;
  bool operator==(const SpeakerCounts&) const = default;
};

struct VerificationState {
  // (cache key text, trimmed quotation, dialogue text) → outcome; only accepted and rejected ends.
  std::map<std::tuple<std::string, std::string, std::string>, EvidenceClaimOutcome> verdict_cache;
  // (branch, "quotation tokens:keys:dialogue") already re-checked through the dialogue.
  std::set<std::pair<std::uint64_t, std::string>> recheck_marks;
  // (branch, evidence key, quotation word tokens) the list readers placed in an explicit member slot.
  std::set<std::tuple<std::uint64_t, std::string, std::string>> explicit_member_marks;
  // (branch, recording) → whether the recording-subject audit bound the recording to the subject.
  std::map<std::pair<std::uint64_t, std::int64_t>, bool> recording_subject_bound;
  // Branches whose anchor may be matched with one word left out.
  std::set<std::uint64_t> leave_one_out;
  // The frozen request text of each branch.
  std::map<std::uint64_t, std::string> branch_requests;
  // Whether the run settled on its selected recordings, and which.
  bool recordings_settled = false;
  std::vector<std::int64_t> selected_recordings;
  // Branches whose requirement was found unmet (the dropped passages are on each branch's record).
  std::set<std::uint64_t> unmet_requirements;

  // Reconciliation of competing values: its cache (nothing is remembered too), the older candidates each
  // branch's evidence superseded, the branches whose values stand per recording with their values, each
  // branch's checked answer value, the key an earlier stage recorded per branch, and the branches
  // qualification marked conflicting.
  std::map<ReconciliationKey, std::optional<ReconciliationOutcome>> reconciliation_cache;
  std::map<std::uint64_t, std::set<std::string>> superseded_candidates;
  std::set<std::uint64_t> per_recording_branches;
  std::map<std::uint64_t, std::vector<PerRecordingValue>> per_recording_values;
  std::map<std::uint64_t, std::string> checked_answer_values;
  std::map<std::uint64_t, std::string> recorded_keys;
  std::set<std::uint64_t> conflict_marked;

  // The answer-span review: branches whose contract an earlier stage found met, each branch's nominated
  // first candidate (key, text), the speaker checks' caches and counters.
  std::set<std::uint64_t> contract_met;
  std::map<std::uint64_t, std::pair<std::string, std::string>> nominated_candidates;
  std::map<std::tuple<std::string, std::string, std::string>, bool> speaker_binding_cache;
  std::map<std::tuple<std::uint64_t, std::string, std::string>, bool> speaker_action_cache;
  std::map<std::uint64_t, SpeakerCounts> speaker_counts;

  // The terms the search index holds no row for (the worker's term check); unset or a worker that is not
  // ready answers none.
  std::function<std::vector<std::string>(std::span<const std::string> terms)> unindexed_terms;
  // Whether the index finds the phrase among the passage's utterances; unset answers false.
  std::function<bool(const EvidencePassage& passage, std::string_view phrase)> phrase_in_passage;
  // The phrase check's answers of this run, by (chunk id, phrase).
  std::map<std::pair<std::string, std::string>, bool> phrase_answers;
};

}  // namespace corvalune::discover
