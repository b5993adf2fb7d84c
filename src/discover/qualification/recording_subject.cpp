/*
 * Filters a branch's passage keys down to the recordings that are about its frozen subject, one
 * recording group at a time. select_subject_recordings reads the anchor and binding mode, asks
 * SubjectSelection::decide for a verdict on each group, and turns the verdicts into kept and
 * dropped keys. A referent branch is settled by literal text alone; an identity branch can go on
 * to the cache and to the model. Model output is not taken at its word: an audit must quote the
 * recording, and a separate comparison of two names must agree with it. Verdicts are written into
 * the run, so a call changes shared state as well as returning keys.
 */
#include "discover/qualification/recording_subject.h"
#include "discover/answer/answer_language.h"

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "base/text.h"
#include "discover/run/answer_text.h"
#include "discover/run/dropped_passages.h"
#include "discover/qualification/per_recording.h"
#include "discover/words/planning_words.h"
#include "discover/run/qualification_common.h"
#include "discover/run/render_passages.h"
#include "discover/words/reply_fields.h"
#include "discover/planning/scope_phrase.h"
#include "discover/run/span_replies.h"
#include "discover/run/stage_helpers.h"
#include "discover/verification/subject_anchors.h"
#include "discover/run/text_matching.h"
#include "discover/words/words.h"
#include "store/store_handle.h"
#include "discover/words/verification_words.h"

namespace corvalune::discover {
namespace {

using Verdict = RecordingSubjectVerdict;

constexpr std::string_view kSpeakerNoteFormat = "The canonical recording rows contain the frozen requested speaker {}.";
constexpr std::string_view kTitleNoteFormat = "The canonical recording title {} contains the frozen subject exactly.";
constexpr std::string_view kWordsNoteFormat = "Canonical recording words {} contain the frozen referent {}.";
// Must stay the opening words of kWordsNoteFormat, because select_subject_recordings tests a note
// with starts_with before it marks a recording as word-bound. Rewording one without the other
// silently empties that set.
constexpr std::string_view kWordsNotePrefix = "Canonical recording words";
// Goes with an unknown verdict, not a rejection: whether the key survives is settled by
// keep_unknown at the end of select_subject_recordings.
constexpr std::string_view kReferentUnstatedNote =
    "The contextual referent was not stated literally in this recording; final claim alignment is required.";
constexpr std::string_view kCrossScriptNoteFormat =
    "Canonical recording speaker {} aligns with the frozen cross-script subject {}.";
// Stands for two failed audit attempts. It carries an unknown verdict and is cached like any
// other, so a later call with the same cache key gets it back without asking the model.
constexpr std::string_view kAuditUnavailableNote = "The recording-subject audit was unavailable.";

// Stage labels for the first attempt; a second attempt runs under the same label with "-retry"
// added.
constexpr std::string_view kCrossScriptLabel = "select-cross-script-recording-speaker";
constexpr std::string_view kSubjectLabel = "select-recording-subject";
constexpr std::string_view kIdentityLabel = "select-recording-subject-identity";

// Each retry note is appended to the full first prompt, so the second attempt repeats all the
// material and the leading blank line keeps the note apart from it.
constexpr std::string_view kCrossScriptRetryNote =
    "\n\nYour previous identity comparison was malformed. Compare only these two identities and return one "
    "complete JSON object.";
constexpr std::string_view kSubjectRetryNote =
    "\n\nYour previous recording-subject decision was malformed. Re-check identity without judging the answer "
    "value and return one complete JSON object.";
constexpr std::string_view kIdentityRetryNote =
    "\n\nYour previous identity comparison was malformed. Compare only these two names and return one complete "
    "JSON object.";

// Rule 5 is enforced by subject_stage, which looks the quoted words up in the recording material,
// and the field names in rule 6 are the ones read_audit_reply reads. A change to either rule needs
// the matching change in code.
constexpr std::string_view kSubjectInstruction =
    "You decide whether one saved recording is about the exact named subject frozen from the user's question.\n"
    "1. This is recording selection only: do not answer the question, choose a date or number, or judge "
    "whether the requested value is present.\n"
    "2. MATCH when canonical dialogue, a canonical speaker/attendee identity, or the bounded recording "
    "identity binds the recording to the frozen subject. The same proper name in another script or in "
    "ordinary transliteration is the same subject (Zhenya and \u0416\u0435\u043d\u044f are one person). A short "
    "answer need not repeat the subject when earlier dialogue in the same recording establishes it.\n"
    "3. DIFFERENT when the dialogue explicitly binds the superficially similar meeting, event, product or "
    "value to another named subject and has no explicit link to the frozen subject; a shared answer kind, "
    "topic words or a plausible date cannot establish identity (a partner session owned by another person is "
    "not the subject's partner session merely because both are partner sessions).\n"
    "4. UNKNOWN when the recording gives too little identity evidence either way. The absence of an exact "
    "spelling alone is UNKNOWN, not DIFFERENT, unless another subject is positively established. Which "
    "candidate has the clearer date, duration, price or count plays no role.\n"
    "5. For MATCH or DIFFERENT, copy into identity_evidence the shortest contiguous exact words from the "
    "recording orientation or canonical dialogue that name the identity used (a speaker or attendee name, "
    "product name, organisation name or distinctive recording identity); generic event words such as partner "
    "session, meeting, date or duration do not identify; never copy words from the question or the frozen "
    "template unless the same words occur in the recording material. Leave identity_evidence empty for "
    "UNKNOWN.\n"
    "6. Reply with exactly one JSON object and no prose: "
    "{\"decision\":\"MATCH|DIFFERENT|UNKNOWN\",\"identity_evidence\":\"exact recording words or empty\","
    "\"reason\":\"one short sentence\"}";

// The comparison gets only the two mentions, so a similar topic or a plausible date cannot sway
// it. That independence is what makes it useful as a check on the audit's own decision.
constexpr std::string_view kIdentityInstruction =
    "You compare two short identity mentions.\n"
    "1. You see no question, transcript, date, number or answer candidate; decide only whether the two "
    "mentions identify the same named person, organisation, product, project, document, technology or topic.\n"
    "2. SAME for the same proper name across scripts, ordinary transliteration, possessive grammar or an "
    "unambiguous short/long form (Zhenya and \u0416\u0435\u043d\u044f).\n"
    "3. DIFFERENT for distinct named identities (Zhenya and Priya).\n"
    "4. UNKNOWN when either phrase is generic, names only an event type, or the equivalence is ambiguous; "
    "similar meetings, roles or value kinds never make two identities the same.\n"
    "5. Reply with exactly one JSON object and no prose: "
    "{\"decision\":\"SAME|DIFFERENT|UNKNOWN\",\"reason\":\"one short sentence\"}";

struct RecordingSubjectAuditReply {
  ReplyWord<kSubjectAuditWords, WordFold::upper> decision;
  std::string identity_evidence, reason;
};

// The decision is read as plain text and then assigned to the word type, so an unexpected word
// does not fail here; subject_stage notices that value() is empty and tries again.
Result<RecordingSubjectAuditReply> read_audit_reply(std::string_view reply) {
  using reply_fields::Json;
  return reply_fields::read_tolerantly<RecordingSubjectAuditReply>(
      reply, [](const Json& value) -> Result<RecordingSubjectAuditReply> {
        RecordingSubjectAuditReply out;
        std::string decision;
        TRY(reply_fields::read_text_fields(value, "RecordingSubjectAuditReply",
                                           {{"decision", &decision},
                                            {"identity_evidence", &out.identity_evidence},
                                            {"reason", &out.reason}}));
        out.decision = std::move(decision);
        return out;
      });
}

// Trimming comes first so that surrounding blanks do not use up the limit.
std::string cut_note(std::string_view text, std::size_t limit) {
  return base::shorten_with_ellipsis(base::trim(text), limit);
}

// What decide returns for one recording. Only referent_decision can set referent_from_dialogue,
// and it is true only when the matching words came from rows rather than from the title.
struct Decision {
  Verdict verdict = Verdict::unknown;
  std::string note;
  bool referent_from_dialogue = false;
};

// One identity comparison of two attempts: the reply with its decision normalised to SAME, DIFFERENT
// or UNKNOWN, or none after two failed attempts.
std::optional<SubjectIdentityAlignmentReply> compare_identities(RunContext& run, std::string_view label,
                                                                std::string_view retry_note, std::string_view a,
                                                                std::string_view b) {
  // The first argument is the frozen anchor and the second is text taken from the recording; the
  // prompt labels them so, and swapping them at a call would mislabel both.
  const std::string user = fmt::format("Frozen identity: {}\nLiteral recording identity: {}", a, b);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto outcome = run_json_stage(run, attempt == 0 ? std::string(label) : std::string(label) + "-retry",
                                        kIdentityInstruction, attempt == 0 ? user : user + std::string(retry_note),
                                        128, 0.1f);
    // A stage that gave no reply, a reply that cannot be read and a decision outside the known
    // words each use up one attempt.
    if (outcome.kind != StageOutcome::Kind::reply) continue;
    auto reply = SubjectIdentityAlignmentReply::from_reply(outcome.text);
    if (!reply) continue;
    if (const auto word = reply->decision.value()) {
      // Storing the recognised word back lets callers compare the decision directly with an
      // IdentityWord.
      reply->decision = *word;
      return std::move(*reply);
    }
  }
  return std::nullopt;
}

// Decides recordings for one branch and one anchor. It keeps nothing between calls itself: earlier
// verdicts live in the run's subject_decisions, so a new object for the same branch can still
// reuse them.
class SubjectSelection {
 public:
  SubjectSelection(RunContext& run, std::uint64_t branch, std::string anchor, bool referent)
      : run_(run), branch_(branch), anchor_(std::move(anchor)), referent_(referent) {}

  // Goes from cheap to costly: literal speaker, literal title, cache, cross-script speaker, audit.
  // Literal matches are worked out anew on each call and do not enter the cache. At worst one
  // recording costs six model stages: two for the cross-script comparison, two audits and two for
  // the audit's identity comparison.
  Result<Decision> decide(const RecordingGroup& group) {
    const auto entries = run_.evidence_by_keys(group.keys);
    // Literal checks: the requested speaker in the rows, the subject in the title.
    const auto speaker_anchor = run_.contracts.speaker_anchors.find(branch_);
    bool by_speaker = false;
    std::optional<std::string> title;
    // One pass over the passages serves both checks. The first title that binds is kept, and the
    // speaker anchor is read only after it is known to exist.
    for (const EvidenceEntry* entry : entries) {
      if (speaker_anchor != run_.contracts.speaker_anchors.end() && !by_speaker) {
        for (const auto& row : entry->passage.rows) {
          if (row.speaker && token_runs_overlap(*row.speaker, speaker_anchor->second)) {
            by_speaker = true;
            break;
          }
        }
      }
      if (!title && entry->passage.title && title_binds_subject(run_, *entry->passage.title, anchor_))
        title = *entry->passage.title;
    }
    // Referent branches leave here, so a speaker match does not count for them and they never
    // reach the cache or a model stage.
    if (referent_) return referent_decision(entries, title);
    if (by_speaker) return Decision{Verdict::match, fmt::format(kSpeakerNoteFormat, speaker_anchor->second)};
    if (title) return Decision{Verdict::match, fmt::format(kTitleNoteFormat, *title)};

    // The group's keys are part of the cache key: the same recording seen through other passages
    // is judged again, since the audit reads only those passages.
    const RecordingSubjectKey key{anchor_, branch_, group.recording_id, false, group.keys};
    if (auto cached = run_.qualification.subject_decisions.find(key);
        cached != run_.qualification.subject_decisions.end())
      return Decision{cached->second.first, cached->second.second};

    // This step can only confirm a match. When it gives none, the audit still decides, so a failed
    // name comparison does not reject the recording.
    std::optional<Decision> decided = TRY(cross_script_speaker(group, entries));
    if (!decided) decided = TRY(subject_stage(group));
    // Reached only when both steps returned without an error; an error leaves through TRY and
    // leaves no cached verdict behind.
    run_.qualification.subject_decisions[key] = {decided->verdict, decided->note};
    return *decided;
  }

 private:
  // Looks for the referent in the title first, then passage by passage. The result is match or
  // unknown, never different, because unstated words do not show that a recording is about
  // something else.
  Decision referent_decision(const std::vector<const EvidenceEntry*>& entries,
                             const std::optional<std::string>& title) {
    // A bound title fills words before the loop, which then does not run, so from_dialogue stays
    // false and the recording will not count as word-bound.
    std::optional<std::string> words = title;
    bool from_dialogue = false;
    const bool leave_one_out = run_.contracts.derived_subject_branches.contains(branch_);
    for (std::size_t i = 0; i < entries.size() && !words; ++i) {
      const EvidencePassage& passage = entries[i]->passage;
      for (const auto& row : passage.rows) {
        if (contains_token_sequence(row.text, anchor_)) {
          words = row.text;
          break;
        }
      }
      // The broader passage test names no single row, so the note shows the passage's non-empty
      // rows joined together instead.
      if (!words && passage_mentions_anchor(run_, passage, anchor_, leave_one_out)) {
        std::string joined;
        for (const auto& row : passage.rows) {
          if (row.text.empty()) continue;
          if (!joined.empty()) joined += "\n";
          joined += row.text;
        }
        words = joined;
      }
      // The loop stops once words is set, so this holds the outcome of the last passage looked at.
      // With a miss in the first passage and a hit in the second, it goes from false to true and
      // stays.
      from_dialogue = words.has_value();
    }
    if (!words) return Decision{Verdict::unknown, std::string(kReferentUnstatedNote)};
    // The largest possible size means whitespace is collapsed without cutting; the limit of 120 is
    // the only shortening.
    const std::string shown =
        base::shorten_with_ellipsis(collapse_whitespace(*words, std::numeric_limits<std::size_t>::max()), 120);
    return Decision{Verdict::match, fmt::format(kWordsNoteFormat, shown, anchor_), from_dialogue};
  }

  // A recording read whole whose one foreign-script speaker may be the subject written in another script.
  Result<std::optional<Decision>> cross_script_speaker(const RecordingGroup& group,
                                                       const std::vector<const EvidenceEntry*>& entries) {
    // One passage with the whole-recording match kind is enough. Without it, or when the anchor
    // has no dominant script, this step gives no opinion.
    const bool read_whole = std::any_of(entries.begin(), entries.end(), [](const EvidenceEntry* e) {
      return e->passage.match_kind == MatchKind::recording;
    });
    const auto anchor_script = dominant_script(anchor_);
    if (!read_whole || !anchor_script) return std::optional<Decision>();
    const auto profile = TRY(read_recording_profile(*run_.store, group.recording_id));
    if (!profile) return std::optional<Decision>();
    std::vector<std::string> names;
    const auto asker = run_.asker_name ? base::ascii_lower(base::trim(*run_.asker_name)) : std::string();
    for (const auto& label : profile->speakers) {
      const std::string name(base::trim(label));
      const std::string folded_name = base::ascii_lower(name);
      // Blank labels, "me" and the asker are not candidates. For the anchor Zhenya and the
      // speakers Me, Priya and Женя, Me is skipped here, Priya is skipped below for sharing the
      // anchor's script, and Женя alone remains.
      if (name.empty() || folded_name == "me" || (run_.asker_name && folded_name == asker)) continue;
      const auto script = dominant_script(name);
      if (!script || *script == *anchor_script) continue;
      if (std::none_of(names.begin(), names.end(),
                       [&](const std::string& n) { return base::ascii_lower(n) == folded_name; }))
        names.push_back(name);
    }
    // With two or more foreign-script names it is unclear which one to compare, so the choice is
    // left to the audit.
    if (names.size() != 1) return std::optional<Decision>();
    const auto reply = compare_identities(run_, kCrossScriptLabel, kCrossScriptRetryNote, anchor_, names.front());
    if (!reply || reply->decision != IdentityWord::same) return std::optional<Decision>();
    return std::optional<Decision>(
        Decision{Verdict::match, fmt::format(kCrossScriptNoteFormat, names.front(), anchor_)});
  }

  // Runs the audit and then has its claim confirmed. Only an unusable audit reply leads to a
  // second attempt; a usable one ends the loop even when the final verdict is unknown.
  Result<Decision> subject_stage(const RecordingGroup& group) {
    const std::string orientation = TRY(recording_metadata_note(run_, group.keys));
    const std::string dialogue =
        render_passages(run_.evidence_by_keys(group.keys), {}, std::nullopt, run_.utc_offset_seconds);
    // Holds recording text only. The question, the anchor and the template are left out so that
    // words copied from them cannot pass the evidence check unless the recording has them too.
    const std::string material = orientation + "\n" + dialogue;
    const auto claim_template = run_.contracts.claim_templates.find(branch_);
    const std::string user = fmt::format(
        "Question: {}\nFrozen subject anchor: {}\nFrozen question-only claim template: {}\n\nRecording "
        "orientation:\n{}Canonical dialogue from this recording only:\n{}",
        qualification::shown_question(run_), anchor_,
        claim_template != run_.contracts.claim_templates.end() ? claim_template->second
                                                                : run_.branches.at(branch_).label,
        orientation, dialogue);
    const std::string normalized_material = normalize_text(material);
    for (int attempt = 0; attempt < 2; ++attempt) {
      const auto outcome =
          run_json_stage(run_, attempt == 0 ? kSubjectLabel : std::string(kSubjectLabel) + "-retry",
                         kSubjectInstruction, attempt == 0 ? user : user + std::string(kSubjectRetryNote), 128, 0.1f);
      if (outcome.kind != StageOutcome::Kind::reply) continue;
      const auto reply = read_audit_reply(outcome.text);
      if (!reply) continue;
      const auto word = reply->decision.value();
      if (!word) continue;
      // An unknown decision is accepted at once, as it claims no identity and so needs no quote.
      if (*word == SubjectAuditWord::unknown) return Decision{Verdict::unknown, cut_note(reply->reason, 200)};
      const auto evidence = base::trim(reply->identity_evidence);
      // The empty case needs its own test below, because searching for an empty string succeeds at
      // position 0 and would let a claim without a quote through.
      const auto normalized_evidence = normalize_text(evidence);
      // A claimed identity must quote the recording itself.
      if (normalized_evidence.empty() || normalized_material.find(normalized_evidence) == std::string::npos)
        continue;
      // The verdict stands only when both decisions agree: MATCH with SAME gives match, and
      // DIFFERENT with DIFFERENT gives different. MATCH with DIFFERENT, an UNKNOWN comparison or
      // no comparison at all ends as unknown.
      const auto identity = compare_identities(run_, kIdentityLabel, kIdentityRetryNote, anchor_, evidence);
      Verdict verdict = Verdict::unknown;
      if (identity && *word == SubjectAuditWord::match && identity->decision == IdentityWord::same)
        verdict = Verdict::match;
      if (identity && *word == SubjectAuditWord::different && identity->decision == IdentityWord::different)
        verdict = Verdict::different;
      const bool identity_reason = identity && !base::is_blank(identity->reason);
      return Decision{verdict, cut_note(identity_reason ? identity->reason : reply->reason, 200)};
    }
    return Decision{Verdict::unknown, std::string(kAuditUnavailableNote)};
  }

  RunContext& run_;
  std::uint64_t branch_;
  std::string anchor_;
  bool referent_;
};

}  // namespace
Result<std::vector<std::string>> select_subject_recordings(RunContext& run, std::uint64_t b,
                                                           std::span<const std::string> keys) {
  const std::vector<std::string> all(keys.begin(), keys.end());
  const auto anchor = run.contracts.subject_anchors.find(b);
  // A branch without a usable anchor keeps its keys unfiltered, and no verdict is written for its
  // recordings.
  if (anchor == run.contracts.subject_anchors.end() || base::is_blank(anchor->second)) return all;
  // A branch with no stored mode is treated as an identity branch.
  const auto mode_found = run.contracts.subject_binding_modes.find(b);
  const SubjectBindingMode mode =
      mode_found == run.contracts.subject_binding_modes.end() ? SubjectBindingMode::identity : mode_found->second;
  if (mode == SubjectBindingMode::none) return all;
  const bool referent = mode == SubjectBindingMode::referent;

  SubjectSelection selection(run, b, anchor->second, referent);
  std::set<std::string> matched, unknown;
  for (const auto& group : group_keys_by_recording(run, keys)) {
    // An error ends the whole selection, but verdicts already stored for earlier groups stay in
    // the run.
    const Decision decision = TRY(selection.decide(group));
    const std::pair<std::uint64_t, std::int64_t> pair{b, group.recording_id};
    // False covers both different and unknown. The entry is overwritten on each call, so it
    // reflects the latest set of passages.
    run.verification.recording_subject_bound[pair] = decision.verdict == Verdict::match;
    // Word-bound means the referent was found in dialogue. The other branch erases the pair, so
    // that a recording marked by an earlier call does not stay marked once its passages no longer
    // support it.
    if (decision.verdict == Verdict::match && referent && decision.referent_from_dialogue &&
        decision.note.starts_with(kWordsNotePrefix))
      run.exhaustive.word_bound_recordings.insert(pair);
    else
      run.exhaustive.word_bound_recordings.erase(pair);
    if (decision.verdict == Verdict::match) matched.insert(group.keys.begin(), group.keys.end());
    if (decision.verdict == Verdict::unknown) unknown.insert(group.keys.begin(), group.keys.end());
  }

  const ResearchBranch& branch = run.branches.at(b);
  // A briefing branch keeps unknowns, and any other full-coverage branch drops them. The rest keep
  // them in referent mode or when nothing matched. For an identity branch with A matched, B
  // unknown and C different, only A stays; if A were unknown too, A and B would stay. C is dropped
  // in both cases.
  const bool keep_unknown = run.branch_is_briefing(b) ||
                            (!branch.coverage_all && (referent || matched.empty()));
  std::vector<std::string> kept;
  // Walking the input rather than the sets preserves the caller's order.
  for (const auto& key : keys) {
    if (matched.contains(key) || (keep_unknown && unknown.contains(key))) kept.push_back(key);
    else record_dropped_passage(run, b, key, kDropSubjectRejected);
  }
  return kept;
}

}  // namespace corvalune::discover
