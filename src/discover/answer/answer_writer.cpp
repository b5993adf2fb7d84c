/*
 * Writes the final answer of a run, from the evidence kept for its branches to checked, cited
 * lines. write_answer first tries answers the host can give from verified relations or recording
 * facts; otherwise it builds one prompt, calls the model and parses the reply. complete_answer
 * then asks for limited rewrites and fills what is still missing with host lines, after which
 * atomization, the support check and the language pass run. Everything reads and changes the one
 * RunContext, whose model_passes count decides whether another call may start. The prompt's
 * allowed keys and finding rows are used again for reading each rewrite, so they must stay as they
 * were when the prompt was built.
 */
#include "discover/answer/answer_writer.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.h"
#include "discover/answer/answer_checks.h"
#include "discover/answer/answer_language.h"
#include "discover/answer/briefing_threads.h"
#include "discover/run/exhaustive_common.h"
#include "discover/exhaustive/exhaustive_members.h"
#include "discover/run/render_passages.h"
#include "discover/run/run_context.h"
#include "discover/run/run_texts.h"
#include "discover/run/run_state.h"
#include "discover/run/stage_helpers.h"
#include "discover/run/text_matching.h"
#include "discover/words/texts.h"
#include "discover/words/words.h"
#include "summary/final_text.h"
#include "summary/store.h"

namespace corvalune::discover {
namespace {

// The answer's budget checkpoints (calls made so far).
constexpr std::uint32_t kHostAnswerAt = 36;
// rewrite() makes no call once this many passes are spent, so the last rewrite can start at 38.
constexpr std::uint32_t kRetryBelow = 39;
// For whole numbers this is the same bound as kRetryBelow, since more than 38 means at least 39;
// change the two together.
constexpr std::uint32_t kOverviewRetryAtMost = 38;

// Opens the system prompt of the first draft and of each rewrite. The shape it asks for is the
// shape the parser reads: one statement per row, "- " for a bullet and bracketed E keys for
// citations. A change to that shape needs a matching change in parse_answer_draft.
constexpr std::string_view kBaseInstruction =
    "You answer a question from saved meeting transcripts. The passages given are the only thing you know "
    "about "
    "these meetings.\n\n"
    "Write this shape:\n"
    "Line 1: one sentence answering the question directly. No preamble.\n"
    "Then zero to 5 optional lines, each starting with \"- \", each one another specific thing the passages "
    "state *about this question*. For a narrow lookup of one number, date, name or setting, line 1 is "
    "normally "
    "the complete answer and there should be no optional lines.\n\n"
    "The passages were kept by an earlier pass that judged they bear on the question. That decision is made "
    "and "
    "is not yours to remake: write the answer from them.\n\n"
    "A host-checked literal answer span listed for a branch is the exact part of the accepted evidence that "
    "answers it: use its decisive name, value, unit or technical term in the direct answer, never nearby "
    "context "
    "or a vaguer description.\n\n"
    "The direct answer must stand on its own outside the chat and explicitly name the subject or requested "
    "property. Do not answer only `yes`, `no`, `still no`, `it is`, or another elided fragment even when the "
    "accepted quotation uses that shorthand in context.\n\n"
    "The user's question is authoritative over the planner's branch wording. A question asking what (for "
    "instance what reads a log) is answered with the mechanism or component in the passage even when a "
    "branch "
    "label says who; never swap what and who and then refuse.\n\n"
    "Decisive names, numbers, units, product terms and technical words keep the form the passages use; "
    "explain "
    "around them in the question's language, without a looser synonym.\n\n"
    "Never reply that the transcripts do not cover the question: answer the part that is covered and say "
    "plainly "
    "which part is not. A line that reports what some other meeting discussed is not an answer. Fewer lines, "
    "or "
    "none, is the correct output there.\n\n"
    "Rules:\n"
    "- Answer in the language the question was asked in, whatever language the passages are in. A question "
    "asked in German is answered in German.\n"
    "- Every line must end with the evidence IDs it rests on, like [E2] or [E1][E4]. Use the IDs exactly as "
    "given.\n"
    "- A sentence containing an independently verified deterministic partial answer must end with that "
    "passage's evidence ID; a later breakdown line citing it does not support the direct total.\n"
    "- Answer who and when from the recording orientation, filling only the requested slot: no title, date, "
    "attendees, voices or nearby discussion merely because they are available. Cite an accepted passage from "
    "that recording.\n"
    "- Be specific. Delete a line that could describe any meeting.\n"
    "- Do not fill space: add a point only when it answers another part of the question or directly explains "
    "the requested fact.\n"
    "- Never write transcript wording yourself. Refer to what was said; the exact words are attached "
    "separately "
    "from the ID.\n"
    "- Never state anything the passages do not contain. When the evidence is thin, say plainly and "
    "concretely "
    "what is missing.\n"
    "- A passage marked similar wording matched no search term; use it only when it says what is cited.\n"
    "- Write \"the team decided\" or \"Maria said\", never \"it is the case that\".\n"
    "- Preserve scheduling modality: aiming for, proposing or tentatively targeting is never upgraded to `is "
    "scheduled`, `is on` or a confirmed booking.\n"
    "- For a yes/no question whether a time is fixed, explicit tentative wording supports a direct negative "
    "answer followed by the tentative target; never infer a negative from silence.\n"
    "- Write about the meeting, never about the evidence: never make \"the passages\", \"the transcript\" or "
    "\"the recording\" the subject of a sentence.\n"
    "- No hedging: \"possibly\", \"appears to\" and \"seems to\" are dropped together with the line that "
    "needs "
    "them.\n"
    "- No headings, no numbering, no closing summary.";

// Added when the prompt has required rows. The F IDs it asks for are taken out again by
// strip_finding_ids before the lines are parsed, so they do not reach the answer text.
constexpr std::string_view kCoverageAddendum =
    "A branch marked `coverage: every independently matching recording or answer` is an enumeration, not a "
    "request for one example. Include every distinct answer represented by that branch's surviving "
    "recordings "
    "or passages. Do not stop after the first person or meeting; those candidates already survived the pass "
    "that "
    "decided whether they belong. One cited sentence may cover several required rows when it states each "
    "distinct answer. Do not repeat one of those answers in an optional line after the direct sentence "
    "already "
    "states it.\n\n"
    "For a recording-backed branch, each surviving recording is one coverage row, not one row per metadata "
    "field. State only the person, time, meeting or other slot the user's question requests from that row. "
    "Do "
    "not expand a who answer with the recording's date or title, or a when answer with its attendee roster. "
    "When "
    "one sentence already states the requested value from a row, do not cite that row again for nearby "
    "transcript content.\n\n"
    "Required passage findings have stable F IDs. After the evidence citation on every sentence that states "
    "one "
    "or more of those findings, append each covered F ID exactly once, for example `[E2][F1][F2]`. Use each "
    "F ID "
    "on exactly one sentence in the whole draft. F IDs are bookkeeping and will not be shown to the user; "
    "never "
    "write them as prose. A sentence that already carries F1 must not be restated in a later bullet with F1 "
    "again.";

// Added for briefings. Its bullet counts agree with the host's: finish_lines wants two supported
// bullets from three findings up and one for two findings, so the numbers here and there belong
// together.
constexpr std::string_view kBriefingAddendum =
    "This run contains a broad overview or entity-status branch. Present it as a compact briefing. Line 1 is "
    "the "
    "same as for any other question: one sentence that answers what was asked, naming the concrete things "
    "the "
    "findings state, and ending with the evidence IDs of every passage it draws on. It carries evidence IDs "
    "only, never an F ID. Then put each distinct finding on its own `- ` bullet line with its citation and "
    "its F "
    "ID: at least two bullets when three or more F findings are supplied, one bullet when there are two. Do "
    "not "
    "write an uncited preface, a category label, a colon heading, or a line that could describe any meeting. "
    "Never create filler to reach a bullet count, and never turn a greeting, attendee name, recording title, "
    "or "
    "the fact that an exchange happened into a discussion point. A passage that states nothing on its own — "
    "a "
    "single word, a bare name, an acknowledgement — is not a finding and never becomes one, in a bullet or "
    "in "
    "line 1. Related findings may share one bullet when the five-bullet display limit requires it, but every "
    "F "
    "marker must still be consumed exactly once.";

// Added after the briefing text when the briefing map left findings. The "Thread lines" it speaks
// of are the rows thread_row writes.
constexpr std::string_view kThreadAddendum =
    "These findings were chosen from every recording the subject appears in. Write the briefing by thread, "
    "not "
    "by meeting and not one finding per line: a thread is one piece of work, decision or problem, followed "
    "across meetings. When the findings arrive as Thread lines, write exactly one bullet for each Thread "
    "line, "
    "in that order. Line 1 names the main threads in one cited sentence. Then write one bullet per thread, "
    "at "
    "most six, each saying in plain words what its findings establish — what was decided, done, blocked or "
    "planned, by whom, with the numbers and dates they give — and ending with the E keys and F IDs of every "
    "finding in it. Never open a bullet with a speaker's own words, and never quote a whole turn; state what "
    "it "
    "establishes.";

// Goes with retry_support. The "[ANSWER]" it mentions is the marker branch_blocks prints for a
// deterministic result, and the literal answer span is printed there too.
constexpr std::string_view kSupportRetryNote =
    "The previous draft mixed one or more uncited claims or refusals with a cited answer. Rewrite it so the "
    "direct first sentence answers from the accepted evidence. Keep every useful cited fact exactly once, "
    "remove "
    "the contradiction, and end every sentence with its evidence IDs. If the repaired direct sentence now "
    "states "
    "a finding that an old bullet repeated, delete that bullet. When the direct answer uses a verified "
    "[ANSWER] "
    "calculation, put the calculation's named E key on that same direct sentence, not only on an explanatory "
    "bullet. Do not say the transcripts lack an answer when a host-checked literal answer span is shown. "
    "Delete "
    "any orientation-only title, date, attendee or other context that the question did not request. A "
    "bracketed "
    "explanation such as contextual information is not an evidence ID and must be removed, not repeated.";

// Goes with retry_person_names, whose user message ends with the list of names this text calls
// "listed below".
constexpr std::string_view kNameRetryNote =
    "The previous draft described a verified contact as an unnamed person. Rewrite the direct answer and use "
    "every exact canonical person name listed below. A speaker label is identity orientation, not "
    "independent "
    "relationship evidence; the host-checked quotation beside it is what establishes the requested "
    "affiliation, "
    "role or action. Do not substitute someone, a role, an organisation or another attendee for the "
    "canonical "
    "person name. Do not add nearby discussion from the same passage.";

// Goes with retry_overview_shape and asks for the same two bullets that the function tests for
// before it adopts a rewrite.
constexpr std::string_view kOverviewRetryNote =
    "The previous overview did not put its findings on separate bullet lines. Rewrite from the same "
    "evidence. "
    "Keep line 1 as the one cited sentence that answers the question, then state each distinct finding on "
    "its "
    "own `- ` bullet line with its citation and F marker, at least two bullets. Do not write an "
    "introduction, "
    "heading, category label, or duplicate. Preserve every supported evidence row and F marker.";

// Goes with retry_coverage, which repeats the required rows and lists the missing keys after the
// prompt. It asks for a complete answer, although the host then takes over just the lines that add
// a missing key.
constexpr std::string_view kCoverageRetryNote =
    "The previous draft failed the exhaustive-coverage check. Rewrite the complete answer from the same "
    "material. Every evidence key listed as a missing required row must appear on a sentence that states the "
    "person, meeting, date or other recording fact from that row. Do not cite a key merely to satisfy the "
    "check, "
    "and do not omit an earlier required row while adding a missing one.";

bool writer_holds_key(std::span<const std::string> keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Gives the text writer_evidence_block searches for a span: white space in each row is collapsed,
// and blank rows leave no empty line behind.
std::string passage_joined_text(const EvidencePassage& passage) {
  std::string out;
  for (const auto& row : passage.rows) {
    const std::string text = base::collapse_white_space(row.text);
    if (text.empty()) continue;
    if (!out.empty()) out += '\n';
    out += text;
  }
  return out;
}

std::string quoted_text(std::string_view text) {
  return base::debug_quoted(text);
}

// The briefing map chose evidence and findings for some branch.
bool briefing_map_with_rows(const RunContext& run) {
  // Evidence and finding rows must belong to the same branch; one branch with keys and another
  // with rows do not count. The index test comes first because the branch list is indexed right
  // after it.
  for (std::uint64_t b : run.answer.briefing_map_branches) {
    if (b >= run.branches.size() || run.branches[b].evidence_keys.empty()) continue;
    const auto rows = run.exhaustive.member_rows.find(b);
    if (rows != run.exhaustive.member_rows.end() && !rows->second.empty()) return true;
  }
  return false;
}

// The host-verified literal answer span of a branch, through the matching helpers' reading of it.
std::optional<std::string> checked_span(const RunContext& run, std::uint64_t branch) {
  // Builds the matching helper's view from the whole run, copying all evidence and not just this
  // branch's, on each call. The branch index must be valid, as the last line uses it without a
  // test.
  MatchingRun matching;
  matching.question = run.question;
  matching.resolved_question = run.resolved_question;
  matching.asker_name = run.answer.asker_name;
  for (const auto& entry : run.evidence.entries()) {
    MatchingPassage passage{entry.passage.recording_id, {}};
    for (const auto& row : entry.passage.rows) passage.utterances.push_back({row.text, row.speaker});
    matching.passages.emplace(entry.key, std::move(passage));
  }
  for (const auto& [b, value] : run.verification.checked_answer_values)
    matching.checked_answer_spans.emplace(b, value);
  for (const auto& [b, relations] : run.contracts.claim_relations)
    matching.claim_relations.emplace(b, relations);
  for (const auto& [b, kind] : run.contracts.answer_kinds) matching.answer_kinds.emplace(b, kind);
  for (const auto& [b, anchor] : run.contracts.speaker_anchors) matching.speaker_anchors.emplace(b, anchor);
  store::StoreHandle* store = run.store;
  // Captures the store pointer by value and not the run. Without a store it answers that there is
  // no profile, which is a normal result and not an error.
  matching.read_profile = [store](std::int64_t id) -> Result<std::optional<RecordingProfile>> {
    if (!store) return std::optional<RecordingProfile>();
    return read_recording_profile(*store, id);
  };
  matching.switches = run.switches;
  return branch_checked_answer_span(matching, branch, run.branches[branch].evidence_keys);
}

// Looks at the first key alone, so a value resting on several passages is labelled with the title
// of the first one's recording.
std::string title_of_key(const RunContext& run, std::span<const std::string> keys) {
  if (keys.empty()) return std::string(kUntitledRecording);
  const auto* passage = passage_of(run, keys.front());
  if (!passage || !passage->title || base::is_blank(*passage->title)) return std::string(kUntitledRecording);
  return *passage->title;
}

// Collects saved summaries as context that must not be cited. A recording without a summary is
// skipped, but a failed read is returned and stops write_answer.
Result<std::string> background_block(RunContext& run) {
  bool wanted = false;
  for (std::uint64_t b = 0; b < run.branches.size() && !wanted; ++b) {
    wanted =
        run.branches[b].answer_from_recording || run.branches[b].coverage_all || run.branch_is_briefing(b);
  }
  // Summaries are read just for a scope that names its recordings; a run over all recordings gets
  // no background.
  if (!wanted || run.scope.kind == RecordingScope::Kind::all || run.scope.recording_ids.empty() || !run.store)
    return std::string();
  std::string rows;
  for (std::int64_t recording : run.scope.recording_ids) {
    const auto saved = TRY(summary::saved_summary(*run.store, recording));
    if (!saved.text) continue;
    const std::string text(base::trim(summary::summary_lines(*saved.text)));
    if (text.empty()) continue;
    const auto profile = TRY(read_recording_profile(*run.store, recording));
    std::string label = "this recording";
    if (profile && (*profile).title && !base::is_blank(*(*profile).title)) label = *(*profile).title;
    rows += fmt::format("{}: {}\n", label, text);
  }
  // Returning here keeps the heading from standing in the prompt with nothing under it.
  if (rows.empty()) return std::string();
  return "Background — the current editable summaries of these recordings. Nobody said these words, so they "
         "carry "
         "no evidence ID and nothing may be cited to them. Use them to understand what you are reading; "
         "state only "
         "what the passages below say.\n" +
         rows + "\n";
}

// Does two jobs in one walk: it writes the text that describes each branch and collects the
// branches' evidence keys into `allowed`, once each. Those keys later decide which citations the
// parser accepts, so a branch passed over here would lose its citations in the answer.
std::string branch_blocks(const RunContext& run, std::vector<std::string>& allowed) {
  std::string out;
  for (std::uint64_t b = 0; b < run.branches.size(); ++b) {
    const auto& branch = run.branches[b];
    for (const auto& key : branch.evidence_keys) {
      if (!writer_holds_key(allowed, key)) allowed.push_back(key);
    }
    if (branch.answer_from_recording && branch.coverage_all) {
      out += fmt::format(
          "Branch: {} [{}; answer from recording facts; coverage: every independently matching "
          "recording or answer]\n",
          branch.label, to_text(branch.status));
    } else {
      out += fmt::format("Branch: {} [{}]\n", branch.label, to_text(branch.status));
    }
    if (auto notice = run.scope_notices.find(b); notice != run.scope_notices.end())
      out += fmt::format("Recording scope (not transcript evidence): {}\n", notice->second);
    // Tells the writer why the branch is partial, while asking it not to repeat that as an answer
    // line; such a line would carry no citation and count as unsupported.
    if (branch.status == BranchStatus::partial) {
      const std::string reason =
          branch.status_reason ? base::collapse_white_space(*branch.status_reason) : "";
      out += fmt::format(
          "Controller coverage state (not transcript evidence): {} Answer only the verified part, do not "
          "claim "
          "that it is the complete or exclusive list, and do not turn this controller state into an uncited "
          "answer sentence. The host records coverage state separately.\n",
          reason.empty() ? std::string("the branch was only partially established") : reason);
    }
    const auto values = run.verification.per_recording_values.find(b);
    // Two or more values are shown per recording, each with its own keys, so the writer does not
    // merge or choose. With fewer, the branch falls through to the single checked span, unless the
    // briefing map handles it.
    if (values != run.verification.per_recording_values.end() && values->second.size() >= 2) {
      out +=
          "Verified values differ by recording (host state, not transcript evidence): no passage says one "
          "replaces another. Write one line per recording, name that recording, cite only its own passage, "
          "and "
          "do not choose between them or call them a disagreement.\n";
      for (const auto& value : values->second) {
        std::string keys;
        for (const auto& key : value.keys) keys += (keys.empty() ? "" : ", ") + key;
        out += fmt::format("Host-checked literal answer span from {} [{}]: {}\n",
                           quoted_text(title_of_key(run, value.keys)), keys,
                           quoted_text(base::collapse_white_space(value.value)));
      }
    } else if (!run.answer.briefing_map_branches.contains(b)) {
      if (auto span = checked_span(run, b))
        out += fmt::format("Host-checked literal answer span for this branch: {}\n",
                           quoted_text(base::collapse_white_space(*span)));
    }
    // Printed in addition to the spans above. The key appears twice in the text, as the source and
    // as the citation the writer has to use with the result.
    if (auto results = run.answer.deterministic_results.find(b);
        results != run.answer.deterministic_results.end()) {
      for (const auto& result : results->second) {
        out += fmt::format(
            "Independently verified deterministic partial answer from {0}: [ANSWER] = {1}; "
            "calculation = {2}. Use it only with citation {0}.\n",
            result.evidence_key, base::collapse_white_space(result.result),
            base::collapse_white_space(result.calculation));
      }
    }
  }
  return out;
}

// Writes one row per whole-recording key, with the title, date and people the answer may have to
// name. A key without a passage or profile gives no row; a failed profile read is returned as an
// error.
Result<std::string> recording_coverage_block(RunContext& run) {
  std::string rows;
  for (const auto& key : whole_recording_keys(run)) {
    const auto* passage = passage_of(run, key);
    if (!passage || !run.store) continue;
    const auto profile = TRY(read_recording_profile(*run.store, passage->recording_id));
    if (!profile) continue;
    const std::string title = profile->title && !base::is_blank(*profile->title)
                                  ? std::string(base::trim(*profile->title))
                                  : std::string(kUntitledRecording);
    rows += fmt::format("- {}: {}, recorded {}", key, title, local_date(profile->started_at, 0));
    if (!profile->speakers.empty())
      rows += fmt::format(". Voices heard: {}", fmt::join(profile->speakers, ", "));
    if (!profile->calendar_participants.empty())
      rows += fmt::format(". Invited: {}", fmt::join(profile->calendar_participants, ", "));
    rows += "\n";
  }
  if (rows.empty()) return std::string();
  return "Required recording coverage. Each row below independently survived the subject judgement; none is "
         "an "
         "optional example. The direct answer must cover every row. The E key cites the transcript passage "
         "from "
         "that recording that established the subject, while its heading supplies who, when and which "
         "meeting.\n" +
         rows + "\n";
}

// Numbers the rows from F1 in the order given. strip_finding_ids later accepts 1 to the number of
// finding rows, so this must be given the same list that is stored in the prompt.
std::string findings_block(RunContext& run, std::span<const MemberRow> rows) {
  if (rows.empty()) return {};
  std::vector<std::string> texts;
  for (std::size_t n = 0; n < rows.size(); ++n) {
    const auto& row = rows[n];
    // A row that has an exchange text shows that in place of the quoted span and needs no separate
    // speaker identity.
    if (auto exchange = canonical_exchange_text(run, row.evidence_key, row.text)) {
      texts.push_back(fmt::format("[F{}] (cite {}): {}", n + 1, row.evidence_key, *exchange));
      continue;
    }
    std::string identity;
    if (is_person_qualification_row(run, row.evidence_key, row.text)) {
      if (auto name = match_anchor_in_recording(run, row.evidence_key, row.text))
        identity = "; canonical speaker identity " + quoted_text(*name);
    }
    texts.push_back(fmt::format("[F{}] (cite {}{}): {}", n + 1, row.evidence_key, identity,
                                quoted_text(base::collapse_white_space(row.text))));
  }
  std::string out;
  // Without briefing map findings the rows are listed under the strict coverage text; with them
  // the text lets one sentence use several rows of a thread.
  if (!briefing_map_with_rows(run)) {
    out =
        "Required passage coverage. Every row below is an independently verified direct finding, not an "
        "optional "
        "example. The answer must cover every F row exactly once, append its F ID to the sentence, and cite "
        "its E "
        "key. The quoted span is canonical transcript text and may not be weakened or replaced by nearby "
        "context. "
        "For a qualified-person row, canonical speaker identity resolves first-person wording in any "
        "language: "
        "name that person directly rather than writing someone. If the quote explicitly attributes the "
        "relationship to a different named person, follow the quote instead of the speaker orientation.\n";
    for (const auto& text : texts) out += "- " + text + "\n";
    return out + "\n";
  }
  out =
      "Required findings. Every row below is a verified exchange from one recording, chosen from every "
      "recording "
      "the subject appears in. The answer must use every F row exactly once: state what it establishes in "
      "your "
      "own words, without weakening it or adding to it, and put its F ID and E key on the sentence that uses "
      "it. "
      "One sentence may use several F rows of the same thread.\n";
  // Without a thread reduction the rows are listed flat. Otherwise the threads pick from `texts`
  // by position, so the order of `texts` must be the order the reduction saw.
  if (!run.answer.briefing_threads) {
    for (const auto& text : texts) out += "- " + text + "\n";
  } else {
    for (std::size_t i = 0; i < run.answer.briefing_threads->size(); ++i)
      out += thread_row(texts, i, (*run.answer.briefing_threads)[i]);
  }
  return out + "\n";
}

// A synthesis-family reply as a draft: cut-off tail dropped, finding ids removed, lines parsed.
AnswerDraft read_synthesis_reply(const RunContext& run, const SynthesisPrompt& prompt,
                                 std::string_view reply) {
  // The tail is cut first because a half-written marker has no closing bracket and would stay in
  // the text: "Done [E2][F" becomes "Done [E2]".
  const auto [text, covered] = strip_finding_ids(drop_cut_off_tail(reply), prompt.finding_rows.size());
  return parse_answer_draft(run, text, prompt.allowed_keys);
}

std::size_t unsupported_count(std::span<const AnswerLine> lines) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [](const AnswerLine& l) { return !l.supported; }));
}
std::size_t supported_bullets(std::span<const AnswerLine> lines) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [](const AnswerLine& l) { return l.supported && l.bullet; }));
}
// std::includes needs sorted ranges, which std::set provides. It is true when `b` holds all of
// `a`, and so also when `a` is empty.
bool keys_included(const std::set<std::string>& a, const std::set<std::string>& b) {
  return std::includes(b.begin(), b.end(), a.begin(), a.end());
}

// One rewrite under the synthesis prompt plus `note`; none when the budget, the call or the reply fails.
std::optional<AnswerDraft> rewrite(RunContext& run, const SynthesisPrompt& prompt, std::string_view label,
                                   std::string_view note, std::string user) {
  // Checked before the call, so a spent budget costs nothing and the caller simply keeps the draft
  // it has.
  if (run.model_passes >= kRetryBelow) return std::nullopt;
  // The note is added behind the full system prompt, so a rewrite follows the same rules as the
  // first draft.
  const auto outcome =
      run_json_stage(run, label, prompt.system + "\n\n" + std::string(note), std::move(user), 640, 0.2f);
  if (outcome.kind != StageOutcome::Kind::reply) return std::nullopt;
  // Read with the same prompt, so the allowed keys and the number of finding ids match what the
  // model was shown.
  return read_synthesis_reply(run, prompt, outcome.text);
}

// Sets the supported and bullet flags itself, whatever the caller passed: the first line of an
// empty draft becomes the direct answer and later ones become bullets. The draft's text is not
// rebuilt here.
void append_host_line(AnswerDraft& draft, AnswerLine line) {
  line.supported = true;
  line.bullet = !draft.lines.empty();
  draft.lines.push_back(std::move(line));
}

// Judges what is left after the unfinished tail is gone. A reply of just "The team chose" has no
// sentence end, becomes empty and is refused.
bool reads_as_answer_text(std::string_view reply) {
  const std::string kept = drop_cut_off_tail(reply);
  const std::string_view text = base::trim(kept);
  if (text.empty()) return false;
  return !(text.starts_with('{') || text.starts_with('[') || text.starts_with("```") || text.starts_with('<'));
}

}  // namespace

// A cancelled run gets a fixed sentence; any other outcome passes on the text it carries.
std::string stage_failure_text(const StageOutcome& outcome) {
  if (outcome.kind == StageOutcome::Kind::cancelled) return "The Discover run was cancelled.";
  return outcome.text;
}

// The first group becomes the direct line and the rest bullets. All are marked as accepted facts,
// since their text comes from the host and not from the model.
std::vector<AnswerLine> fact_group_lines(std::span<const FactGroup> groups) {
  std::vector<AnswerLine> out;
  for (const auto& group : groups) out.push_back({group.text, group.evidence_keys, true, !out.empty(), true});
  return out;
}

// False means that recording facts alone can answer: each branch is supported, wants full coverage
// from recordings, holds evidence and has a recording claim act. One branch that misses any of
// these makes it true. With claim acts but no branches it would be false, which is why
// write_answer tests for an empty branch list first.
bool has_non_recording_fact_branch(const RunContext& run) {
  if (run.branch_claim_acts.empty()) return true;
  for (std::uint64_t b = 0; b < run.branches.size(); ++b) {
    const auto& branch = run.branches[b];
    const auto act = run.branch_claim_acts.find(b);
    const bool fact_act = act != run.branch_claim_acts.end() && is_recording(act->second);
    if (branch.status != BranchStatus::supported || !branch.answer_from_recording || !branch.coverage_all ||
        branch.evidence_keys.empty() || !fact_act)
      return true;
  }
  return false;
}

// A briefing branch that found nothing does not count, so it does not turn the answer into a
// briefing on its own.
bool has_briefing_branch_with_evidence(const RunContext& run) {
  for (std::uint64_t b = 0; b < run.branches.size(); ++b) {
    if (!run.branches[b].evidence_keys.empty() && run.branch_is_briefing(b)) return true;
  }
  return false;
}

// Decides how much of each passage the writer sees. A key used by a recording or full-coverage
// branch is shown as a whole passage; other keys show just their verified spans. If branches
// differ over a key, the whole passage wins, as the output loop tests that first.
std::string writer_evidence_block(const RunContext& run, std::span<const std::string> keys) {
  std::set<std::string> whole;
  std::map<std::string, std::vector<std::string>> spans;
  for (std::uint64_t b = 0; b < run.branches.size(); ++b) {
    const auto& branch = run.branches[b];
    for (const auto& key : branch.evidence_keys) {
      if (!writer_holds_key(keys, key)) continue;
      if (branch.answer_from_recording || branch.coverage_all) {
        whole.insert(key);
        continue;
      }
      std::optional<std::string> span;
      bool valued = false;
      if (auto values = run.verification.per_recording_values.find(b);
          values != run.verification.per_recording_values.end()) {
        for (const auto& value : values->second) {
          if (!writer_holds_key(value.keys, key)) continue;
          // Set even when the value is blank, so a recording with its own blank value does not
          // borrow the branch's general quotation.
          valued = true;
          if (!base::is_blank(value.value)) span = value.value;
          break;
        }
      }
      if (!valued) {
        if (auto quote = run.contracts.verified_quotes.find(b); quote != run.contracts.verified_quotes.end())
          span = quote->second;
      }
      if (!span || base::is_blank(*span)) continue;
      const auto* passage = passage_of(run, key);
      // A branch may hold several keys but one quotation. This ties the span to the passages that
      // really contain it, so it is not shown under a key that does not say it.
      if (!passage || !normalized_contains(*span, passage_joined_text(*passage))) continue;
      auto& list = spans[key];
      const std::string trimmed(base::trim(*span));
      const std::string word_key = word_normal_form(trimmed);
      // Two branches can bring the same span with different case or spacing; the first spelling is
      // kept when the word forms are equal.
      if (std::none_of(list.begin(), list.end(),
                       [&](const std::string& s) { return word_normal_form(s) == word_key; }))
        list.push_back(trimmed);
    }
  }
  std::string out;
  // Output follows the order of `keys`, not the order in which the evidence was stored.
  for (const auto& key : keys) {
    const EvidenceEntry* entry = nullptr;
    for (const auto& candidate : run.evidence.entries()) {
      if (candidate.key == key) entry = &candidate;
    }
    if (!entry) continue;
    if (whole.contains(key)) {
      const EvidenceEntry* one[] = {entry};
      out += render_passages(one, {}, std::nullopt, 0);
      continue;
    }
    const auto found = spans.find(key);
    // A key without a span adds no passage text here, though it stays in the allowed keys and may
    // still be cited.
    if (found == spans.end() || found->second.empty()) continue;
    out += fmt::format("--- {} ({}) ---\n",
                       entry->passage.title && !base::is_blank(*entry->passage.title)
                           ? *entry->passage.title
                           : std::string(kUntitledRecording),
                       local_date(entry->passage.started_at, 0));
    for (const auto& span : found->second)
      out += fmt::format("[{}] Verified canonical answer span: {}\n", key, span);
  }
  return out;
}

// Positions count from 0 into `rows`, while the printed number counts from 1. A first thread named
// "Billing" with positions 0 and 2 begins "- Thread 1, Billing: " and joins the rows F1 and F3
// with a middle dot. Positions beyond the rows are skipped.
std::string thread_row(std::span<const std::string> rows, std::size_t index, const BriefingThread& thread) {
  std::string joined;
  for (std::size_t position : thread.positions) {
    if (position >= rows.size()) continue;
    if (!joined.empty()) joined += " \u00B7 ";
    joined += rows[position];
  }
  // An empty name marks the group of findings that no thread took, which gets a different opening
  // and no number.
  if (!thread.name.empty()) return fmt::format("- Thread {}, {}: {}\n", index + 1, thread.name, joined);
  return fmt::format("- Findings no thread took — fold each into the thread it belongs to: {}\n", joined);
}

// Puts together the one prompt that the first draft and all rewrites share. The order matters:
// branch_blocks fills the allowed keys, the thread reduction runs before the findings are written,
// and the system text is chosen last from what the earlier steps found.
Result<SynthesisPrompt> build_synthesis_prompt(RunContext& run, std::string background) {
  SynthesisPrompt prompt;
  std::string context = std::move(background);
  if (run.answer.asker_name)
    context += fmt::format(
        "The person asking is {}. A passage naming them is about the asker, so never list them "
        "among the people they spoke with or asked something of.\n",
        *run.answer.asker_name);
  context += branch_blocks(run, prompt.allowed_keys);
  // Gives passages and notes a stable order that does not depend on the branches. It is text
  // order, so "E10" comes before "E2".
  std::sort(prompt.allowed_keys.begin(), prompt.allowed_keys.end());

  // The thread reduction runs once, when the briefing map left more than three findings.
  if (!run.answer.briefing_threads && briefing_map_with_rows(run)) {
    const auto rows = exhaustive_member_rows(run);
    // Three findings or fewer are left as a flat list. This can happen once per run, because later
    // calls find the threads already set.
    if (rows.size() > 3) reduce_threads(run, rows);
  }

  // This list fixes the F numbers for the whole answer, and its size is the highest number
  // strip_finding_ids will accept.
  prompt.finding_rows = exhaustive_member_rows(run);
  // Kept apart from the context as well, because retry_coverage repeats these rows and an empty
  // text means that the coverage rules are not needed.
  prompt.required_rows = TRY(recording_coverage_block(run));
  prompt.required_rows += findings_block(run, prompt.finding_rows);
  context += prompt.required_rows;
  context += TRY(recording_metadata_note(run, prompt.allowed_keys));

  prompt.briefing = run.scope_overview || has_briefing_branch_with_evidence(run);
  // Uses the resolved question when there is one, and the question as typed otherwise.
  prompt.user = fmt::format("Question: {}\n\n{}\nPassages:\n{}", run.resolved_question.value_or(run.question),
                            context, writer_evidence_block(run, prompt.allowed_keys));
  prompt.system = std::string(kBaseInstruction);
  if (!prompt.required_rows.empty()) prompt.system += "\n\n" + std::string(kCoverageAddendum);
  if (prompt.briefing) prompt.system += "\n\n" + std::string(kBriefingAddendum);
  if (prompt.briefing && briefing_map_with_rows(run)) prompt.system += "\n\n" + std::string(kThreadAddendum);
  return prompt;
}

// Builds an answer from verified relations without a model call, or gives none when the case is
// not simple enough. It wants one branch that is not a briefing, is supported or partial, holds
// evidence, and has neither a deterministic result nor several values by recording.
std::optional<std::vector<AnswerLine>> relation_answer_lines(const RunContext& run) {
  if (run.branches.size() != 1 || run.branch_is_briefing(0)) return std::nullopt;
  if (auto results = run.answer.deterministic_results.find(0);
      results != run.answer.deterministic_results.end() && !results->second.empty())
    return std::nullopt;
  const auto& branch = run.branches[0];
  const bool counted = branch.status == BranchStatus::supported || branch.status == BranchStatus::partial;
  if (branch.answer_from_recording || !counted || branch.evidence_keys.empty()) return std::nullopt;
  // Several values need one line per recording, with the recording named, which this function does
  // not write.
  if (auto values = run.verification.per_recording_values.find(0);
      values != run.verification.per_recording_values.end() && values->second.size() > 1)
    return std::nullopt;
  const auto relations = run.contracts.claim_relations.find(0);
  if (relations == run.contracts.claim_relations.end()) return std::nullopt;

  const bool single = run.switches.language_single_anchor_enabled();
  const auto anchor = question_language_anchor(run.question, single);
  std::optional<std::string_view> kind;
  if (auto found = run.contracts.answer_kinds.find(0); found != run.contracts.answer_kinds.end())
    kind = found->second;

  std::vector<AnswerLine> lines;
  for (const auto& relation : relations->second) {
    // A relation must support the claim and also confirm the kind of answer asked for; others are
    // passed over without ending the search.
    if (relation.relation != ClaimRelation::support ||
        !confirms_kind(relation, kind, run.switches.relation_quote_support_enabled()))
      continue;
    std::vector<std::string> keys;
    // Keeps the relation's keys that the branch still holds, once each. A relation whose evidence
    // has all been dropped from the branch is skipped.
    for (const auto& key : relation.evidence) {
      if (writer_holds_key(branch.evidence_keys, key) && !writer_holds_key(keys, key)) keys.push_back(key);
    }
    if (keys.empty()) continue;
    const std::string display = relation_display_text(relation);
    const std::string quote(base::trim(relation.quote));
    std::string chosen = display;
    // The display text is preferred. The quotation replaces it in one case: the display text is in
    // another language than the question while the quotation is not. This needs the single-anchor
    // switch and a settled anchor.
    if (single && !quote.empty() && display != quote && anchor) {
      if (differs_from_anchor(*anchor, display, single) && !differs_from_anchor(*anchor, quote, single))
        chosen = quote;
    }
    if (chosen.empty()) continue;
    const std::string normal = normalize_text(chosen);
    // Relations with the same normalized text make one line, which keeps the keys of the first;
    // the later keys are not added.
    if (std::any_of(lines.begin(), lines.end(),
                    [&](const AnswerLine& l) { return normalize_text(l.text) == normal; }))
      continue;
    lines.push_back({chosen, keys, true, !lines.empty(), true});
  }
  if (lines.empty()) return std::nullopt;
  // A single line for a fully supported branch is left to the model while passes remain. From 36
  // passes on, the value of kHostAnswerAt, the same line is returned as the answer. A partial
  // branch, or two or more lines, is answered here at any count.
  if (branch.status == BranchStatus::supported && lines.size() == 1 && run.model_passes <= 35)
    return std::nullopt;
  return lines;
}

// Returns a sorted set, which keys_included relies on when it compares two drafts.
std::set<std::string> supported_cited_keys(std::span<const AnswerLine> lines) {
  std::set<std::string> out;
  for (const auto& line : lines) {
    if (line.supported) out.insert(line.evidence_keys.begin(), line.evidence_keys.end());
  }
  return out;
}

// Finds the names that the answer to a question about a person's qualification has to contain. It
// reads the finding rows of supported or partial branches and takes the name matched in the
// recording for each row whose key the branch still holds.
std::vector<MemberRow> canonical_person_names(RunContext& run) {
  std::vector<MemberRow> out;
  if (run.branch_claim_acts.empty()) return out;
  for (std::uint64_t b = 0; b < run.branches.size(); ++b) {
    const auto act = run.branch_claim_acts.find(b);
    const auto& branch = run.branches[b];
    if (act == run.branch_claim_acts.end() || act->second != ClaimAct::person_qualification) continue;
    if (branch.status != BranchStatus::supported && branch.status != BranchStatus::partial) continue;
    const auto rows = run.exhaustive.member_rows.find(b);
    if (rows == run.exhaustive.member_rows.end()) continue;
    for (const auto& row : rows->second) {
      if (!writer_holds_key(branch.evidence_keys, row.evidence_key)) continue;
      auto name = match_anchor_in_recording(run, row.evidence_key, row.text);
      if (!name) continue;
      // Duplicates are judged by key and name together, ignoring ASCII case. One person found
      // under two keys stays listed twice, because uncarried_findings looks for the name on a line
      // that cites that very key.
      const bool listed = std::any_of(out.begin(), out.end(), [&](const MemberRow& pair) {
        return pair.evidence_key == row.evidence_key &&
               base::ascii_lower(pair.text) == base::ascii_lower(*name);
      });
      if (!listed) out.push_back({row.evidence_key, *name});
    }
  }
  return out;
}

std::vector<std::string> missing_name_rows(std::span<const MemberRow> pairs) {
  std::vector<std::string> out;
  for (const auto& pair : pairs)
    out.push_back(fmt::format("- {} (cite {})", quoted_text(pair.text), pair.evidence_key));
  return out;
}

// Whole-recording keys come first, then the keys of finding rows, without repeats. This list is
// the measure for the coverage steps in complete_answer.
std::vector<std::string> required_coverage_keys(const RunContext& run) {
  std::vector<std::string> out = whole_recording_keys(run);
  for (const auto& row : exhaustive_member_rows(run)) {
    if (!writer_holds_key(out, row.evidence_key)) out.push_back(row.evidence_key);
  }
  return out;
}

// Repairs a reply that stopped in mid-sentence, looking at its last line alone. "- Cost is 5 [E2]
// and the" becomes "- Cost is 5 [E2]", while a last line of "- Cost is" goes whole. A reply with
// one such line becomes empty.
std::string drop_cut_off_tail(std::string_view reply) {
  std::string text(base::trim(reply));
  const std::size_t line_start = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
  // Decoded to whole characters because the accepted endings include marks outside ASCII, such as
  // the full-width full stop.
  const std::u32string last = base::decode_utf8(std::string_view(text).substr(line_start));
  auto ends_well = [](char32_t c) {
    static constexpr std::u32string_view kEnds = U".!?]…。！？」』”\")*";
    return kEnds.find(c) != std::u32string_view::npos;
  };
  if (last.empty() || ends_well(last.back())) return text;
  // Keep the last line up to its last sentence end or citation group; a line without one goes whole.
  std::size_t keep = 0;
  for (std::size_t i = 0; i < last.size(); ++i) {
    // A closing parenthesis or asterisk is accepted at the very end of the text but not as a place
    // to cut, since inside a line it often closes an aside or an emphasised word and not the
    // sentence.
    if (last[i] == U']' || (ends_well(last[i]) && last[i] != U'*' && last[i] != U')')) keep = i + 1;
  }
  std::string head = text.substr(0, line_start);
  head += base::encode_utf8(std::u32string_view(last).substr(0, keep));
  return std::string(base::trim(head));
}

namespace {

// Support retry: the draft mixes cited and uncited lines.
void retry_support(RunContext& run, const SynthesisPrompt& prompt, std::string_view first_reply,
                   AnswerDraft& draft) {
  // Runs when cited and uncited lines stand together. With no uncited line there is nothing to
  // repair, and with no citation at all there is no supported part to rewrite around.
  if (unsupported_count(draft.lines) == 0 || supported_cited_keys(draft.lines).empty()) return;
  // Shows the model its own reply and not draft.text, because draft.text has lost the citations
  // the model is asked to keep.
  const auto [shown, covered] = strip_finding_ids(first_reply, prompt.finding_rows.size());
  if (auto rewritten =
          rewrite(run, prompt, "synthesis-support-retry", kSupportRetryNote,
                  fmt::format("{}\n\nPrevious draft:\n{}\n\nRewrite it now.", prompt.user, shown))) {
    // Adopted when it has fewer uncited lines and still cites all the keys the draft did, so a
    // rewrite cannot win by leaving evidence out.
    if (unsupported_count(rewritten->lines) < unsupported_count(draft.lines) &&
        keys_included(supported_cited_keys(draft.lines), supported_cited_keys(rewritten->lines)))
      draft = std::move(*rewritten);
  }
}

// Canonical person names no supported line carries.
void retry_person_names(RunContext& run, const SynthesisPrompt& prompt, AnswerDraft& draft) {
  const auto names = canonical_person_names(run);
  // The names are held as rows, so the test for findings works here as well: a name is present
  // when a supported line that cites its key contains all its words in order.
  const auto missing = uncarried_findings(names, draft.lines);
  if (missing.empty()) return;
  const std::string user =
      fmt::format("{}\n\nPrevious draft:\n{}\n\nCanonical person names still missing:\n{}", prompt.user,
                  draft.text, fmt::join(missing_name_rows(missing), "\n"));
  if (auto rewritten = rewrite(run, prompt, "synthesis-coverage-retry", kNameRetryNote, user)) {
    // Fewer names must be missing and no more lines unsupported than before. Required keys that
    // the rewrite loses are not tested here; the coverage steps that follow look for them.
    if (uncarried_findings(names, rewritten->lines).size() < missing.size() &&
        unsupported_count(rewritten->lines) <= unsupported_count(draft.lines))
      draft = std::move(*rewritten);
  }
}

// Overview shape: a briefing of three or more findings wants at least two supported bullets.
void retry_overview_shape(RunContext& run, const SynthesisPrompt& prompt, AnswerDraft& draft) {
  if (!prompt.briefing || prompt.finding_rows.size() < 3) return;
  // Allows two attempts under different stage names. Once an adopted rewrite has two supported
  // bullets the test below ends the loop, so the second call happens just when the first did not
  // help.
  for (std::string_view label : {"synthesis-overview-shape-retry", "synthesis-overview-shape-final-retry"}) {
    if (supported_bullets(draft.lines) >= 2 || run.model_passes > kOverviewRetryAtMost) break;
    auto rewritten =
        rewrite(run, prompt, label, kOverviewRetryNote,
                fmt::format("{}\n\nPrevious draft:\n{}\n\nRewrite it now.", prompt.user, draft.text));
    // Stricter than the support retry: no line may be uncited, two supported bullets must be
    // present, and the keys cited so far must all remain.
    if (rewritten && unsupported_count(rewritten->lines) == 0 && supported_bullets(rewritten->lines) >= 2 &&
        keys_included(supported_cited_keys(draft.lines), supported_cited_keys(rewritten->lines)))
      draft = std::move(*rewritten);
  }
}

// A draft with no supported line loses its lines before the host adds its own.
void clear_if_unsupported(AnswerDraft& draft) {
  // Otherwise an uncited refusal would stay as the first line with the host's facts listed below
  // it. In the emptied draft the first host line becomes the direct answer.
  if (std::none_of(draft.lines.begin(), draft.lines.end(), [](const AnswerLine& l) { return l.supported; }))
    draft.lines.clear();
}

std::vector<std::string> keys_not_in(std::span<const std::string> required,
                                     const std::set<std::string>& covered) {
  std::vector<std::string> out;
  for (const auto& key : required) {
    if (!covered.contains(key)) out.push_back(key);
  }
  return out;
}

// Exhaustive coverage: required keys no supported line cites; the rewrite's lines that cite one are merged.
void retry_coverage(RunContext& run, const SynthesisPrompt& prompt, AnswerDraft& draft,
                    std::span<const std::string> required, std::set<std::string>& covered_keys) {
  // Unlike the other retries this never replaces the draft. It takes single lines from the rewrite
  // and adds them at the end, so nothing already in the answer is lost.
  const auto missing_keys = keys_not_in(required, covered_keys);
  if (missing_keys.empty()) return;
  const std::string user = fmt::format(
      "{}\n\nRequired rows, repeated for the completeness rewrite:\n{}\nStill missing from the first "
      "draft: {}",
      prompt.user, prompt.required_rows, fmt::join(missing_keys, ", "));
  auto rewritten = rewrite(run, prompt, "synthesis-coverage-retry", kCoverageRetryNote, user);
  if (!rewritten) return;
  std::vector<AnswerLine> taken;
  for (const auto& line : rewritten->lines) {
    if (!line.supported) continue;
    bool adds = false;
    for (const auto& key : line.evidence_keys) {
      // A line is taken when it cites at least one required key that is not yet covered. With E3
      // and E4 missing, a line citing E3 and one citing both are taken, while a further line
      // citing E4 alone is not, because the set is updated as lines are taken.
      if (writer_holds_key(required, key) && !covered_keys.contains(key)) adds = true;
    }
    if (!adds) continue;
    for (const auto& key : line.evidence_keys) {
      if (writer_holds_key(required, key)) covered_keys.insert(key);
    }
    taken.push_back(line);
  }
  if (!taken.empty()) {
    // Done once there is something to add, so a rewrite that brought nothing leaves even an
    // unsupported draft as it was.
    clear_if_unsupported(draft);
    for (auto& line : taken) append_host_line(draft, std::move(line));
  }
}

// Coverage completion on the host: missing recording facts, then quotes of missing findings.
void complete_coverage(RunContext& run, std::span<const MemberRow> rows, AnswerDraft& draft,
                       std::span<const std::string> required, std::set<std::string>& covered_keys) {
  // Taken before any fact lines are added, so the loop below has to look at covered_keys again.
  const auto still_missing = keys_not_in(required, covered_keys);
  const auto recording_keys = whole_recording_keys(run);
  // Facts are compared with the lines themselves and not with the keys: a recording may be cited
  // already while a fact about it is still absent.
  const auto facts = missing_recording_facts(run, recording_keys, draft.lines);
  if (still_missing.empty() && facts.empty()) return;
  clear_if_unsupported(draft);
  for (const auto& group : facts) {
    append_host_line(draft, {group.text, group.evidence_keys, true, false, true});
    covered_keys.insert(group.evidence_keys.begin(), group.evidence_keys.end());
  }
  for (const auto& key : still_missing) {
    // Whole-recording keys are served by the facts above and get no quotation here.
    if (writer_holds_key(recording_keys, key) || covered_keys.contains(key)) continue;
    // Finds the first row with this key, which is enough to cover the key;
    // quote_uncarried_findings deals with its other rows later.
    const auto row =
        std::find_if(rows.begin(), rows.end(), [&](const MemberRow& r) { return r.evidence_key == key; });
    if (row == rows.end()) continue;
    append_host_line(draft,
                     {"\u201C" + std::string(base::trim(row->text)) + "\u201D", {key}, true, false, true});
    covered_keys.insert(key);
  }
}

// Findings no line carries get their quotation, unless another line already cites their key.
void quote_uncarried_findings(std::span<const MemberRow> rows, AnswerDraft& draft) {
  // Holds the lines that already carry a finding, taking the first such line for each row. Their
  // citations are used up by that finding and cannot excuse another one below.
  std::set<std::size_t> anchors;
  std::vector<bool> carried(rows.size(), false);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t l = 0; l < draft.lines.size(); ++l) {
      const auto& line = draft.lines[l];
      if (line.supported && writer_holds_key(line.evidence_keys, rows[r].evidence_key) &&
          ordered_word_coverage(rows[r].text, line.text) >= 0.8f) {
        carried[r] = true;
        anchors.insert(l);
        break;
      }
    }
  }
  // Counts, for each key, the supported lines that cite it without being one of those carriers.
  // Such a line may state a finding in the writer's own words, which the word test cannot see.
  std::map<std::string, std::size_t> other_citations;
  for (std::size_t l = 0; l < draft.lines.size(); ++l) {
    if (!draft.lines[l].supported || anchors.contains(l)) continue;
    std::set<std::string> distinct(draft.lines[l].evidence_keys.begin(), draft.lines[l].evidence_keys.end());
    for (const auto& key : distinct) ++other_citations[key];
  }
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (carried[r]) continue;
    auto& count = other_citations[rows[r].evidence_key];
    // Each of those citations excuses one uncarried row. If two rows of E2 are uncarried and one
    // other line cites E2, the first row is let through and the second gets its quotation.
    if (count > 0) {
      --count;
      continue;
    }
    append_host_line(
        draft,
        {"\u201C" + std::string(base::trim(rows[r].text)) + "\u201D", {rows[r].evidence_key}, true, false, true});
  }
}

// Briefing clean-up, contained lines, and a briefing with too few bullets becomes its findings' quotes.
void finish_lines(const SynthesisPrompt& prompt, AnswerDraft& draft) {
  // Has the last word on the draft's shape. In a briefing with at least one supported line the
  // unsupported ones are removed first; a draft without any support keeps its lines at this point,
  // so it is not emptied here.
  const auto& rows = prompt.finding_rows;
  if (prompt.briefing &&
      std::any_of(draft.lines.begin(), draft.lines.end(), [](const AnswerLine& l) { return l.supported; }))
    retain_supported_lines(draft.lines);
  drop_contained_lines(draft.lines);
  if (prompt.briefing) {
    // One finding wants no bullet, two want one, and three or more want two. The test for an empty
    // list keeps the subtraction from wrapping around to a huge number.
    const std::size_t wanted = rows.empty() ? 0 : std::min<std::size_t>(rows.size() - 1, 2);
    // Replaces the whole draft, the direct line included, with the findings' quotations.
    if (supported_bullets(draft.lines) < wanted) draft.lines = quote_answer_lines(rows);
  }
}

}  // namespace

// The order of steps matters. Rewrites that may replace the whole draft come first, then the steps
// that add lines for missing keys, and last the clean-up, which would otherwise be undone by a
// later replacement. Each step leaves the draft as it is when it has nothing to do or its call
// fails.
void complete_answer(RunContext& run, const SynthesisPrompt& prompt, std::string_view first_reply,
                     AnswerDraft& draft) {
  retry_support(run, prompt, first_reply, draft);
  retry_person_names(run, prompt, draft);
  retry_overview_shape(run, prompt, draft);

  const auto required = required_coverage_keys(run);
  std::set<std::string> covered_keys;
  // Read from the draft after the three rewrites, because any of them may have changed which keys
  // are cited.
  for (const auto& key : supported_cited_keys(draft.lines)) {
    if (writer_holds_key(required, key)) covered_keys.insert(key);
  }
  retry_coverage(run, prompt, draft, required, covered_keys);
  complete_coverage(run, prompt.finding_rows, draft, required, covered_keys);

  // Lines that only repeat findings earlier lines carry.
  drop_redundant_lines(draft.lines, prompt.finding_rows);
  // Runs after the redundant lines are gone, so citations on removed lines no longer excuse a
  // finding that nothing states.
  quote_uncarried_findings(prompt.finding_rows, draft);
  finish_lines(prompt, draft);
  // The steps above change lines without touching the text, so it is rebuilt once here.
  draft.text = sentence_texts(draft.lines);
}

// Returns the finished draft, or an error when the store fails, the model gives no reply or the
// reply holds no usable text. Failures after the first draft is read do not come back as errors: a
// failed rewrite leaves the draft that exists.
Result<AnswerDraft> write_answer(RunContext& run) {
  // 1. Run state.
  TRY(set_run_state(run, RunState::synthesizing, kWritingDetail));
  if (run.progress) run.progress(RunState::synthesizing, kWritingDetail);

  // 2. The ordinary budget is spent: the host answers from verified relations when it can.
  if (run.model_passes >= kHostAnswerAt) {
    // When the relations give no lines the run goes on to the steps below, even with the budget
    // spent.
    if (auto lines = relation_answer_lines(run)) return make_draft(std::move(*lines));
  }

  // 3. Background summaries (read first: a store error here fails the answer).
  std::string background = TRY(background_block(run));
  // 5. A host relation answer needs no model.
  if (auto lines = relation_answer_lines(run)) return make_draft(std::move(*lines));
  // 4, 6–8 and 11. Branch blocks, threads, required rows, orientation and the two texts.
  auto prompt = TRY(build_synthesis_prompt(run, std::move(background)));

  // 9. No evidence at all.
  if (prompt.allowed_keys.empty())
    return make_draft({AnswerLine{std::string(kNoEvidenceAnswer), {}, false, false}});

  // 10. A question only about recording facts is answered from them.
  if (!run.branches.empty() && !has_non_recording_fact_branch(run)) {
    // The empty line list makes all facts count as missing, so the full set comes back as the
    // answer. If there are none, the model writes the answer after all.
    const auto groups = missing_recording_facts(run, whole_recording_keys(run), {});
    if (!groups.empty()) return make_draft(fact_group_lines(groups));
  }

  // 12–13. Synthesis.
  const auto outcome = run_json_stage(run, "synthesis", prompt.system, prompt.user, 640, 0.2f);
  if (outcome.kind != StageOutcome::Kind::reply) return fail(uncoded, stage_failure_text(outcome));
  // Answer text is lines of prose; a reply that is empty, cut off before its first line, or a structure
  // (JSON, code) is not an answer, and its raw text is never shown as one.
  if (!reads_as_answer_text(outcome.text)) return fail(uncoded, std::string(kNoUsableAnswerDetail));
  AnswerDraft draft = read_synthesis_reply(run, prompt, outcome.text);
  // A reply can pass the text test and still leave no line, for example when nothing but markers
  // remains after stripping.
  if (draft.lines.empty()) return fail(uncoded, std::string(kNoUsableAnswerDetail));

  // 14–15. Checks, rewrites and host completion.
  complete_answer(run, prompt, drop_cut_off_tail(outcome.text), draft);

  // 16. Atomization, then the host's own check that every number and quotation is in what a line cites.
  atomize_answer(run, draft.lines);
  check_line_support(run, draft.lines);
  draft.text = sentence_texts(draft.lines);

  // 17. The answer in the question's language.
  run_language_pass(run, draft, prompt.finding_rows.size(), prompt.allowed_keys, prompt.finding_rows);
  // Rebuilt again because the language pass may have put rewritten lines in place of the checked
  // ones.
  draft.text = sentence_texts(draft.lines);
  return draft;
}

}  // namespace corvalune::discover
