/*
 * Holds an answer to the words of the person the branch's question names. enforce_speaker_binding
 * puts a candidate's keys through verify_speaker_binding, which compares the quote's speaker with
 * the requested one and turns to the model when the names do not overlap; a candidate that is not
 * confirmed for each of its keys is rejected and those keys leave the branch.
 * verify_speaker_action works from the other end: it picks the speaker's own utterances out of the
 * passages and puts up to two questions about each to the model. Settled answers stay in
 * run.verification, while undecided ones are asked again on a later call.
 */
#include "discover/verification/speaker_checks.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "base/text.h"
#include "discover/run/answer_text.h"
#include "discover/words/claim_vocabulary.h"
#include "discover/run/model_call.h"
#include "discover/verification/recovery_texts.h"
#include "discover/run/render_passages.h"
#include "discover/run/run_context.h"
#include "discover/verification/span_decisions.h"
#include "discover/run/text_matching.h"
#include "store/store_handle.h"

namespace corvalune::discover {
namespace {

namespace rx = recovery_texts;

std::optional<std::string> requested_speaker(const RunContext& run, std::uint64_t branch) {
  const auto found = run.contracts.speaker_anchors.find(branch);
  if (found == run.contracts.speaker_anchors.end() || base::is_blank(found->second)) return std::nullopt;
  return found->second;
}

}  // namespace

// Hands quotation_speaker a run that holds just this one passage, so rows of the run's other
// evidence cannot supply the name. A key without an entry gives none.
std::optional<std::string> speaker_of_quote(RunContext& run, const std::string& key, std::string_view text) {
  const auto entries = run.evidence_by_keys(std::span(&key, 1));
  if (entries.empty()) return std::nullopt;
  MatchingRun matching;
  matching.question = run.question;
  matching.resolved_question = run.resolved_question;
  matching.switches = run.switches;
  MatchingPassage passage{entries.front()->passage.recording_id, {}};
  for (const auto& row : entries.front()->passage.rows) passage.utterances.push_back({row.text, row.speaker});
  matching.passages.emplace(key, std::move(passage));
  store::StoreHandle* store = run.store;
  // A run without a store reads as a recording without a profile, not as an error.
  matching.read_profile = [store](std::int64_t id) -> Result<std::optional<RecordingProfile>> {
    if (!store) return std::optional<RecordingProfile>();
    return read_recording_profile(*store, id);
  };
  return quotation_speaker(matching, key, text);
}

namespace {

// One letter from the stage, with one retry under the twin label; none when neither gave A or B.
std::optional<bool> ask_letter(RunContext& run, std::string_view label, std::string_view system,
                               const std::string& user, std::string_view retry_note) {
  // A call without a reply and a reply without a readable letter both use up an attempt.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::string stage = attempt == 0 ? std::string(label) : std::string(label) + "-retry";
    const auto outcome =
        call_model(run, stage, system, attempt == 0 ? user : user + std::string(retry_note), 8, 0.1f, std::nullopt);
    if (outcome.kind != StageOutcome::Kind::reply) continue;
    if (auto letter = read_letter_choice(outcome.text)) return letter;
  }
  return std::nullopt;
}

// With an act outside these five, verify_speaker_action returns none before it reads a passage or
// calls the model.
bool speaker_action_act(ClaimAct act) {
  return act == ClaimAct::blocker_or_risk || act == ClaimAct::objection_or_pushback ||
         act == ClaimAct::commitment_or_promise || act == ClaimAct::discovery_or_observation ||
         act == ClaimAct::proposal_or_recommendation;
}

}  // namespace

// Unavailable covers three cases: no requested speaker, no name for the quote, and no letter after
// the retry. None of them enters the cache, which holds a plain yes or no.
SpeakerAnswer verify_speaker_binding(RunContext& run, std::uint64_t branch, const std::string& key,
                                     std::string_view text) {
  const auto speaker = requested_speaker(run, branch);
  if (!speaker) return SpeakerAnswer::unavailable;
  // The branch is not part of this key, so two branches that name the same speaker share an answer
  // for the same key and text.
  const auto cache_key = std::make_tuple(*speaker, key, token_key(text));
  if (auto cached = run.verification.speaker_binding_cache.find(cache_key);
      cached != run.verification.speaker_binding_cache.end())
    return cached->second ? SpeakerAnswer::yes : SpeakerAnswer::no;
  const auto name = speaker_of_quote(run, key, text);
  if (!name) return SpeakerAnswer::unavailable;
  // Overlapping names settle the binding without a model call.
  if (token_runs_overlap(*name, *speaker)) {
    run.verification.speaker_binding_cache[cache_key] = true;
    return SpeakerAnswer::yes;
  }
  const std::string user = "Frozen requested speaker: " + *speaker +
                           "\nQuestion: " + run.resolved_question.value_or(run.question) +
                           "\n\nCandidate passage under test:\n[E1] " + *name + ": " + std::string(base::trim(text));
  const auto letter = ask_letter(run, "verify-speaker-binding", rx::kSpeakerBindingPrompt, user,
                                 rx::kSpeakerBindingRetryNote);
  if (!letter) return SpeakerAnswer::unavailable;
  run.verification.speaker_binding_cache[cache_key] = *letter;
  return *letter ? SpeakerAnswer::yes : SpeakerAnswer::no;
}

bool enforce_speaker_binding(RunContext& run, std::uint64_t branch, std::span<const std::string> keys,
                             std::string_view text) {
  if (!run.switches.speaker_binding_enabled() || !requested_speaker(run, branch)) return true;
  // An empty key list starts as not confirmed, so it ends in the rejection below with the
  // unavailable code instead of passing.
  bool all_yes = !keys.empty(), some_no = false;
  auto& counts = run.verification.speaker_counts[branch];
  for (const auto& key : keys) {
    const auto answer = verify_speaker_binding(run, branch, key, text);
    ++counts.checks;
    all_yes = all_yes && answer == SpeakerAnswer::yes;
    some_no = some_no || answer == SpeakerAnswer::no;
  }
  if (all_yes) return true;
  reject_branch_candidate(run, branch, {}, rx::kSpeakerUnattributed);
  // One clear no outweighs missing answers: yes with no gives 11, no with unavailable gives 11,
  // yes with unavailable gives 12. Rejections and unavailable move once per candidate, checks once
  // per key.
  int code = kOutcomeSpeakerUnavailable;
  if (some_no) {
    ++counts.rejections;
    code = kOutcomeSpeakerRejected;
  } else {
    ++counts.unavailable;
  }
  auto& accepted = run.branches.at(branch).evidence_keys;
  // keys is read during this erase and again after it, so it must not be a view of evidence_keys
  // itself.
  std::erase_if(accepted, [&](const std::string& key) { return std::find(keys.begin(), keys.end(), key) != keys.end(); });
  for (const auto& key : keys) record_dropped_passage(run, branch, key, code);
  return false;
}

std::optional<SpeakerActionOutcome> verify_speaker_action(RunContext& run, std::uint64_t branch,
                                                          std::span<const std::string> keys) {
  // The range test has to come first, because run.branches is indexed unchecked below.
  if (branch >= run.branches.size() || run.verification.contract_met.contains(branch)) return std::nullopt;
  const auto act = run.branch_claim_acts.find(branch);
  if (act == run.branch_claim_acts.end() || !speaker_action_act(act->second)) return std::nullopt;
  const auto speaker = requested_speaker(run, branch);
  const auto identity = run.contracts.subject_anchors.find(branch);
  const auto& requirement = run.branches[branch].requirement;
  // The branch's subject must itself be the requested speaker; a question about someone else's
  // action ends here.
  if (!speaker || identity == run.contracts.subject_anchors.end() ||
      !token_runs_overlap(identity->second, *speaker) || !requirement)
    return std::nullopt;
  const bool objection = act->second == ClaimAct::objection_or_pushback;

  std::vector<SpeakerActionCandidate> candidates;
  // Passages can show the same utterance, which counts once per recording and stable id. Taken
  // twice, it could be accepted twice and fail the test for exactly one at the end.
  std::set<std::pair<std::int64_t, std::string>> taken;
  for (const EvidenceEntry* entry : run.evidence_by_keys(keys)) {
    const EvidenceEntry* alone[] = {entry};
    const std::string rendered = render_passages(alone, {}, std::nullopt, run.utc_offset_seconds);
    for (const auto& row : entry->passage.rows) {
      const auto text = base::trim(row.text);
      if (!row.speaker || !token_runs_overlap(*row.speaker, *speaker) || text.empty()) continue;
      // For an objection, an utterance of eight counted words stays a candidate and one of nine
      // does not.
      if (objection && count_words_without_citations(text) >= 9) continue;
      if (!taken.emplace(entry->passage.recording_id, row.stable_id).second) continue;
      candidates.push_back({entry->key, row.stable_id, std::string(text), rendered});
    }
  }

  const auto stored_template = run.contracts.claim_templates.find(branch);
  const std::string claim_template =
      stored_template != run.contracts.claim_templates.end() ? stored_template->second : *requirement;
  std::vector<const SpeakerActionCandidate*> accepted;
  for (const auto& candidate : candidates) {
    // The rendered dialogue is part of this key, so an utterance shown in different surroundings
    // is judged anew.
    const auto cache_key = std::make_tuple(branch, candidate.key + ":" + candidate.stable_id, token_key(candidate.rendered));
    auto& cache = run.verification.speaker_action_cache;
    if (auto cached = cache.find(cache_key); cached != cache.end()) {
      if (cached->second) accepted.push_back(&candidate);
      continue;
    }
    const std::string user = "Question: " + run.resolved_question.value_or(run.question) +
                             "\nFrozen question-only claim template: " + claim_template +
                             "\nFixed branch requirement: " + *requirement + "\nFrozen requested action: " +
                             std::string(word_of(act->second)) + "\nFrozen candidate speaker: " + *speaker +
                             "\nCandidate speaker's exact utterance: " + candidate.text +
                             "\n\nCanonical local dialogue:\n" + candidate.rendered;
    const auto action = ask_letter(run, "verify-speaker-action", rx::kSpeakerActionPrompt, user,
                                   rx::kSpeakerActionRetryNote);
    // Without a letter the candidate is left out of this call and nothing is cached, while a clear
    // no is stored.
    if (!action) continue;
    if (!*action) {
      cache[cache_key] = false;
      continue;
    }
    // Asked after a yes to the action alone. This second letter is what the cache keeps, so yes
    // followed by no is stored as false.
    const auto value = ask_letter(run, "verify-speaker-action-value", rx::kSpeakerValuePrompt, user,
                                  rx::kSpeakerValueRetryNote);
    if (!value) continue;
    cache[cache_key] = *value;
    if (*value) accepted.push_back(&candidate);
  }
  // Two accepted utterances give none just as zero do, since nothing here ranks them.
  if (accepted.size() != 1) return std::nullopt;
  return speaker_action_outcome(run, branch, *accepted.front());
}

// Adds one check for the chosen utterance, however many candidates were asked about. The reason is
// a fixed text, not the model's words.
SpeakerActionOutcome speaker_action_outcome(RunContext& run, std::uint64_t branch,
                                            const SpeakerActionCandidate& accepted) {
  ++run.verification.speaker_counts[branch].checks;
  return {accepted.key, std::string(base::trim(accepted.text)), std::string(rx::kSpeakerActionReason)};
}

}  // namespace corvalune::discover
