/*
 * Decides whether the passages retrieved for one branch answer it, and saves the branch's status,
 * reason and evidence keys in the run. qualify_branch lets the simpler cases leave early, then
 * asks the model, reconciles statements that compete, records why uncited candidates were dropped
 * and ends with a review of the answer span. The order matters: reconciliation settles which keys
 * the later review may see and whether a conflict is confirmed. The branch index b ties together
 * the entries in run.branches, run.contracts and run.verification that the steps share.
 */
#include "discover/qualification/branch_qualification.h"

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "discover/run/answer_text.h"
#include "discover/run/branch_record.h"
#include "discover/words/claim_vocabulary.h"
#include "discover/run/dropped_passages.h"
#include "discover/exhaustive/exhaustive_branch.h"
#include "discover/qualification/per_recording.h"
#include "discover/words/planning_words.h"
#include "discover/run/qualification_common.h"
#include "discover/qualification/reconciliation.h"
#include "discover/answer/answer_language.h"
#include "discover/answer/answer_lines.h"
#include "discover/qualification/recording_coverage.h"
#include "discover/qualification/recording_subject.h"
#include "discover/run/render_passages.h"
#include "discover/words/reply_fields.h"
#include "discover/verification/span_review.h"
#include "discover/run/stage_helpers.h"
#include "discover/run/text_matching.h"

namespace corvalune::discover {
namespace {


constexpr std::string_view kQualifyLabel = "qualify";
constexpr std::string_view kQualifyRetryLabel = "qualify-retry";
constexpr std::string_view kNoPassageReason = "No transcript passage matched this branch.";
constexpr std::string_view kUnboundSubjectFormat = "Retrieved recordings could not be bound to the frozen subject {}.";
constexpr std::string_view kQualifyUnjudgedReason = "Evidence was found but could not be judged.";
constexpr std::string_view kConflictUnconfirmedReason =
    "The candidate passages may disagree, but the independent state review did not confirm a conflict.";
constexpr std::string_view kConflictUnverifiedReason =
    "The candidate passages may disagree, but final conflict verification was unavailable.";
constexpr std::string_view kQualifyRetryNote =
    "\n\nYour earlier reply was malformed or internally inconsistent. Judge the same passages again and return "
    "exactly the requested JSON.";
constexpr std::string_view kHintFormat =
    "Scalar routing hint (not an evidence judgement): a preliminary direct-property selector nominated {} = {}. "
    "Review it normally against every other candidate.\n";

// accept_reply enforces what rules 2, 11 and 12 ask for: a known status, keys from the given
// candidates, and an empty list exactly when the status is missing. A change to those rules has to
// be matched there.
constexpr std::string_view kQualifyInstruction =
    "You judge whether retrieved meeting transcript passages answer one branch of a question.\n"
    "1. Use only the passages given; you have no other knowledge of these meetings.\n"
    "2. Choose exactly one status: supported (the passages clearly establish this branch), partial (part of "
    "what counts is present and the rest is absent), missing (the passages do not address it), conflicting "
    "(passages disagree with each other about it).\n"
    "3. The input states whether coverage is one answering fact or every independently matching answer. For "
    "one, keep the strongest passage that settles the fact; for every, judge the shown candidates "
    "independently and cite every passage that supplies a distinct allocation, objection, finding, promise, "
    "decision or other answer, not stopping after the first plausible example; partial when an aggregate is "
    "visibly only partly established.\n"
    "4. \"What counts\" is the test where one is given; a passage about the same subject that does not "
    "satisfy it has not answered the branch: missing, not partial. Being about the right meeting, people or "
    "topic is not the same as saying what was asked.\n"
    "5. For an ordinary \"when\" question, a bounded relative calendar answer (next week, tomorrow, the "
    "following Monday) is an answering fact; when the user explicitly asks for the exact or specific date, "
    "such an answer is partial.\n"
    "6. When the user asks whether a time is fixed, confirmed or final, explicitly tentative scheduling "
    "language answers \"no, it is not fixed\" while keeping the stated target; silence alone never implies "
    "non-confirmation.\n"
    "7. Cause, effect and role are directional: keep only evidence in the asked direction; a consequence is "
    "never its cause and a later event never the reason for an earlier one.\n"
    "8. A passage marked \"similar wording\" contains none of the searched words; judge it on what it says, "
    "never count it merely because it was retrieved.\n"
    "9. Where the branch asks who took part, when something happened or which meeting covered it, the "
    "recordings described above the passages answer it; passages from the right meeting settle such a "
    "branch.\n"
    "10. Recording facts may select the meeting (for example its attendee list) while the passage supplies "
    "the substance; the attendee's name need not be spoken in the passage.\n"
    "11. List only the evidence IDs actually relied on, exactly as given (E1, E2 ...), strongest first; "
    "never invent an ID; relying on none means missing and an empty list.\n"
    "12. Reply with only {\"status\":\"supported\",\"evidence\":[\"E1\"],\"reason\":\"one short sentence\"}";

struct QualifyReply {
  std::string status;
  std::vector<std::string> evidence;
  std::string reason;
};

Result<QualifyReply> read_qualify_reply(std::string_view reply) {
  using reply_fields::Json;
  return reply_fields::read_tolerantly<QualifyReply>(reply, [](const Json& value) -> Result<QualifyReply> {
    QualifyReply out;
    TRY(reply_fields::read_text_fields(value, "QualifyReply", {{"status", &out.status}, {"reason", &out.reason}}));
    TRY(reply_fields::read_text_list(value, "QualifyReply", "evidence", out.evidence));
    return out;
  });
}

// As accept_reply returns it, cited holds candidate keys without duplicates, in the order the
// reply gave them, and is empty exactly when status is missing.
struct Judgement {
  BranchStatus status = BranchStatus::partial;
  std::vector<std::string> cited;
  std::string reason;
};

// One reply read, its status accepted and its cited keys consistent with it; none otherwise.
std::optional<Judgement> accept_reply(std::string_view text, std::span<const std::string> candidates) {
  const auto reply = read_qualify_reply(text);
  if (!reply) return std::nullopt;
  const auto status = parse_branch_status(reply->status);
  if (!status || *status == BranchStatus::pending) return std::nullopt;
  Judgement judgement{*status, {}, reply->reason};
  for (const auto& entry : reply->evidence) {
    // One entry may name several keys. Those outside the candidates and repeats are dropped: with
    // candidates E1 and E2, the entries "E2" and "E2, E9" leave only E2 cited.
    for (const auto& key : evidence_refs_in_text(entry)) {
      if (qualification::listed(candidates, key) && !qualification::listed(judgement.cited, key)) judgement.cited.push_back(key);
    }
  }
  // Missing and an empty list must go together. A supported reply whose only key was E9, not a
  // candidate, is left with no citation and refused, as is a missing reply that cites E1.
  if ((*status == BranchStatus::missing) != judgement.cited.empty()) return std::nullopt;
  return judgement;
}

// Returns an empty string unless the nominated key is among the candidates, its passage exists and
// the passage text contains the nominated value, so the prompt carries no hint that its own
// passages do not bear out.
std::string scalar_routing_hint(const RunContext& run, std::uint64_t b, std::span<const std::string> candidates) {
  const auto nomination = run.verification.nominated_candidates.find(b);
  if (nomination == run.verification.nominated_candidates.end()) return {};
  const auto& [key, value] = nomination->second;
  if (!qualification::listed(candidates, key)) return {};
  const EvidencePassage* passage = passage_of(run, key);
  if (!passage) return {};
  const EvidencePassage* one[] = {passage};
  if (!normalized_contains(value, passage_plain_text(one))) return {};
  return fmt::format(kHintFormat, key, collapse_whitespace(value, std::numeric_limits<std::size_t>::max()));
}

// The kind is stored as text; no entry, or a word that does not parse, counts as not scalar.
bool answers_scalar_kind(const RunContext& run, std::uint64_t b) {
  const auto stored = run.contracts.answer_kinds.find(b);
  if (stored == run.contracts.answer_kinds.end()) return false;
  const auto kind = parse_answer_kind(stored->second);
  return kind && is_scalar(*kind);
}

bool branch_has_anchor(const RunContext& run, std::uint64_t b) {
  const auto anchor = run.contracts.subject_anchors.find(b);
  return anchor != run.contracts.subject_anchors.end() && !base::is_blank(anchor->second);
}

// Ends a branch without an answer before any judgement.
Result<void> end_missing(RunContext& run, std::uint64_t b, std::string reason) {
  ResearchBranch& branch = run.branches.at(b);
  qualification::add_round(branch);
  branch.status = BranchStatus::missing;
  branch.status_reason = std::move(reason);
  branch.evidence_keys.clear();
  return save_branch(run, b);
}

// True as well for a branch with no queries at all, since all_of holds on an empty list. The hook
// is optional; without it a query counts as empty when trimming leaves nothing.
bool without_search_terms(RunContext& run, const ResearchBranch& branch, const QualificationHooks& hooks) {
  return std::all_of(branch.queries.begin(), branch.queries.end(), [&](const std::string& query) {
    const std::string prepared =
        hooks.prepare_search_query ? hooks.prepare_search_query(run, query) : std::string(base::trim(query));
    return prepared.empty();
  });
}

// The answer-span review, recording by recording where the branch asks for one scalar or one subject.
Result<void> review_answer(RunContext& run, std::uint64_t b, const std::vector<std::string>& candidates) {
  const ResearchBranch& branch = run.branches.at(b);
  const bool single_passage_fact = !branch.answer_from_recording && !branch.coverage_all;
  // Going recording by recording is kept for a branch with one scalar value or one subject; the
  // others have their candidates reviewed together.
  if (!single_passage_fact || !(answers_scalar_kind(run, b) || branch_has_anchor(run, b)))
    return review_answer_span(run, b, candidates);
  auto groups = group_keys_by_recording(run, candidates);
  if (groups.size() < 2) return review_answer_span(run, b, candidates);
  const auto evidence_groups = group_keys_by_recording(run, branch.evidence_keys);
  if (evidence_groups.size() >= 2) return review_answer_span(run, b, candidates);
  if (evidence_groups.size() == 1) {
    auto first = std::find_if(groups.begin(), groups.end(), [&](const RecordingGroup& g) {
      return g.recording_id == evidence_groups.front().recording_id;
    });
    // Moves the recording that holds the cited evidence to the front and keeps the others in
    // order: A, B, C with evidence in C becomes C, A, B.
    if (first != groups.end()) std::rotate(groups.begin(), first, first + 1);
  }
  for (const auto& group : groups) {
    TRY(review_answer_span(run, b, group.keys));
    // Reads the status afresh after each review and stops at the first supported one, so later
    // recordings cannot overwrite an answer already found.
    if (run.branches.at(b).status == BranchStatus::supported) break;
  }
  return {};
}

}  // namespace

Result<void> qualify_branch(RunContext& run, std::uint64_t b, std::span<const std::string> keys,
                            const QualificationHooks& hooks) {
  // Results of an earlier round for this branch go first, before any early return, so that a new
  // verdict does not stand beside old quotes, conflicts or rows.
  run.contracts.verified_quotes.erase(b);
  run.contracts.verified_conflicts.erase(b);
  run.exhaustive.member_rows.erase(b);
  run.exhaustive.derived_values.erase(b);

  if (keys.empty()) {
    auto notice = run.scope_notices.find(b);
    return end_missing(run, b,
                       notice != run.scope_notices.end() ? notice->second : std::string(kNoPassageReason));
  }
  const bool from_recording = run.branches.at(b).answer_from_recording;
  const bool coverage_all = run.branches.at(b).coverage_all;
  // The two flags choose the path: both set goes to recording coverage here, coverage_all alone to
  // the exhaustive branch below, and what remains wants one answering fact.
  if (from_recording && coverage_all) return qualify_recording_coverage(run, b, keys);

  std::vector<std::string> candidates(keys.begin(), keys.end());
  if (!from_recording) {
    // Narrows the candidates before the exhaustive path, so that both it and the prompt work on
    // the narrowed list. An empty result ends the branch as missing, with the anchor in the reason
    // when there is one.
    candidates = TRY(select_subject_recordings(run, b, candidates));
    if (candidates.empty()) {
      auto anchor = run.contracts.subject_anchors.find(b);
      return end_missing(run, b,
                         fmt::format(kUnboundSubjectFormat,
                                     anchor == run.contracts.subject_anchors.end() ? "" : anchor->second));
    }
    if (coverage_all) return qualify_exhaustive_branch(run, b, candidates);
  }

  // A question about chosen recordings whose branch holds no search term: every candidate supports it.
  if (run.scope.names_chosen_recordings() && without_search_terms(run, run.branches.at(b), hooks)) {
    ResearchBranch& branch = run.branches.at(b);
    branch.status = BranchStatus::supported;
    branch.status_reason.reset();
    branch.evidence_keys = candidates;
    return save_branch(run, b);
  }

  const ResearchBranch& shown = run.branches.at(b);
  const std::string note = TRY(recording_metadata_note(run, candidates));
  const std::string user = fmt::format(
      "Question: {}\nBranch: {}\n{}{}\nCoverage: {}\n{}\nPassages:\n{}", qualification::shown_question(run),
      shown.label, shown.requirement ? "What counts: " + *shown.requirement + "\n" : std::string(),
      scalar_routing_hint(run, b, candidates),
      shown.coverage_all ? "every independently matching recording or answer" : "one answering fact", note,
      render_passages(run.evidence_by_keys(candidates), {}, std::nullopt, run.utc_offset_seconds));

  std::optional<Judgement> judgement;
  // A call without a reply and a reply that accept_reply refuses both leave judgement empty, so
  // either uses up one of the two attempts.
  for (int attempt = 0; attempt < 2 && !judgement; ++attempt) {
    const auto outcome = run_json_stage(run, attempt == 0 ? kQualifyLabel : kQualifyRetryLabel, kQualifyInstruction,
                                        attempt == 0 ? user : user + std::string(kQualifyRetryNote), 224, 0.1f);
    if (outcome.kind == StageOutcome::Kind::reply) judgement = accept_reply(outcome.text, candidates);
  }

  // Keys a source-checked later statement replaced (the reconciliation below may add some).
  const auto replaced_earlier = [&](const std::string& key) {
    // Looks the set up on each call instead of holding a copy, so keys added by the reconciliation
    // are seen in the checks after it.
    auto found = run.verification.superseded_candidates.find(b);
    return found != run.verification.superseded_candidates.end() && found->second.contains(key);
  };
  std::vector<std::string> span_candidates;
  if (!judgement) {
    // Without a verdict nothing is thrown away: the candidates stay as evidence under a partial
    // status, and no dropped passage is recorded.
    ResearchBranch& branch = run.branches.at(b);
    qualification::add_round(branch);
    branch.status = BranchStatus::partial;
    branch.status_reason = std::string(kQualifyUnjudgedReason);
    branch.evidence_keys = candidates;
    span_candidates = candidates;
  } else {
    BranchStatus status = judgement->status;
    std::vector<std::string> cited = judgement->cited;
    std::string reason = judgement->reason;
    std::vector<std::string> replaced_now;
    std::optional<std::vector<std::string>> verdict_keys;
    if (status != BranchStatus::missing) {
      const auto outcome = TRY(reconcile_competing_states(run, b, candidates, cited));
      if (!outcome) {
        // Without a reconciliation outcome, citations from two or more recordings may count as
        // values of their own when the switch is on; otherwise a claimed conflict falls back to
        // partial.
        if (run.switches.per_recording_values_enabled() && !coverage_all &&
            group_keys_by_recording(run, cited).size() >= 2) {
          // Recordings that each state their own value do not conflict.
          run.verification.per_recording_branches.insert(b);
          // Turns a claimed conflict into support, but partial stays, since part of the answer is
          // still absent.
          if (status != BranchStatus::partial) status = BranchStatus::supported;
        } else if (status == BranchStatus::conflicting) {
          status = BranchStatus::partial;
          reason = std::string(kConflictUnconfirmedReason);
        }
      } else {
        if (outcome->status == BranchStatus::conflicting) {
          status = BranchStatus::conflicting;
          // This entry is what lets the conflict stand further down; without it the status falls
          // to partial.
          run.contracts.verified_conflicts.insert(b);
        } else {
          // A conflict the model reported but the reconciliation settled ends as supported;
          // partial is not raised.
          status = status == BranchStatus::partial ? BranchStatus::partial : BranchStatus::supported;
        }
        // Has to run before cited is overwritten: with E1 and E3 cited and only E3 in the outcome,
        // E1 is noted as replaced.
        for (const auto& key : cited) {
          if (!qualification::listed(outcome->keys, key)) replaced_now.push_back(key);
        }
        cited = outcome->keys;
        reason = outcome->reason;
        verdict_keys = outcome->keys;
      }
    }
    ResearchBranch& branch = run.branches.at(b);
    qualification::add_round(branch);
    branch.status = status;
    branch.evidence_keys = status == BranchStatus::missing ? std::vector<std::string>{} : cited;
    branch.status_reason = qualification::status_reason_from(reason);
    for (const auto& key : candidates) {
      if (qualification::listed(branch.evidence_keys, key)) continue;
      // The first reason that fits wins: replaced by a later statement, then the whole branch
      // missing, then not cited. A replaced key keeps that code even in a missing branch.
      const int code = qualification::listed(replaced_now, key) || replaced_earlier(key) ? kDropReplacedByLaterState
                       : status == BranchStatus::missing                 ? kDropBranchMissing
                                                                          : kDropNotCited;
      record_dropped_passage(run, b, key, code);
    }
    // After a reconciliation verdict the review gets only the keys it chose, so a replaced passage
    // cannot come back as the answer.
    span_candidates = verdict_keys ? *verdict_keys : candidates;
  }
  std::erase_if(span_candidates, replaced_earlier);

  ResearchBranch& branch = run.branches.at(b);
  const bool single_passage_fact = !branch.answer_from_recording && !branch.coverage_all;
  // A conflict is saved here without an answer review. To keep its status it needs an entry in
  // verified_conflicts, which was cleared for this branch at the start.
  if (single_passage_fact && branch.status == BranchStatus::conflicting) {
    if (!run.contracts.verified_conflicts.contains(b)) {
      branch.status = BranchStatus::partial;
      branch.status_reason = std::string(kConflictUnverifiedReason);
    }
    return save_branch(run, b);
  }
  if (run.switches.per_recording_values_enabled() && run.verification.per_recording_branches.contains(b) &&
      single_passage_fact && branch.status == BranchStatus::supported) {
    const auto groups = group_keys_by_recording(run, branch.evidence_keys);
    // Counted on the final evidence keys; with fewer than two recordings the branch goes through
    // the ordinary review below.
    if (groups.size() >= 2) {
      TRY(review_values_per_recording(run, b, groups));
      return save_branch(run, b);
    }
  }
  // The review may still change the status, so the branch is saved after it; a failure returns
  // through TRY before the save.
  TRY(review_answer(run, b, span_candidates));
  return save_branch(run, b);
}

}  // namespace corvalune::discover
