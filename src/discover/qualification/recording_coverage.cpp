/*
 * Judges the evidence of a branch recording by recording. qualify_recording_coverage groups the
 * keys, shows the model numbered candidates, and writes KEEP and DROP decisions to the branch once
 * check_coverage_reply accepts the complete reply. An unusable reply is asked for once more, after
 * which the branch either keeps its earlier result or becomes partial. review_values_per_recording
 * instead runs the span review on up to three groups in turn, using the branch record itself as
 * working space, and then settles on one value or marks the values as standing per recording.
 */
#include "discover/qualification/recording_coverage.h"
#include "discover/answer/answer_lines.h"

#include <algorithm>
#include <exception>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "discover/run/branch_record.h"
#include "discover/run/dropped_passages.h"
#include "discover/words/planning_words.h"
#include "discover/run/qualification_common.h"
#include "discover/run/render_passages.h"
#include "discover/words/reply_fields.h"
#include "discover/verification/span_review.h"
#include "discover/run/stage_helpers.h"
#include "discover/words/verification_words.h"

namespace corvalune::discover {
namespace {


constexpr std::string_view kCoverageLabel = "qualify-recordings";
constexpr std::string_view kCoverageRetryLabel = "qualify-recordings-retry";
// Reason for a partial branch when grouping gave no recording; the model is not called in that
// case.
constexpr std::string_view kUngroupedReason = "Evidence was found but could not be grouped by recording.";
constexpr std::string_view kCoverageUnjudgedReason =
    "Evidence was found but complete recording coverage could not be judged.";
constexpr std::string_view kCoverageRosterFormat = "serialize recording coverage roster: {}";
// Shown after "What counts:" when the branch has no requirement of its own.
constexpr std::string_view kNoRequirement = "the recording answers the branch";
// Names the faults that check_coverage_reply rejects, and opens with a blank line because it is
// appended directly to the first message.
constexpr std::string_view kCoverageRetryNote =
    "\n\nYour previous recording audit was malformed, changed a recording ID, omitted a candidate, or cited "
    "evidence outside that candidate. Return one complete JSON object and copy every shown recording ID "
    "exactly.";

// check_coverage_reply enforces one decision per listed ID, evidence from the same candidate, and
// an empty list for DROP. The order of the decisions is requested but not checked, since they are
// looked up by ID.
constexpr std::string_view kCoverageInstruction =
    "You decide which candidate recordings answer one branch of a question.\n"
    "Judge each candidate independently; candidates are not alternatives, and several may all belong in the "
    "answer.\n"
    "The answer comes from recording facts such as its speakers, attendees, date or name; transcript passages "
    "establish that the recording concerns the requested subject and need not announce metadata nobody says "
    "aloud.\n"
    "Named subjects are identities, not fuzzy themes: a shared word or substring does not make two project "
    "names the same (Atlas and Atlasphone are two projects). An exact recording title may establish the "
    "subject when the body assumes that context; a merely similar title needs the passages to connect the two "
    "explicitly. A passing mention does not make a recording centrally about a subject when the requirement "
    "says the recording must concern it. (For a question about Atlasphone, a recording titled \"Atlasphone "
    "beta review\" may be KEEP, while a recording titled \"Atlas integration\" is DROP unless its passage "
    "names Atlasphone.)\n"
    "First copy the required recording-ID roster from the user message exactly: one decision per listed ID, "
    "in the same order, no additional IDs. Then judge every candidate: KEEP when that recording answers the "
    "branch, with at least one evidence ID from that candidate (its best passage); DROP when it is a "
    "different subject or otherwise does not answer the branch, with an empty evidence list.\n"
    "Do not stop after the first KEEP, do not omit a candidate, never use an evidence ID from a different "
    "candidate and never invent an ID.\n"
    "Reply with only this JSON and nothing else:\n"
    "{\"recordings\":[{\"id\":\"recording-1\",\"decision\":\"KEEP\",\"evidence\":[\"E1\"]}],"
    "\"reason\":\"one short sentence\"}";

// Holds the reply's text as written; the ID, the decision word and the evidence references are
// interpreted in check_coverage_reply.
struct CoverageDecision {
  std::string id, decision;
  std::vector<std::string> evidence;
};
struct CoverageReply {
  std::vector<CoverageDecision> recordings;
  std::string reason;
};

// Reads the shape of the reply, not its meaning. A missing "recordings" member gives an empty
// list, which the count check later rejects, while a member of another type is an error here.
Result<CoverageReply> read_coverage_reply(std::string_view reply) {
  using reply_fields::Json;
  return reply_fields::read_tolerantly<CoverageReply>(reply, [](const Json& value) -> Result<CoverageReply> {
    CoverageReply out;
    TRY(reply_fields::read_text_fields(value, "RecordingCoverageReply", {{"reason", &out.reason}}));
    if (const Json* list = base::json::find_member(value, "recordings")) {
      if (!list->is_array()) return reply_fields::type_error("RecordingCoverageReply", "recordings", "a list");
      static constexpr std::string_view kFields[] = {"id", "decision", "evidence"};
      for (const auto& item : *list) {
        const Json record = TRY(reply_fields::record_object(item, kFields));
        CoverageDecision decision;
        TRY(reply_fields::read_text_fields(record, "RecordingCoverageDecision",
                                           {{"id", &decision.id}, {"decision", &decision.decision}}));
        TRY(reply_fields::read_text_list(record, "RecordingCoverageDecision", "evidence", decision.evidence));
        out.recordings.push_back(std::move(decision));
      }
    }
    return out;
  });
}

// kept holds the cited keys without repeats; dropped holds the full key list of each rejected
// recording, because DROP cites none.
struct CoverageVerdict {
  std::vector<std::string> kept;
  std::set<std::string> dropped;
  std::string reason;
};

// The checks of one readable reply; none when any fails.
std::optional<CoverageVerdict> check_coverage_reply(const CoverageReply& reply,
                                                    std::span<const RecordingGroup> groups) {
  // Equal counts plus exactly one match per expected ID leave no room for an omitted, repeated or
  // extra one. With three groups, the IDs recording-1, recording-2, recording-2 have the right
  // count but fail on the second match.
  if (reply.recordings.size() != groups.size()) return std::nullopt;
  CoverageVerdict verdict;
  verdict.reason = reply.reason;
  for (std::size_t n = 0; n < groups.size(); ++n) {
    const std::string id = fmt::format("recording-{}", n + 1);
    const CoverageDecision* found = nullptr;
    for (const auto& decision : reply.recordings) {
      // Case and surrounding blanks are forgiven, so " Recording-2 " still matches recording-2.
      if (base::ascii_lower(base::trim(decision.id)) != id) continue;
      if (found) return std::nullopt;
      found = &decision;
    }
    if (!found) return std::nullopt;
    std::vector<std::string> references;
    // One list entry may hold several references, so they are extracted from its text instead of
    // taking the entry as a key.
    for (const auto& entry : found->evidence) {
      for (auto& key : evidence_refs_in_text(entry)) references.push_back(std::move(key));
    }
    for (const auto& key : references) {
      // A key from another candidate rejects the whole reply, since the model may have mixed up
      // the recordings it was judging.
      if (!qualification::listed(groups[n].keys, key)) return std::nullopt;
    }
    const auto word = parse_word<kCoverageReviewWords, WordFold::upper>(found->decision);
    // KEEP without evidence, DROP with evidence and an unknown word each make the verdict
    // unusable; no part of such a reply is applied.
    if (word == CoverageReview::keep && !references.empty()) {
      for (const auto& key : references) {
        if (!qualification::listed(verdict.kept, key)) verdict.kept.push_back(key);
      }
    } else if (word == CoverageReview::drop && references.empty()) {
      verdict.dropped.insert(groups[n].keys.begin(), groups[n].keys.end());
    } else {
      return std::nullopt;
    }
  }
  return verdict;
}

std::set<std::int64_t> recordings_of(const RunContext& run, std::span<const std::string> keys) {
  std::set<std::int64_t> out;
  for (const EvidenceEntry* entry : run.evidence_by_keys(keys)) out.insert(entry->passage.recording_id);
  return out;
}

}  // namespace
Result<void> qualify_recording_coverage(RunContext& run, std::uint64_t b, std::span<const std::string> keys) {
  ResearchBranch& branch = run.branches.at(b);
  // The state on entry is copied before the branch is rewritten, so it can be put back if the
  // audit gives no verdict.
  const BranchStatus entry_status = branch.status;
  const auto entry_reason = branch.status_reason;
  const auto entry_keys = branch.evidence_keys;
  const auto earlier_recordings = recordings_of(run, entry_keys);

  const auto groups = group_keys_by_recording(run, keys);
  // Without groups there is nothing to ask, so the keys stay on the branch as partial evidence and
  // the round still counts.
  if (groups.empty()) {
    qualification::add_round(branch);
    branch.status = BranchStatus::partial;
    branch.status_reason = std::string(kUngroupedReason);
    branch.evidence_keys.assign(keys.begin(), keys.end());
    return save_branch(run, b);
  }

  std::string block;
  std::vector<std::string> roster_ids;
  // The IDs are positions, not stored recording IDs: the first group is recording-1.
  // check_coverage_reply derives them from the same order, so groups must not be reordered between
  // here and that check.
  for (std::size_t n = 0; n < groups.size(); ++n) {
    roster_ids.push_back(fmt::format("recording-{}", n + 1));
    block += fmt::format("Candidate recording-{}\n", n + 1);
    block += TRY(recording_metadata_note(run, groups[n].keys));
    block += "Passages:\n";
    block += render_passages(run.evidence_by_keys(groups[n].keys), {}, std::nullopt, run.utc_offset_seconds);
    block += "\n";
  }
  std::string roster;
  // The JSON library reports a failed dump by throwing; the error is turned into a Result here, as
  // for the other failures.
  try {
    roster = nlohmann::json(roster_ids).dump();
  } catch (const std::exception& error) {
    return fail(uncoded, fmt::format(kCoverageRosterFormat, error.what()));
  }
  const std::string user = fmt::format(
      "Question: {}\nBranch: {}\nWhat counts: {}\nCoverage: {}\nRequired recording ID roster (copy exactly): {}\n\n{}",
      qualification::shown_question(run), branch.label, branch.requirement.value_or(std::string(kNoRequirement)),
      branch.coverage_all ? "every independently matching recording or answer" : "one answering fact", roster,
      block);

  std::optional<CoverageVerdict> verdict;
  // The second attempt follows a stage without a reply, an unreadable reply or a failed check
  // alike. A verdict ends the loop.
  for (int attempt = 0; attempt < 2 && !verdict; ++attempt) {
    const auto outcome = run_json_stage(run, attempt == 0 ? kCoverageLabel : kCoverageRetryLabel,
                                        kCoverageInstruction, attempt == 0 ? user : user + std::string(kCoverageRetryNote),
                                        384, 0.1f);
    if (outcome.kind != StageOutcome::Kind::reply) continue;
    const auto reply = read_coverage_reply(outcome.text);
    if (reply) verdict = check_coverage_reply(*reply, groups);
  }

  ResearchBranch& judged = run.branches.at(b);
  // Counts one round for the audit, even when it took two attempts.
  qualification::add_round(judged);
  if (!verdict) {
    // The earlier result may stand in only if it already covered each recording now under review.
    // If it rested on recordings 7 and 9 and the groups are 7, 9 and 12, nothing is known about 12
    // and the branch becomes partial.
    const bool earlier_covers_all =
        !earlier_recordings.empty() && std::all_of(groups.begin(), groups.end(), [&](const RecordingGroup& g) {
          return earlier_recordings.contains(g.recording_id);
        });
    if ((entry_status == BranchStatus::supported || entry_status == BranchStatus::conflicting) &&
        earlier_covers_all) {
      judged.status = entry_status;
      judged.status_reason = entry_reason;
      judged.evidence_keys = entry_keys;
    } else {
      judged.status = BranchStatus::partial;
      judged.status_reason = std::string(kCoverageUnjudgedReason);
      judged.evidence_keys.assign(keys.begin(), keys.end());
    }
    return save_branch(run, b);
  }
  // A valid verdict that keeps nothing means each candidate was rejected, which is missing
  // evidence and not a failed audit.
  judged.status = verdict->kept.empty() ? BranchStatus::missing : BranchStatus::supported;
  judged.status_reason = qualification::status_reason_from(verdict->reason);
  // Kept keys in candidate order, within a candidate in the order the reply cited them.
  std::vector<std::string> kept;
  for (const auto& group : groups) {
    for (const auto& key : verdict->kept) {
      if (qualification::listed(group.keys, key)) kept.push_back(key);
    }
  }
  judged.evidence_keys = kept;
  // Gives each unused key a reason: off subject if its recording was dropped, otherwise not cited.
  // If a recording with E1 and E4 is kept on E4 alone, E1 is recorded as not cited.
  for (const auto& key : keys) {
    if (qualification::listed(kept, key)) continue;
    record_dropped_passage(run, b, key,
                           verdict->dropped.contains(key) ? kDropRecordingOffSubject : kDropNotCitedByRecordings);
  }
  return save_branch(run, b);
}

Result<void> review_values_per_recording(RunContext& run, std::uint64_t b, std::span<const RecordingGroup> groups) {
  std::vector<PerRecordingValue> verified;
  // Groups after the third are not reviewed, so the order of the groups decides which recordings
  // get a say.
  const std::size_t count = std::min<std::size_t>(groups.size(), 3);
  for (std::size_t i = 0; i < count; ++i) {
    // Each pass sets the branch up as if this group were its whole evidence. The old quote and
    // unmet requirements are erased first, so a quote found after the review belongs to this group
    // and not to the one before.
    ResearchBranch& branch = run.branches.at(b);
    branch.status = BranchStatus::supported;
    branch.evidence_keys = groups[i].keys;
    run.contracts.verified_quotes.erase(b);
    run.verification.unmet_requirements.erase(b);
    TRY(review_answer_span(run, b, groups[i].keys));
    const ResearchBranch& reviewed = run.branches.at(b);
    auto quote = run.contracts.verified_quotes.find(b);
    // Both the status and a quote are required; the keys are read back from the branch because the
    // review may have changed them.
    if (reviewed.status == BranchStatus::supported && quote != run.contracts.verified_quotes.end())
      verified.push_back({reviewed.evidence_keys, quote->second});
  }
  // A single verified value is an ordinary answer, so the per-recording mark is removed. The
  // quote, status and keys are written again because later passes overwrote them: if only the
  // first of three groups verified, the branch now holds what the third left behind.
  if (verified.size() == 1) {
    run.verification.per_recording_values.erase(b);
    run.contracts.verified_quotes[b] = verified.front().value;
    run.verification.unmet_requirements.erase(b);
    ResearchBranch& branch = run.branches.at(b);
    branch.status = BranchStatus::supported;
    branch.status_reason.reset();
    branch.evidence_keys = verified.front().keys;
    clear_dropped_passages(run, b, branch.evidence_keys);
    return {};
  }
  // Reached with no verified value or with two or three; the list is handed over as it is, even
  // when empty.
  mark_values_per_recording(run, b, std::move(verified));
  return {};
}

}  // namespace corvalune::discover
