/*
 * Turns the stored rows of a run back into typed records, so that the run can go on from its
 * branches, evidence and controller steps. The list readers give each_run_row a SELECT and a set
 * of error prefixes, and a callback decodes each row by column position, so a SELECT list and its
 * decoder have to change together. Evidence keys are read before branches, because
 * decode_branch_row copies a branch's accepted keys out of that table. A column of the wrong type
 * or with invalid UTF-8 fails the read, while readable text that does not parse mostly falls back
 * to a default.
 */
#include "discover/run/saved_readers.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "base/with_context.h"
#include "discover/words/claim_vocabulary.h"
#include "discover/run/branch_record.h"
#include "discover/run/row_reading.h"
#include "discover/run/run_texts.h"
#include "discover/run/text_matching.h"
#include "store/sqlite.h"

namespace corvalune::discover {
namespace {

using Json = nlohmann::json;

using Prefixes = RowPrefixes;
// One text for each stage of a read, preparing, reading and collecting, so an error tells which
// table and which stage failed.
constexpr Prefixes kResumableBranchEvidencePrefixes{"prepare resumable branch evidence",
                                           "read resumable branch evidence",
                                           "collect resumable branch evidence"};
constexpr Prefixes kResumableBranchPrefixes{"prepare resumable branches", "read resumable branches",
                                   "collect resumable branches"};
constexpr Prefixes kResumableEvidencePrefixes{"prepare resumable evidence", "read resumable evidence",
                                     "collect resumable evidence"};
constexpr Prefixes kResumableStepPrefixes{"prepare resumable controller steps", "read resumable controller steps",
                                 "collect resumable controller steps"};

// A text column read strictly: valid UTF-8 text, or the collect error.
Result<std::string> utf8_text(const store::Statement& row, int column) {
  auto text = TRY(row.column_strict_text(column));
  if (!base::is_valid_utf8(text)) return fail(uncoded, "Invalid UTF-8 in column " + std::to_string(column));
  return text;
}
// NULL comes back as an empty optional and skips the UTF-8 check; only text that is present can
// fail it.
Result<std::optional<std::string>> optional_utf8_text(const store::Statement& row, int column) {
  auto text = TRY(row.column_strict_optional_text(column));
  if (text && !base::is_valid_utf8(*text))
    return fail(uncoded, "Invalid UTF-8 in column " + std::to_string(column));
  return text;
}

}  // namespace

FoundBy parse_found_by(std::string_view text) {
  return found_by_from_word(base::ascii_lower(base::trim(text))).value_or(FoundBy::similar);
}

// Works in two passes: the columns first, then contract_complete from the texts as stored. The
// second pass cannot use the decoded fields alone, since a blank coverage and an unknown coverage
// word both leave coverage_all false, yet only the blank one makes the contract incomplete.
Result<SavedBranch> decode_branch_row(const store::Statement& row, const BranchEvidenceTable& evidence,
                                      std::string_view question, const StateContractCheck& contract_check) {
  // Columns as read_resumable_branches selects them, decoded in the order that names the first bad one.
  SavedBranch b;
  // A negative index is held at 0, because casting -1 straight to unsigned would give
  // 18446744073709551615.
  b.index = static_cast<std::uint64_t>(std::max<std::int64_t>(0, TRY(row.column_strict_int64(0))));
  b.queries = string_list_or_empty(TRY(utf8_text(row, 2)));
  // Both words stay in locals after they become flags. The completeness check below needs to know
  // whether they were blank, and an answer_from that parses to passage also demands a speaker
  // binding that parses.
  const std::string answer_from = TRY(utf8_text(row, 4));
  const std::string coverage = TRY(utf8_text(row, 5));
  b.answer_from_recording = kAnswerSourceWords.parse_folded(answer_from) == AnswerSource::recording;
  b.coverage_all = kCoverageWords.parse_folded(coverage) == Coverage::all;
  // An unknown status word reads as pending, the same value a new SavedBranch starts with, and
  // does not fail the row.
  b.status = parse_branch_status(TRY(utf8_text(row, 6))).value_or(BranchStatus::pending);
  b.claim_act = TRY(optional_utf8_text(row, 10));
  b.claim_template = TRY(optional_utf8_text(row, 11));
  b.answer_kind = TRY(optional_utf8_text(row, 12));
  // Held back until the subject anchor has been read, since a mode that does not parse is inferred
  // from the anchor.
  const std::string mode_text = TRY(utf8_text(row, 13));
  b.subject_anchor = TRY(optional_utf8_text(row, 14));
  b.speaker_binding = TRY(optional_utf8_text(row, 15));
  b.speaker_anchor = TRY(optional_utf8_text(row, 16));
  b.timeframe = parse_branch_timeframe(TRY(optional_utf8_text(row, 17)).value_or(""));
  b.claim_relations = ClaimEvidenceRelationView::parse_list(TRY(utf8_text(row, 21)))
                          .value_or(std::vector<ClaimEvidenceRelationView>{});
  b.evidence_assessment =
      EvidenceAssessment::from_json(TRY(utf8_text(row, 22))).value_or(EvidenceAssessment{});
  b.label = TRY(utf8_text(row, 1));
  b.requirement = TRY(optional_utf8_text(row, 3));
  b.status_reason = TRY(optional_utf8_text(row, 7));
  // Clamped to the range of the 32-bit field before the cast: -3 becomes 0 and 5000000000 becomes
  // 4294967295 instead of wrapping.
  b.rounds = static_cast<std::uint32_t>(std::clamp<std::int64_t>(TRY(row.column_strict_int64(8)), 0,
                                                                 std::numeric_limits<std::uint32_t>::max()));
  b.repaired = TRY(row.column_strict_int64(9)) != 0;
  b.verified_quote = TRY(optional_utf8_text(row, 19));
  b.verified_conflict = TRY(row.column_strict_int64(20)) != 0;
  b.exhaustive_checked = TRY(row.column_strict_int64(18)) != 0;
  // The state contract is kept only if it parses and the check accepts it for this question;
  // otherwise the field stays unset and the row still decodes.
  if (auto text = TRY(optional_utf8_text(row, 23))) {
    // An empty contract_check, the default of read_resumable_branches, accepts every contract that
    // parses. It is tested first because calling an empty std::function throws.
    if (auto contract = StateContract::from_json(*text);
        contract && (!contract_check || contract_check(*contract, question)))
      b.state_contract = std::move(*contract);
  }
  // A branch without accepted evidence has no entry in the table, so find is used and the key list
  // simply stays empty.
  if (auto keys = evidence.find(b.index); keys != evidence.end()) b.accepted_keys = keys->second;

  // Contract completeness, from the raw texts.
  const bool speaker_ok = kAnswerSourceWords.parse(base::trim(answer_from)) != AnswerSource::passage ||
                          (b.speaker_binding && kSpeakerBindingWords.parse(*b.speaker_binding));
  auto mode = parse_subject_binding_mode(mode_text);
  const bool anchor_present = b.subject_anchor.has_value();
  const bool anchor_filled = anchor_present && !base::is_blank(*b.subject_anchor);
  bool subject_ok = false;
  // With an unreadable mode the anchor decides. No anchor gives none and passes, a filled anchor
  // gives identity and passes, and an anchor that is present but blank gives identity and fails.
  if (!mode) {
    mode = anchor_present ? SubjectBindingMode::identity : SubjectBindingMode::none;
    subject_ok = !anchor_present || anchor_filled;
  } else if (*mode == SubjectBindingMode::none) {
    // Mode none together with an anchor is a contradiction, so even a blank anchor makes the
    // contract incomplete here.
    subject_ok = !anchor_present;
  } else {
    // Each remaining mode binds the subject to something, so it needs an anchor with visible text.
    subject_ok = anchor_filled;
  }
  b.subject_binding_mode = *mode;
  // A recognised claim act or a recognised template is enough to make the answer kind mandatory
  // below. With neither, the answer kind is not looked at.
  const bool claim_known = (b.claim_act && parse_claim_act(*b.claim_act)) ||
                           (b.claim_template && normalize_claim_template(*b.claim_template));
  // For answer_from and coverage any non-blank word is enough, even one that parses to nothing;
  // the answer kind, once required, has to parse.
  b.contract_complete = speaker_ok && !base::is_blank(answer_from) && !base::is_blank(coverage) &&
                        subject_ok && (!claim_known || (b.answer_kind && parse_answer_kind(*b.answer_kind)));
  return b;
}

// Expects the sixteen columns in the order read_saved_evidence selects them. The last two,
// word_start and word_end, come from the evidence row and not from the utterance, although both
// are stored in e.utterance.
Result<SavedEvidenceRow> decode_evidence_row(const store::Statement& row) {
  SavedEvidenceRow e;
  e.evidence_key = TRY(utf8_text(row, 0));
  e.chunk_id = TRY(utf8_text(row, 1));
  // A REAL or INTEGER score; text, a blob or NULL is an invalid column type.
  if (row.column_is_null(2) || row.column_strict_text(2) || row.column_strict_optional_blob(2))
    return fail(uncoded, std::string("Invalid column type at index: 2, name: score"));
  // Only INTEGER and REAL are left at this point. The strict integer read succeeds for an INTEGER
  // and its failure marks a REAL, so a stored 1 becomes 1.0 and 0.75 is read as a double before
  // both narrow to float.
  auto integer = row.column_strict_int64(2);
  e.score = static_cast<float>(integer ? static_cast<double>(*integer) : row.column_double(2));
  e.found_by = parse_found_by(TRY(utf8_text(row, 3)));
  e.recording_id = TRY(row.column_strict_int64(4));
  e.recording_title = TRY(optional_utf8_text(row, 5));
  e.recording_start = TRY(row.column_strict_int64(6));
  e.utterance.stable_id = TRY(utf8_text(row, 7));
  e.utterance.source = TRY(utf8_text(row, 8));
  e.utterance.speaker = TRY(optional_utf8_text(row, 9));
  e.utterance.start_ms = TRY(row.column_strict_int64(10));
  e.utterance.end_ms = TRY(row.column_strict_int64(11));
  e.utterance.ts = TRY(row.column_strict_int64(12));
  e.utterance.text = TRY(utf8_text(row, 13));
  e.utterance.word_start = TRY(row.column_strict_int64(14));
  e.utterance.word_end = TRY(row.column_strict_int64(15));
  return e;
}

Result<SavedStep> decode_step_row(const store::Statement& row) {
  // Each column read before the record is built: a failed read inside a braced initializer would leave
  // the members built before it undestroyed.
  auto step = TRY(row.column_strict_int64(0));
  auto kind = TRY(utf8_text(row, 1));
  auto detail = TRY(optional_utf8_text(row, 2));
  auto text = TRY(utf8_text(row, 3));
  // The initializer is positional and three of the four members are string types, so this order
  // has to follow the declaration of SavedStep: step, action, need, recording_ids.
  return SavedStep{step, std::move(kind), std::move(detail), std::move(text)};
}

// Expects step, action, branch, query, need, recordings and evidence, in that order. Unlike
// decode_step_row it parses the two lists here and holds a negative step at 0, where the other
// keeps the signed number and the raw JSON.
Result<ControllerStep> decode_view_step_row(const store::Statement& row) {
  ControllerStep step;
  step.step = static_cast<std::uint64_t>(std::max<std::int64_t>(0, TRY(row.column_strict_int64(0))));
  step.action = TRY(utf8_text(row, 1));
  // A step may belong to no branch. NULL skips the strict integer read and leaves branch_index as
  // constructed.
  if (!row.column_is_null(2))
    step.branch_index =
        static_cast<std::uint64_t>(std::max<std::int64_t>(0, TRY(row.column_strict_int64(2))));
  step.query = TRY(optional_utf8_text(row, 3));
  step.need = TRY(optional_utf8_text(row, 4));
  // A recordings list that does not parse becomes an empty list, so one damaged text does not lose
  // the step.
  step.recordings = parse_id_list_json(TRY(utf8_text(row, 5))).value_or(std::vector<std::int64_t>{});
  step.evidence = string_list_or_empty(TRY(utf8_text(row, 6)));
  return step;
}

// Columns 5 and 6 are read only for an unsupported sentence that has a reason, so bad text in them
// cannot fail any other sentence.
Result<AnswerSentence> decode_answer_sentence_row(const store::Statement& row) {
  AnswerSentence sentence;
  sentence.text = TRY(utf8_text(row, 0));
  sentence.evidence = string_list_or_empty(TRY(utf8_text(row, 1)));
  sentence.supported = TRY(row.column_strict_int64(2)) != 0;
  sentence.bullet = TRY(row.column_strict_int64(3)) != 0;
  // The reason column is always read, so invalid UTF-8 there fails the row even for a supported
  // sentence, which then drops the reason.
  if (auto reason = TRY(optional_utf8_text(row, 4)); reason && !sentence.supported) {
    sentence.reason = std::move(reason);
    // The reason's template and quoted words, kept only while they still say what the reason says.
    if (auto said = TRY(optional_utf8_text(row, 5))) {
      // The template is rendered and compared with the stored reason. If the JSON does not parse
      // or the texts differ, only the template is cleared and the plain reason stays.
      if (auto parsed = base::json::parse(*said)) sentence.reason_sentence = base::read_sentence(*parsed);
      if (sentence.reason_sentence.text() != *sentence.reason) sentence.reason_sentence = {};
    }
    sentence.rewrites = TRY(optional_utf8_text(row, 6));
  }
  return sentence;
}

Result<ResumableScope> read_resumable_scope(store::Connection& db, std::int64_t run_id) {
  // The read sits in a lambda so that each early return inside it, from TRY or from the missing
  // row, passes through the one place below that adds the scope context.
  auto read = [&]() -> Result<ResumableScope> {
    auto statement = TRY(db.prepare(
        "SELECT resolved_question, recording_scope_searchable, recording_scope_overview FROM research_runs "
        "WHERE id = ?1"));
    TRY(statement.bind(1, run_id));
    // A run id that matches no row is an error, not an empty scope.
    if (!TRY(statement.step())) return fail(uncoded, std::string(kNoRowText));
    auto scope_text = TRY(optional_utf8_text(statement, 0));
    const bool first = TRY(statement.column_strict_int64(1)) != 0;
    const bool second = TRY(statement.column_strict_int64(2)) != 0;
    return ResumableScope{std::move(scope_text), first, second};
  };
  auto scope = read();
  if (!scope) return base::fail_context(kRestoreScopeContext, scope.error());
  return scope;
}

// Keys are ordered by the number after their first character, so E2 comes before E10, where plain
// text order would put E10 first. That order carries over into accepted_keys, and
// passages_containing_quote returns the first match in the list it gets.
Result<BranchEvidenceTable> read_resumable_branch_evidence(store::Connection& db, std::int64_t run_id) {
  BranchEvidenceTable table;
  TRY(each_run_row(db,
               "SELECT branch_index, evidence_key FROM research_branch_evidence WHERE run_id = ?1 "
               "ORDER BY branch_index, CAST(SUBSTR(evidence_key, 2) AS INTEGER)",
               run_id, kResumableBranchEvidencePrefixes, [&](store::Statement& row) -> Result<void> {
                 const auto index = static_cast<std::uint64_t>(TRY(row.column_strict_int64(0)));
                 table[index].push_back(TRY(utf8_text(row, 1)));
                 return {};
               }));
  return table;
}

// Branch indexes must run 0, 1, 2 and so on without a hole or a repeat, so that a branch's index
// is also its position in the returned vector.
Result<std::vector<SavedBranch>> read_resumable_branches(store::Connection& db, std::int64_t run_id,
                                                         const BranchEvidenceTable& evidence,
                                                         const std::optional<std::string>& resolved_question,
                                                         std::string_view question,
                                                         const StateContractCheck& contract_check) {
  // A resolved question takes the place of the original one when state contracts are checked. This
  // is a view, so it relies on the caller's strings living through the call.
  const std::string_view asked = resolved_question ? std::string_view(*resolved_question) : question;
  std::vector<SavedBranch> branches;
  bool gap = false;
  TRY(each_run_row(
      db,
      "SELECT branch_index, label, queries, requirement, answer_from, coverage, status, status_reason, "
      "rounds, repaired, claim_act, claim_template, answer_kind, subject_binding_mode, subject_anchor, "
      "speaker_binding, speaker_anchor, timeframe, exhaustive_checked, verified_quote, "
      "verified_conflict, claim_relations, evidence_assessment, state_contract "
      "FROM research_branches WHERE run_id = ?1 ORDER BY branch_index",
      run_id, kResumableBranchPrefixes, [&](store::Statement& row) -> Result<void> {
        // Rows after the first gap are not decoded, so a bad column in one of them cannot replace
        // the gap error.
        if (gap) return {};
        auto branch = TRY(decode_branch_row(row, evidence, asked, contract_check));
        // With indexes 0, 1, 3 the third row meets size 2 and sets the gap; a repeated 0, 1, 1
        // stops at the same place. The callback still reports success, and the failure is raised
        // after the walk.
        if (branch.index != branches.size()) {
          gap = true;
          return {};
        }
        branches.push_back(std::move(branch));
        return {};
      }));
  // Returned from outside each_run_row, so the text goes out as it stands, without a row prefix.
  // The branches read before the gap are dropped.
  if (gap) return fail(uncoded, std::string(kLedgerNotContiguousText));
  return branches;
}

Result<std::vector<SavedEvidenceRow>> read_resumable_evidence(store::Connection& db, std::int64_t run_id) {
  return read_saved_evidence(db, run_id, kResumableEvidencePrefixes);
}

// The ordering keeps the rows of one key next to each other and in passage order, which
// group_saved_passages depends on.
Result<std::vector<SavedEvidenceRow>> read_saved_evidence(store::Connection& db, std::int64_t run_id,
                                                          const RowPrefixes& prefixes) {
  std::vector<SavedEvidenceRow> rows;
  TRY(each_run_row(
      db,
      "SELECT e.evidence_key, e.chunk_id, e.score, e.found_by, e.session_id, s.title, s.started_at, "
      "u.stable_id, u.source, u.speaker, u.start_ms, u.end_ms, u.ts, u.text, e.word_start, e.word_end "
      "FROM research_evidence e JOIN sessions s ON s.id = e.session_id "
      "JOIN utterances u ON u.session_id = e.session_id AND u.stable_id = e.stable_id "
      "WHERE e.run_id = ?1 ORDER BY CAST(SUBSTR(e.evidence_key, 2) AS INTEGER), e.row_position",
      run_id, prefixes, [&](store::Statement& row) -> Result<void> {
        rows.push_back(TRY(decode_evidence_row(row)));
        return {};
      }));
  return rows;
}

Result<std::vector<SavedStep>> read_resumable_steps(store::Connection& db, std::int64_t run_id) {
  std::vector<SavedStep> steps;
  TRY(each_run_row(db,
               "SELECT step, action, need, recording_ids FROM research_controller_steps WHERE run_id = ?1 "
               "ORDER BY step",
               run_id, kResumableStepPrefixes, [&](store::Statement& row) -> Result<void> {
                 steps.push_back(TRY(decode_step_row(row)));
                 return {};
               }));
  return steps;
}

// Only the last passage is compared, so rows of one passage must be adjacent. Rows (E1, c1), (E1,
// c1), (E2, c1) give two passages, the first with two utterances; the same pair turning up again
// later would start a new one.
std::vector<EvidencePassage> group_saved_passages(const std::vector<SavedEvidenceRow>& rows,
                                                  std::vector<std::string>* keys) {
  std::vector<EvidencePassage> passages;
  std::vector<std::string> passage_keys;
  for (const auto& row : rows) {
    // The emptiness test has to come first, because back() on an empty vector is undefined.
    if (!passages.empty() && passage_keys.back() == row.evidence_key &&
        passages.back().chunk_id == row.chunk_id) {
      passages.back().rows.push_back(row.utterance);
      continue;
    }
    // Title, score, match kind and the other passage fields come from the row that opens the
    // passage; later rows add only their utterance.
    EvidencePassage passage;
    passage.chunk_id = row.chunk_id;
    passage.rows.push_back(row.utterance);
    passage.title = row.recording_title;
    passage.recording_id = row.recording_id;
    passage.started_at = row.recording_start;
    passage.score = row.score;
    passage.match_kind = row.found_by;
    passages.push_back(std::move(passage));
    passage_keys.push_back(row.evidence_key);
  }
  // Replaces whatever the caller's vector held. Entry i is the key of passage i, since both
  // vectors grow together.
  if (keys) *keys = std::move(passage_keys);
  return passages;
}

std::optional<std::string> passages_containing_quote(
    std::span<const std::string> accepted_keys,
    const std::function<std::optional<std::string>(const std::string& key)>& passage_text,
    std::string_view quotation) {
  // Stops at the first match, so passage_text is not called for the keys after it.
  for (const auto& key : accepted_keys) {
    auto text = passage_text(key);
    if (text && normalized_contains(quotation, *text)) return key;
  }
  return std::nullopt;
}

Result<SelectedContextView> summarise_ledger(const std::string& chat_key, std::string_view ledger_json) {
  auto ledger = TRY(base::json::parse(ledger_json));
  // at and get throw on a missing field or a wrong type. The catch below turns that into a failed
  // Result with its own prefix, while text that is not JSON has already returned through TRY.
  try {
    SelectedContextView view;
    view.chat_key = chat_key;
    for (const auto& item : ledger.at("documents")) {
      LedgerDocument document;
      document.id = item.at("id").get<std::int64_t>();
      document.name = item.at("name").get<std::string>();
      document.digest = item.at("digest").get<std::string>();
      document.bytes = item.at("bytes").get<std::uint64_t>();
      // The one document field that may be missing; an explicit null counts the same.
      if (auto it = item.find("meeting_id"); it != item.end() && !it->is_null())
        document.meeting_id = it->get<std::int64_t>();
      view.documents.push_back(std::move(document));
    }
    for (const auto& item : ledger.at("findings")) {
      view.findings.push_back({item.at("document_id").get<std::int64_t>(), item.at("name").get<std::string>(),
                               item.at("heading").get<std::string>(), item.at("start").get<std::uint64_t>(),
                               item.at("end").get<std::uint64_t>(), item.at("quote").get<std::string>(),
                               item.at("claim").get<std::string>()});
    }
    const auto& sections = ledger.at("sections");
    view.state = ledger.at("state").get<std::string>();
    view.read = ledger.at("cursor").get<std::uint64_t>();
    view.total = sections.size();
    // The cursor is a zero-based position: with 3 sections, 1 names the second. At 3 everything is
    // read and current_file stays unset; without the test, at would throw and fail the whole
    // ledger.
    if (view.read < view.total) view.current_file = sections.at(view.read).at("name").get<std::string>();
    view.unresolved = ledger.at("unresolved").get<std::uint64_t>();
    const auto& plan = ledger.at("plan");
    // A null plan counts as including transcripts, but the plan field itself has to be there.
    view.transcripts = plan.is_null() ? true : plan.at("transcripts").get<bool>();
    return view;
  } catch (const std::exception& error) {
    return fail(uncoded, std::string("read selected-context ledger: ") + error.what());
  }
}

}  // namespace corvalune::discover
