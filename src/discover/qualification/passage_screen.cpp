/*
 * Removes candidates that are about something else before a branch is judged. Recording-level
 * branches first lose whole recordings whose named subject differs from the question's; then
 * passages found by wording similarity get a YES or NO from the model, alone or as one packet.
 * Dropped keys are recorded for the branch, forgotten in the run and deleted from the store, and
 * the remaining candidates keep their order. The model's part fails open: a missing, unreadable or
 * incomplete reply drops nothing, while errors from the store or the metadata note are returned to
 * the caller.
 */
#include "discover/qualification/passage_screen.h"

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "base/json.h"
#include "base/text.h"
#include "discover/run/dropped_passages.h"
#include "discover/qualification/per_recording.h"
#include "discover/words/planning_words.h"
#include "discover/run/render_passages.h"
#include "discover/words/reply_fields.h"
#include "discover/run/run_context.h"
#include "discover/run/stage_helpers.h"
#include "discover/words/words.h"
#include "store/store_handle.h"
#include "summary/final_text.h"
#include "summary/store.h"
#include "discover/words/verification_words.h"

namespace corvalune::discover {
namespace {

constexpr std::string_view kBatchLabel = "screen-batch";
constexpr std::string_view kSingleLabel = "screen";
constexpr std::string_view kRecordingLabel = "screen-recording";

// The reply shape asked for here is what read_screen_reply parses, and the demand for the same IDs
// in the same order is what screen_batch enforces. Change the three together.
constexpr std::string_view kBatchInstruction =
    "You screen a bounded packet of transcript passages for one question.\n"
    "Judge EVERY evidence ID independently. Never rank the passages, never choose a best passage and "
    "never omit an ID.\n"
    "In ordinary mode, answer YES only when the passage says something about the specific subject and "
    "answer facet the question requests; a related field or shared vocabulary is not enough.\n"
    "In exhaustive mode, preserve recall: answer YES when any turn or surrounding exchange could supply "
    "any requested actor, subject, predicate, finding, decision, objection, reason, or other answer "
    "facet; answer NO only when the passage is clearly about a different subject or cannot contribute "
    "the requested facet.\n"
    "Copy the required reviewed roster exactly and return exactly one decision for each ID, in the same "
    "order, using only \"YES\" or \"NO\".\n"
    "Return only a JSON object:\n"
    "{\"reviewed\":[\"E1\",\"E2\"],\"decisions\":[{\"id\":\"E1\",\"decision\":\"YES\"},"
    "{\"id\":\"E2\",\"decision\":\"NO\"}]}";

// Used for a lone similar passage unless the branch wants full coverage from passages. The
// one-word answer is read by first_reply_word, so a reply in another shape keeps the passage.
constexpr std::string_view kOrdinaryScreenInstruction =
    "You decide whether one transcript passage is worth reading in answer to a question.\n"
    "The passage was found by wording similarity, not by the question's own words, so it may be about "
    "something else entirely.\n"
    "Anchor on the question and only the question: a passage cannot make itself relevant by being "
    "detailed, specific or from a plausible meeting, and any words the search matched in it are its own "
    "words, not the question's.\n"
    "Answer YES if the passage says something about the subject the question asks about.\n"
    "Answer NO if it is about a different subject, even a related one. Sharing a field (software, models, "
    "the same domain) is not enough: the question names a subject and the passage has to be about that "
    "subject.\n"
    "Answer with one word: YES or NO.";

// The counterpart for branches that must cover everything: only a passage clearly about something
// else gets a NO, because a passage dropped here is gone for the later steps too.
constexpr std::string_view kExhaustiveScreenInstruction =
    "You decide whether one transcript passage should remain a candidate for an exhaustive question.\n"
    "The passage was found by wording similarity and may be unrelated. This is a recall screen only: "
    "later passes independently extract and verify every surviving claim.\n"
    "Answer YES when any turn or surrounding exchange could supply the requested actor, subject, "
    "predicate, finding, decision, objection, reason or other answer facet; the wording may be implicit "
    "(disagreement, criticism, refusal, or a condition placed on starting or accepting something can "
    "answer a question about pushback without the word objection).\n"
    "Answer NO only when the passage is clearly about a different subject or actor and cannot contribute "
    "any requested facet; do not require the passage to be sufficient by itself and do not choose "
    "between candidates.\n"
    "Answer with one word: YES or NO.";

// The model only copies names and is not asked whether they match. off_subject_recordings compares
// the copies by tokens, which is why exact spelling matters and why Atlas must not be expanded
// into Atlasphone.
constexpr std::string_view kRecordingInstruction =
    "Copy the named subject from a question and from one saved recording.\n"
    "Use the shortest distinctive proper name or topic identity, without generic words (project, meeting, "
    "call, review, discussion, people).\n"
    "Preserve the exact spelling that each side uses.\n"
    "Do not expand one name into another: Atlas and Atlasphone must be copied differently.\n"
    "The recording subject may come from the recording's title, saved summary, attendees or transcript.\n"
    "If the recording material names no subject corresponding to what the question asks about, use an "
    "empty recording subject.\n"
    "Examples:\n"
    "Question \u201cWhich meetings covered Atlasphone?\u201d: question subject Atlasphone.\n"
    "Recording \u201cAtlas integration call\u201d: recording subject Atlas.\n"
    "Recording \u201cAtlasphone beta review\u201d: recording subject Atlasphone.\n"
    "Reply with ONLY this JSON and nothing else:\n"
    "{\"question_subject\":\"exact words from the question\",\"recording_subject\":\"exact words from the "
    "recording material, or empty\"}";

// Marks the summary for the model as context. The block becomes part of the material in which the
// copied recording subject is looked up, so a name that occurs only in the summary still counts as
// copied.
constexpr std::string_view kSummaryBlockPrefix = "Saved summary (orientation only, not evidence): ";
constexpr std::string_view kScreenRosterFormat = "serialize screening roster: {}";
constexpr std::string_view kForgetFormat = "forget a screened passage: {}";

// The decision stays raw text here; screen_batch turns it into a YES or NO and rejects the whole
// reply if it cannot.
struct SimilarityScreenDecision {
  std::string id, decision;
};
struct SimilarityScreenReply {
  std::vector<std::string> reviewed;
  std::vector<SimilarityScreenDecision> decisions;
};

// Checks only the shape of the reply. Whether the IDs match the packet is left to screen_batch,
// which knows the packet.
Result<SimilarityScreenReply> read_screen_reply(std::string_view reply) {
  using reply_fields::Json;
  return reply_fields::read_tolerantly<SimilarityScreenReply>(
      reply, [](const Json& value) -> Result<SimilarityScreenReply> {
        SimilarityScreenReply out;
        if (!value.is_object()) return fail(uncoded, "SimilarityScreenReply: invalid type: expected an object");
        TRY(reply_fields::read_text_list(value, "SimilarityScreenReply", "reviewed", out.reviewed));
        // An absent list is not an error here: the decisions stay empty, and screen_batch then
        // refuses the reply because the count differs from the packet size.
        if (const Json* decisions = base::json::find_member(value, "decisions")) {
          if (!decisions->is_array())
            return reply_fields::type_error("SimilarityScreenReply", "decisions", "a list");
          static constexpr std::string_view kFields[] = {"id", "decision"};
          for (const auto& item : *decisions) {
            const Json record = TRY(reply_fields::record_object(item, kFields));
            SimilarityScreenDecision decision;
            TRY(reply_fields::read_text_fields(record, "SimilarityScreenDecision",
                                               {{"id", &decision.id}, {"decision", &decision.decision}}));
            out.decisions.push_back(std::move(decision));
          }
        }
        return out;
      });
}

// Prefers the resolved question, so that all three screens, and the check that a subject was
// copied from the question, work on the same text.
std::string screen_question(const RunContext& run) {
  return run.resolved_question.value_or(run.question);
}

// Null when the run holds no evidence for the key. The result points at the entry that
// evidence_by_keys returned, not at a copy, so don't keep it across forget_evidence.
const EvidencePassage* screened_passage(const RunContext& run, const std::string& key) {
  const auto entries = run.evidence_by_keys(std::span(&key, 1));
  return entries.empty() ? nullptr : &entries.front()->passage;
}

// Only these two match kinds go through the similarity screen; a candidate found in any other way
// passes step 2 without a model call.
bool found_by_similarity(const EvidencePassage& passage) {
  return passage.match_kind == MatchKind::bridge || passage.match_kind == MatchKind::similar;
}

bool screen_listed(std::span<const std::string> keys, const std::string& key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// True when `needle` is a non-empty run of tokens found contiguously in `haystack`.
bool token_run_within(const std::vector<std::string>& needle, const std::vector<std::string>& haystack) {
  // The empty case needs its own test, because std::search reports an empty needle as found at the
  // start. Without it an empty question subject would pass as copied from the question.
  if (needle.empty() || needle.size() > haystack.size()) return false;
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// The first word of a one-word reply: leading characters that are neither letters nor digits skipped,
// then the letters that follow, lower-cased.
std::string first_reply_word(std::string_view reply) {
  // "**No.**" and "No, because" both give "no". "1. NO" gives an empty word: the digit ends the
  // skipping but is not a letter, so nothing is collected.
  const std::u32string text = base::decode_utf8(reply);
  std::size_t at = 0;
  while (at < text.size() && !u_isalnum(static_cast<UChar32>(text[at]))) ++at;
  std::u32string word;
  while (at < text.size() && u_isalpha(static_cast<UChar32>(text[at]))) word += text[at++];
  return base::ascii_lower(base::encode_utf8(word));
}

// The saved-summary block of a recording; empty when there is none or it cannot be read.
std::string summary_block(RunContext& run, std::int64_t recording) {
  // A load error, a missing summary and a blank one are treated alike, since the summary only adds
  // context and the subject check can run without it.
  auto summary = summary::load_summary(*run.store, recording);
  if (!summary || !*summary || base::is_blank(**summary)) return {};
  return std::string(kSummaryBlockPrefix) + summary::summary_lines(**summary) + "\n";
}

// Records and forgets every key of `dropped` (in input order of `order`).
Result<void> drop_keys(RunContext& run, std::uint64_t branch, std::span<const std::string> order,
                       const std::set<std::string>& dropped, int code) {
  // Walking the candidate list rather than the set keeps the records in candidate order, where the
  // set would put E10 before E2. A key listed twice is handled once: order E3, E1, E3 with both
  // dropped records E3, then E1. An error stops the walk, with the earlier keys already recorded
  // and forgotten.
  std::set<std::string> done;
  for (const auto& key : order) {
    if (!dropped.contains(key) || !done.insert(key).second) continue;
    record_dropped_passage(run, branch, key, code);
    TRY(forget_evidence(run, key));
  }
  return {};
}

// Step 1: recordings read only whole whose named subject differs from the question's.
Result<std::set<std::string>> off_subject_recordings(RunContext& run, std::span<const std::string> candidates) {
  std::set<std::string> off_subject;
  const std::string question = screen_question(run);
  // Judged per recording, with one model call for each group that qualifies. Cancelling ends the
  // loop but keeps the verdicts reached so far, which the caller still applies.
  for (const auto& group : group_keys_by_recording(run, candidates)) {
    if (run.cancelled()) break;
    const auto entries = run.evidence_by_keys(group.keys);
    const bool read_whole = std::any_of(entries.begin(), entries.end(), [](const EvidenceEntry* e) {
      return e->passage.match_kind == MatchKind::recording;
    });
    const bool found_by_words = std::any_of(entries.begin(), entries.end(), [](const EvidenceEntry* e) {
      return e->passage.match_kind == MatchKind::direct || e->passage.match_kind == MatchKind::word_form;
    });
    // A recording with even one direct or word-form match is left alone: the question's wording
    // was found in it, so the subject check has no say.
    if (!read_whole || found_by_words) continue;
    // A failing metadata note ends the screening with an error, unlike a failed model call or
    // unreadable reply further down, which merely leaves this recording in.
    std::string material = TRY(recording_metadata_note(run, group.keys));
    material += summary_block(run, group.recording_id);
    material += render_passages(entries, {}, std::nullopt, run.utc_offset_seconds);
    const auto outcome = run_json_stage(run, kRecordingLabel, kRecordingInstruction,
                                        "Question: " + question + "\n\nRecording material:\n" + material, 96, 0.1f);
    if (outcome.kind != StageOutcome::Kind::reply) continue;
    const auto reply = RecordingSubjectReply::deserialize(outcome.text);
    if (!reply) continue;
    const auto q = word_tokens(reply->question_subject);
    const auto r = word_tokens(reply->recording_subject);
    // Both copies are verified before they can drop anything. The question subject must be a token
    // run of the question, otherwise the recording stays whatever the other side says.
    const bool question_copied = token_run_within(q, word_tokens(question));
    // An empty recording subject counts as different, but a non-empty one must really occur in the
    // material. For a question about Atlasphone, a recording subject Atlas found in the material
    // drops the recording, Atlasphone keeps it, and a name that occurs nowhere in the material
    // keeps it as well.
    const bool differs = r.empty() || (token_run_within(r, word_tokens(material)) && r != q);
    // The verdict covers the whole recording, so its other candidate passages go too, not just the
    // entry that was read whole.
    if (question_copied && differs) off_subject.insert(group.keys.begin(), group.keys.end());
  }
  return off_subject;
}

}  // namespace

// Reads the two names without judging them; off_subject_recordings checks that they were really
// copied.
Result<RecordingSubjectReply> RecordingSubjectReply::deserialize(std::string_view reply) {
  using reply_fields::Json;
  return reply_fields::read_tolerantly<RecordingSubjectReply>(
      reply, [](const Json& value) -> Result<RecordingSubjectReply> {
        RecordingSubjectReply out;
        TRY(reply_fields::read_text_fields(value, "RecordingSubjectReply",
                                           {{"question_subject", &out.question_subject},
                                            {"recording_subject", &out.recording_subject}}));
        return out;
      });
}

// Returns the keys answered NO. An empty set means either that all passages stay or that no usable
// verdict was reached; the caller treats both the same. The packet should hold each key once, as
// screen_passages ensures, because the reply is matched to it by position.
Result<std::set<std::string>> screen_batch(RunContext& run, std::span<const std::string> packet,
                                           std::string_view looking_for,
                                           const std::optional<std::string>& what_counts, ScreeningMode mode) {
  // A packet of one is not judged here; screen_passages sends a lone passage through the one-word
  // prompt instead.
  if (packet.size() < 2 || run.cancelled()) return std::set<std::string>{};
  const auto rendered = render_passages(run.evidence_by_keys(packet), {}, std::nullopt, run.utc_offset_seconds);
  std::string roster;
  // nlohmann's dump throws on text that is not valid UTF-8. The exception is turned into an error
  // result here, so it does not escape through callers that expect a Result.
  try {
    roster = nlohmann::json(std::vector<std::string>(packet.begin(), packet.end())).dump();
  } catch (const std::exception& error) {
    return fail(uncoded, fmt::format(kScreenRosterFormat, error.what()));
  }
  const std::string user = fmt::format(
      "Question: {}\nLooking for: {}\n{}Screening mode: {}\nRequired reviewed roster: {}\n\nCandidate passages:\n{}",
      screen_question(run), looking_for, what_counts ? "What counts: " + *what_counts + "\n" : std::string(),
      mode == ScreeningMode::exhaustive ? "exhaustive" : "ordinary", roster, rendered);
  const auto outcome = run_json_stage(run, kBatchLabel, kBatchInstruction, user, 256, 0.1f);
  if (outcome.kind != StageOutcome::Kind::reply) return std::set<std::string>{};
  const auto reply = read_screen_reply(outcome.text);
  if (!reply) return std::set<std::string>{};

  // Only a complete, exact verdict over the packet counts; anything else drops nothing.
  if (!std::equal(reply->reviewed.begin(), reply->reviewed.end(), packet.begin(), packet.end()) ||
      reply->decisions.size() != packet.size())
    return std::set<std::string>{};
  // All or nothing: NO answers are collected but returned only if every row holds. For packet E1,
  // E2, E3 with YES, NO, NO the result is E2 and E3; if the third row names E2 again, the result
  // is empty and even the valid NO for E2 is discarded.
  std::set<std::string> dropped;
  for (std::size_t i = 0; i < packet.size(); ++i) {
    const auto& decision = reply->decisions[i];
    if (decision.id != packet[i]) return std::set<std::string>{};
    // A word other than the known ones, such as "MAYBE", voids the whole reply rather than just
    // its own row.
    const auto word = parse_word<kScreenWords, WordFold::upper>(decision.decision);
    if (!word) return std::set<std::string>{};
    switch (*word) {
      case ScreenWord::no:
        dropped.insert(packet[i]);
        break;
      case ScreenWord::yes:
        break;
    }
  }
  return dropped;
}

// The run's own entry goes first, then the stored row, so after an error the key is already gone
// from memory. A key with no stored row is no error, since the DELETE then simply matches nothing.
Result<void> forget_evidence(RunContext& run, std::string_view key) {
  run.evidence.forget(key);
  auto db = TRY(run.store->connection());
  // Bound to the run as well as the key, so the same evidence key in another run keeps its row.
  auto statement = (*db).cached("DELETE FROM research_evidence WHERE run_id = ?1 AND evidence_key = ?2");
  if (!statement) return fail(uncoded, fmt::format(kForgetFormat, statement.error().text()));
  if (auto bound = (*statement)->bind_all(run.run_id, std::string(key)); !bound)
    return fail(uncoded, fmt::format(kForgetFormat, bound.error().text()));
  if (auto done = (*statement)->execute(); !done)
    return fail(uncoded, fmt::format(kForgetFormat, done.error().text()));
  return {};
}

// Takes the candidates by value and returns what is left of them in the same order. By then each
// removed key has been recorded with the code of the step that dropped it, and its evidence can no
// longer be looked up in the run.
Result<std::vector<std::string>> screen_passages(RunContext& run, std::uint64_t branch,
                                                 std::vector<std::string> candidates, std::string_view looking_for,
                                                 const std::optional<std::string>& requirement) {
  const ResearchBranch& record = run.branches.at(branch);
  // The two flags exclude each other. Full coverage answered from recordings turns on step 1, and
  // step 2 then uses the ordinary wording; full coverage answered from passages skips step 1 and
  // uses the exhaustive wording. Without full coverage there is no step 1 and the wording is
  // ordinary.
  const bool recording_level = record.answer_from_recording && record.coverage_all;
  const bool exhaustive_passages = !record.answer_from_recording && record.coverage_all;

  // Step 1: the recording subject check of recording-level branches.
  if (recording_level) {
    const auto off_subject = TRY(off_subject_recordings(run, candidates));
    // Must come before the erase: drop_keys walks the candidates to find the dropped keys, so with
    // the list already thinned it would record and forget nothing.
    TRY(drop_keys(run, branch, candidates, off_subject, kDropRecordingScreen));
    std::erase_if(candidates, [&](const std::string& key) { return off_subject.contains(key); });
  }

  // Step 2: the similarity screen of the passages found by wording similarity.
  std::vector<std::string> similar;
  // Runs on what step 1 left over. A key without evidence is not screened and stays a candidate.
  // Repeated keys enter the packet once, as the position-by-position check in screen_batch needs.
  for (const auto& key : candidates) {
    const EvidencePassage* passage = screened_passage(run, key);
    if (passage && found_by_similarity(*passage) && !screen_listed(similar, key)) similar.push_back(key);
  }
  if (similar.empty()) return candidates;
  std::set<std::string> screened_out;
  // A lone passage needs no roster, so a one-word answer is enough. Only a clear NO drops it; a
  // failed call or any other word keeps it.
  if (similar.size() == 1) {
    const std::string& key = similar.front();
    const std::string passage = render_passages(run.evidence_by_keys(similar), {}, std::nullopt,
                                                run.utc_offset_seconds);
    const std::string user = fmt::format("Question: {}\nLooking for: {}\n{}\nPassage:\n{}", screen_question(run),
                                         looking_for,
                                         requirement ? "What counts: " + *requirement + "\n" : std::string(),
                                         passage);
    const auto outcome =
        run_json_stage(run, kSingleLabel,
                       exhaustive_passages ? kExhaustiveScreenInstruction : kOrdinaryScreenInstruction, user, 8,
                       0.1f);
    if (outcome.kind == StageOutcome::Kind::reply && parse_word<kScreenWords, WordFold::upper>(first_reply_word(outcome.text)) == ScreenWord::no)
      screened_out.insert(key);
  } else if (!run.cancelled()) {
    // After cancellation this call is skipped and the set stays empty, so the similar passages all
    // remain.
    screened_out = TRY(screen_batch(run, similar, looking_for, requirement,
                                    exhaustive_passages ? ScreeningMode::exhaustive : ScreeningMode::ordinary));
  }
  // Uses a different drop code from step 1, so the records tell a passage screened out on its own
  // from one lost with its recording. A key listed twice is recorded once, but the erase below
  // removes both copies.
  TRY(drop_keys(run, branch, candidates, screened_out, kDropPassageScreen));
  std::erase_if(candidates, [&](const std::string& key) { return screened_out.contains(key); });
  return candidates;
}

}  // namespace corvalune::discover
