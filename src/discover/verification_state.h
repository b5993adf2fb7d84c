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

#include "discover/evidence.h"
#include "discover/span_replies.h"

namespace corvalune::discover {

// How the evidence-claim chain ended for one quotation and branch (stored as 0, 2 and 3).
enum class ClaimOutcomeTag : std::uint8_t { accepted = 0, rejected = 2, unresolved = 3 };

struct EvidenceClaimOutcome {
  ClaimOutcomeTag tag = ClaimOutcomeTag::unresolved;
  std::optional<AnswerSpanReply> record;
  bool operator==(const EvidenceClaimOutcome&) const = default;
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
  // Branches whose requirement was found unmet, and each branch's outcome entries (evidence key and
  // reason code, one per key).
  std::set<std::uint64_t> unmet_requirements;
  std::map<std::uint64_t, std::vector<std::pair<std::string, int>>> branch_outcomes;

  // The terms the search index holds no row for (the worker's term check); unset or a worker that is not
  // ready answers none.
  std::function<std::vector<std::string>(std::span<const std::string> terms)> unindexed_terms;
  // Whether the index finds the phrase among the passage's utterances; unset answers false.
  std::function<bool(const EvidencePassage& passage, std::string_view phrase)> phrase_in_passage;
  // The phrase check's answers of this run, by (chunk id, phrase).
  std::map<std::pair<std::string, std::string>, bool> phrase_answers;
};

}  // namespace corvalune::discover
