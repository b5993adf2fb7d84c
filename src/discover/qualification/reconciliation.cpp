/*
 * Decides whether the evidence selected for a branch still stands when passages of other
 * recordings state competing values. reconcile_competing_states asks the model for an intent, a
 * decision and evidence keys, then tests that reply against the question and the passages before
 * it becomes an outcome. Claims that one passage revises another go through verify_revision_pair,
 * which makes a separate model call per later passage and accepts a reply on its literal quotes.
 * find_superseded_candidates uses the same check with an older candidate as the earlier side and
 * the selection as the later side. Outcomes are cached in run.verification, which also holds the
 * branch's superseded and per-recording marks.
 */
#include "discover/qualification/reconciliation.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "discover/run/answer_text.h"
#include "discover/words/planning_words.h"
#include "discover/qualification/reconciliation_texts.h"
#include "discover/run/render_passages.h"
#include "discover/run/run_context.h"
#include "discover/verification/span_decisions.h"
#include "discover/run/span_replies.h"
#include "discover/run/stage_helpers.h"
#include "discover/run/text_matching.h"
#include "discover/words/words.h"
#include "source_validation/literal_span.h"
#include "discover/words/verification_words.h"

namespace corvalune::discover {
namespace {

namespace rt = reconciliation_texts;

// Counts bytes of the earlier and later text together, so Cyrillic in UTF-8 reaches it with about
// half as many letters as English. A pair of exactly 16000 bytes is still compared; a larger one
// is skipped, not cut.
constexpr std::size_t kMostCombinedBytes = 16000;
// Bounds the model calls of one verify_revision_pair call to three. With three older candidates,
// find_superseded_candidates can therefore cost up to nine.
constexpr std::size_t kMostLaterPassages = 3;
constexpr std::size_t kMostOlderCandidates = 3;

bool contains(std::span<const std::string> keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The same text goes into the revision prompt and into the quote tests, so a quote is matched
// against exactly what the model was shown.
std::string plain_text_of(const std::vector<const EvidenceEntry*>& entries) {
  std::vector<const EvidencePassage*> passages;
  for (const EvidenceEntry* entry : entries) passages.push_back(&entry->passage);
  return passage_plain_text(passages);
}

// One listed word is enough. Otherwise both "from" and "to" must occur, in whatever order and
// distance: "from monday to friday" passes, while "to friday" alone does not.
bool has_revision_cue(std::string_view quote) {
  static const std::set<std::string, std::less<>> cues = {
      "now",     "became",    "raised",    "changed",   "instead",  "revised", "shifted",  "lowered",
      "replaced", "increased", "decreased", "стало",     "теперь",   "вместо",  "поменяли", "изменилось"};
  const auto tokens = word_tokens(quote);
  bool from = false, to = false;
  for (const auto& token : tokens) {
    if (cues.contains(token)) return true;
    from = from || token == "from";
    to = to || token == "to";
  }
  return from && to;
}

// The model's word "revised" is not enough. The old value must be found in the earlier text, the
// new value and the revision words in the later one, and the two values must differ after
// normalization. The revision words must also say more than the new value: for "40 seats" and "55
// seats", "raised to 55 seats" passes, but a bare "55 seats" merely repeats the value and fails.
bool revision_accepted(const RevisionPairReply& reply, std::string_view earlier_text, std::string_view later_text) {
  return reply.decision == RevisionWord::revised && source_validation::quote_matches_source(reply.old_quote, earlier_text) &&
         source_validation::quote_matches_source(reply.new_quote, later_text) &&
         source_validation::quote_matches_source(reply.revision_quote, later_text) &&
         !same_normalized_text(reply.old_quote, reply.new_quote) &&
         !token_sequence_within(reply.revision_quote, reply.new_quote) && has_revision_cue(reply.revision_quote);
}

// Keys are encoded one at a time so that quotes and escapes come from the JSON writer; E1 and E2
// give ["E1","E2"], and no keys give [].
std::string json_key_list(std::span<const std::string> keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ',';
    out += base::json::to_compact_string(nlohmann::json(keys[i]));
  }
  return out + "]";
}

}  // namespace

// Tests membership alone, ignoring order and repeats, so a caller that needs equal sets must
// compare sizes as well.
bool all_keys_in(std::span<const std::string> keys, std::span<const std::string> other) {
  return std::all_of(keys.begin(), keys.end(), [&](const std::string& key) { return contains(other, key); });
}

// False for a key that was not selected to begin with, so a recorded key outside the selection
// cannot block a replacement.
bool key_dropped_from_selection(std::string_view key, std::span<const std::string> selected,
                                std::span<const std::string> chosen) {
  return contains(selected, key) && !contains(chosen, key);
}

std::vector<std::string> verify_revision_pair(RunContext& run, std::span<const std::string> earlier,
                                              std::span<const std::string> later, bool allow_equal_time) {
  const auto earlier_entries = run.evidence_by_keys(earlier);
  if (earlier_entries.empty()) return {};
  // A later passage must come after the newest earlier one, not just after some of them. With
  // earlier passages at 100 and 200, one at 150 is passed over, and one at 200 counts only with
  // allow_equal_time.
  std::int64_t latest = earlier_entries.front()->passage.started_at;
  std::set<std::int64_t> earlier_recordings;
  for (const EvidenceEntry* entry : earlier_entries) {
    latest = std::max(latest, entry->passage.started_at);
    earlier_recordings.insert(entry->passage.recording_id);
  }
  const std::string earlier_text = plain_text_of(earlier_entries);

  std::vector<const EvidenceEntry*> taken;
  std::set<std::int64_t> taken_recordings;
  // Takes the first fitting passage of a recording and passes over its others, so the order of the
  // entries decides which one speaks for that recording. Passages from a recording on the earlier
  // side are left out even when they are newer.
  for (const EvidenceEntry* entry : run.evidence_by_keys(later)) {
    if (taken.size() == kMostLaterPassages) break;
    const auto& passage = entry->passage;
    const bool later_in_time = passage.started_at > latest || (allow_equal_time && passage.started_at == latest);
    if (earlier_recordings.contains(passage.recording_id) || !later_in_time ||
        taken_recordings.contains(passage.recording_id))
      continue;
    taken.push_back(entry);
    taken_recordings.insert(passage.recording_id);
  }

  std::vector<std::string> accepted;
  // Pairs are judged independently. A pair that is too long, a stage without a reply or an
  // unreadable reply drops that one passage and the loop goes on, so an empty result can mean
  // either no revision or no usable answer.
  for (const EvidenceEntry* entry : taken) {
    const std::string later_text = plain_text_of({entry});
    if (earlier_text.size() + later_text.size() > kMostCombinedBytes) continue;
    const auto outcome = run_json_stage(run, "verify-revision-pair", rt::kRevisionPairPrompt,
                                        "EARLIER:\n" + earlier_text + "\n\nLATER:\n" + later_text, 160, 0.1f);
    if (outcome.kind != StageOutcome::Kind::reply) continue;
    const auto reply = RevisionPairReply::from_reply(outcome.text);
    if (reply && revision_accepted(*reply, earlier_text, later_text)) accepted.push_back(entry->key);
  }
  return accepted;
}

std::vector<std::string> find_superseded_candidates(RunContext& run, std::uint64_t branch,
                                                    std::span<const std::string> selected,
                                                    std::span<const std::string> candidates) {
  const auto selected_entries = run.evidence_by_keys(selected);
  if (selected_entries.empty()) return {};
  // The candidate must be older than the oldest selected passage, which makes each selected
  // passage later than it and lets the check below run with allow_equal_time false.
  std::int64_t earliest = selected_entries.front()->passage.started_at;
  std::set<std::int64_t> selected_recordings;
  for (const EvidenceEntry* entry : selected_entries) {
    earliest = std::min(earliest, entry->passage.started_at);
    selected_recordings.insert(entry->passage.recording_id);
  }
  std::vector<std::string> older;
  for (const EvidenceEntry* entry : run.evidence_by_keys(candidates)) {
    if (older.size() == kMostOlderCandidates) break;
    if (!selected_recordings.contains(entry->passage.recording_id) && entry->passage.started_at < earliest)
      older.push_back(entry->key);
  }
  std::vector<std::string> superseded;
  // Each older candidate is checked alone, so its acceptance does not depend on what the other
  // candidates say.
  for (const auto& candidate : older) {
    const std::string one[] = {candidate};
    const auto revising = verify_revision_pair(run, one, selected, false);
    if (std::any_of(selected.begin(), selected.end(), [&](const std::string& key) { return contains(revising, key); }))
      superseded.push_back(candidate);
  }
  // Adds to the branch's set and keeps earlier entries. The guard avoids creating an empty set for
  // a branch where nothing was superseded.
  if (!superseded.empty()) run.verification.superseded_candidates[branch].insert(superseded.begin(), superseded.end());
  return superseded;
}

bool supersession_quote_supported(RunContext& run, std::span<const std::string> selected,
                                  std::span<const std::string> chosen, std::string_view quote) {
  // Compares just what changed: with E1 and E2 selected and E2 and E3 chosen, E1 is replaced and
  // E3 is replacing. If one side has no difference, the whole selection or the whole choice stands
  // in for it.
  std::vector<std::string> replaced = keys_not_in(selected, chosen);
  if (chosen.empty() || replaced.empty()) replaced.assign(selected.begin(), selected.end());
  std::vector<std::string> replacing;
  if (!chosen.empty()) {
    replacing = keys_not_in(chosen, selected);
    if (replacing.empty()) replacing.assign(chosen.begin(), chosen.end());
  }
  std::set<std::int64_t> replaced_recordings;
  for (const EvidenceEntry* entry : run.evidence_by_keys(replaced)) replaced_recordings.insert(entry->passage.recording_id);
  const auto replacing_entries = run.evidence_by_keys(replacing);
  // An empty choice leaves nothing replacing and ends here as unsupported.
  if (replaced_recordings.empty() || replacing_entries.empty()) return false;
  // One shared recording fails the whole test, because a different value within the same recording
  // does not count as a replacement here.
  for (const EvidenceEntry* entry : replacing_entries) {
    if (replaced_recordings.contains(entry->passage.recording_id)) return false;
  }
  return std::any_of(replacing_entries.begin(), replacing_entries.end(), [&](const EvidenceEntry* entry) {
    return token_sequence_within(quote, plain_text_of({entry}));
  });
}

Result<std::optional<ReconciliationOutcome>> reconcile_competing_states(RunContext& run, std::uint64_t branch,
                                                                        std::span<const std::string> candidate_keys,
                                                                        std::span<const std::string> selected_keys) {
  using Found = std::optional<ReconciliationOutcome>;
  const ResearchBranch& record = run.branches.at(branch);
  // With nothing selected there is no state to defend, and a branch answered from the recording
  // itself is left alone.
  if (selected_keys.empty() || record.answer_from_recording) return Found();
  std::vector<std::string> candidates;
  for (const auto& key : candidate_keys) {
    // Keys without an evidence entry are left out before the counts below, so they cannot make one
    // recording look like two competing ones.
    if (!run.evidence_by_keys(std::span(&key, 1)).empty()) candidates.push_back(key);
  }
  if (distinct_recordings_of_keys(run.evidence.entries(), candidates).size() < 2) return Found();
  // The prompt names the selected keys, so each of them must be among the candidate passages it
  // shows.
  if (!all_keys_in(selected_keys, candidates)) return Found();
  const std::vector<std::string> selected(selected_keys.begin(), selected_keys.end());

  // coverage_all is part of the key because it decides below whether a conflict may become a
  // per-recording outcome.
  const ReconciliationKey cache_key{branch, record.coverage_all, candidates, selected};
  // A stored empty outcome is a hit too: it means this case was settled with no change, and the
  // model is not asked again.
  if (auto hit = run.verification.reconciliation_cache.find(cache_key); hit != run.verification.reconciliation_cache.end())
    return hit->second;
  // Used for settled results only. Paths that return a plain Found() after a failed or
  // inconsistent reply store nothing, so a later call with the same keys asks again.
  const auto remember = [&](Found found) -> Found {
    run.verification.reconciliation_cache[cache_key] = found;
    return found;
  };

  const bool per_recording = run.switches.per_recording_values_enabled();
  const std::string question = run.resolved_question.value_or(run.question);
  const std::string what_counts = record.requirement.value_or(record.label);
  const auto stored_template = run.contracts.claim_templates.find(branch);
  // A branch without a stored claim template shows its requirement, or its label, in that place.
  const std::string claim_template =
      stored_template != run.contracts.claim_templates.end() ? stored_template->second : what_counts;
  const std::string note = TRY(recording_metadata_note(run, candidates));
  const std::string user = "Question: " + question + "\nFrozen question-only claim template: " + claim_template +
                           "\nWhat counts: " + what_counts + "\nInitially selected evidence: " +
                           json_key_list(selected) + "\n\nRecording orientation:\n" + note +
                           "Canonical candidate passages:\n" +
                           render_passages(run.evidence_by_keys(candidates), {}, std::nullopt, run.utc_offset_seconds);
  std::string system(rt::kReconcilePrompt);
  if (per_recording) system += "\n\n" + std::string(rt::kReconcilePerRecordingAddition);

  const auto ask = [&](std::string message) -> std::optional<StateReconciliationReply> {
    const auto outcome = run_json_stage(run, "reconcile-state", system, std::move(message), 224, 0.1f);
    if (outcome.kind != StageOutcome::Kind::reply) return std::nullopt;
    auto reply = StateReconciliationReply::from_reply(outcome.text);
    if (!reply) return std::nullopt;
    return std::move(*reply);
  };
  // A historical intent must quote words that occur in the question. Otherwise an old date in the
  // evidence could turn a present-tense question into one about the past.
  const auto unwitnessed_history = [&](const StateReconciliationReply& reply) {
    return reply.intent == StateIntent::historical &&
           !source_validation::quote_matches_source(reply.intent_quote, question);
  };
  auto reply = ask(user);
  if (!reply) return Found();
  if (unwitnessed_history(*reply)) {
    // One retry with the same message plus the note. A second historical intent without its quote
    // gives no outcome and is not cached.
    reply = ask(user + std::string(rt::kHistoricalRetryNote));
    if (!reply || unwitnessed_history(*reply)) return Found();
  }

  if (!reply->intent.value()) return Found();
  const StateIntent intent = *reply->intent.value();
  const auto decision = reply->decision.value();
  const bool current = intent == StateIntent::current;

  if (current && per_recording) {
    // Runs before the model's decision is looked at, so a verified revision of an older candidate
    // keeps the selection even if the reply said REPLACE or CONFLICT.
    auto superseded = find_superseded_candidates(run, branch, selected, candidates);
    if (!superseded.empty()) {
      return remember(ReconciliationOutcome{selected, BranchStatus::supported, std::string(rt::kSupersededReason),
                                            ReconciliationDecision::revised, std::move(superseded)});
    }
    // A REPLACE without supported supersession words and a KEEP are both tested for later
    // candidates that revise the selection, since either reply may have missed an explicit change.
    if ((decision == ReconcileWord::replace &&
         !supersession_quote_supported(run, selected, reply->evidence, reply->supersession_quote)) ||
        decision == ReconcileWord::keep) {
      auto revising = verify_revision_pair(run, selected, candidates, false);
      if (!revising.empty()) {
        // The count is read before revising is moved from. One revising passage takes over and the
        // selection is listed as superseded; two or three leave the branch conflicting with
        // nothing listed, as no single later value has been settled.
        const bool one = revising.size() == 1;
        return remember(ReconciliationOutcome{
            std::move(revising), one ? BranchStatus::supported : BranchStatus::conflicting,
            std::string(rt::kRevisionLinkReason),
            one ? ReconciliationDecision::revised : ReconciliationDecision::conflicting, one ? selected : std::vector<std::string>{}});
      }
    }
  }

  std::vector<std::string> chosen;
  // Maps the model's text back to the candidates' own spelling, so " e2 " becomes E2. One unknown
  // ID rejects the whole reply, and repeats are dropped so that the size comparison below holds.
  for (const auto& text : reply->evidence) {
    const auto wanted = base::trim(text);
    const auto match = std::find_if(candidates.begin(), candidates.end(), [&](const std::string& key) {
      return base::equals_ignoring_ascii_case(key, wanted);
    });
    if (match == candidates.end()) return Found();
    if (!contains(chosen, *match)) chosen.push_back(*match);
  }
  const bool same_set = chosen.size() == selected.size() && all_keys_in(chosen, selected);
  std::string reason = base::shorten_with_ellipsis(base::trim(reply->reason), 240);
  if (reason.empty()) reason = rt::kDefaultReason;

  // Set when a replacement for a current question would drop the key recorded for this branch.
  bool protected_dropped = false;
  if (current && decision == ReconcileWord::replace) {
    const auto recorded = run.verification.recorded_keys.find(branch);
    protected_dropped = recorded != run.verification.recorded_keys.end() &&
                        key_dropped_from_selection(recorded->second, selected, chosen);
  }
  bool supported = true;
  // Each newly added key must pass the revision check, here with equal times allowed. A choice
  // that adds nothing, such as E1 out of E1 and E2, is unsupported. As the check takes one passage
  // per recording and three at most, two new keys of the same recording cannot both pass.
  if (decision == ReconcileWord::replace && !same_set) {
    const auto replacing = keys_not_in(chosen, selected);
    if (replacing.empty()) {
      supported = false;
    } else {
      const auto verified = verify_revision_pair(run, selected, replacing, true);
      if (!all_keys_in(replacing, verified))
        supported = false;
      else if (per_recording)
        supported = supersession_quote_supported(run, selected, chosen, reply->supersession_quote);
    }
  }

  // KEEP with a different set contradicts itself, so it changes nothing and is not cached.
  if (decision == ReconcileWord::keep) return same_set ? remember(Found()) : Found();
  if (decision == ReconcileWord::replace) {
    // Without per-recording values a dropped recorded key blocks the replacement outright; with
    // them, a supported revision may still drop it.
    const bool blocked = protected_dropped && (!per_recording || !supported);
    if ((current || intent == StateIntent::historical || intent == StateIntent::existential) && supported &&
        !same_set &&
        !chosen.empty() && !blocked) {
      // Only a current question marks the dropped keys as superseded. For historical or
      // existential intent the chosen evidence answers the question without making the other
      // passages outdated.
      auto replaced = keys_not_in(selected, chosen);
      return remember(ReconciliationOutcome{chosen, BranchStatus::supported, reason,
                                            current ? ReconciliationDecision::revised : ReconciliationDecision::supported,
                                            current ? std::move(replaced) : std::vector<std::string>{}});
    }
    // A blocked or unsupported replacement is a settled refusal and is cached. What remains is an
    // unchanged set, or a change or atemporal intent for which REPLACE is not accepted.
    if (blocked || !supported) return remember(Found());
    return Found();
  }
  if (decision == ReconcileWord::conflict && chosen.size() >= 2 &&
      distinct_recordings_of_keys(run.evidence.entries(), chosen).size() >= 2) {
    // A question about change needs its versions reported against each other, and a coverage_all
    // branch expects several answers, so both skip this path and end as conflicting.
    if (per_recording && intent != StateIntent::change && !record.coverage_all) {
      // Each recording keeps its own value: neither one supported answer nor a disagreement, so the
      // writer states every value with its recording.
      run.verification.per_recording_branches.insert(branch);
      return remember(ReconciliationOutcome{chosen, BranchStatus::supported, std::string(rt::kPerRecordingReason),
                                            ReconciliationDecision::per_recording, {}});
    }
    return remember(
        ReconciliationOutcome{chosen, BranchStatus::conflicting, reason, ReconciliationDecision::conflicting, {}});
  }
  // Reached by a conflict that names fewer than two keys or recordings, and by a reply without a
  // known decision.
  return Found();
}

}  // namespace corvalune::discover
