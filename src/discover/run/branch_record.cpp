/*
 * Moves a run's branches between three forms: the live run, the memory that the run-status rules
 * read, and database rows. A branch's position in the run ties everything together, as it is the
 * key of the contract maps, the index into the memory and part of the row key. Both writers first
 * build the basic memory, then bind a row from the run and that memory inside one immediate
 * transaction. The fuller memory adds passages, quotes and verification counts on top of the basic
 * one. The small text converters supply the column forms of timeframes and binding modes.
 */
#include "discover/run/branch_record.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "discover/words/planning_texts.h"
#include "discover/words/planning_words.h"
#include "discover/run/run_context.h"
#include "discover/run/run_state.h"
#include "store/sql.h"
#include "store/store_handle.h"

namespace corvalune::discover {
namespace {

using OrderedJson = nlohmann::ordered_json;

// A decimal integer: one optional leading sign, then digits only.
std::optional<std::int64_t> parse_decimal(std::string_view text) {
  // std::from_chars takes a leading minus but no plus, so the plus is removed by hand. The second
  // test is needed because "+-5" would otherwise shrink to "-5" and be accepted.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  // A lone "+" has become empty by now, and a lone "-" has no digits; neither is a number.
  if (text.empty() || text == "-") return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both conditions matter: "12x" converts without an error but stops before the x, while
  // 9223372036854775808 is all digits but does not fit in 64 signed bits. Such values are refused,
  // not cut or clamped.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Turns exceptions from the JSON library into an ordinary error result, so the writers can leave
// through their normal failure path with the transaction ended. build() runs inside the try as
// well, so a throw while making the value is covered along with one while serializing it.
template <class F>
Result<std::string> encode(F&& build) {
  try {
    return base::json::to_compact_string(build());
  } catch (const std::exception& error) {
    return fail(uncoded, error.what());
  }
}

// Keeps "no entry" apart from "empty entry": a branch missing from the map gives nullopt, which is
// stored as NULL, while an empty string in the map stays a present value.
std::optional<std::string> find_text(const std::map<std::uint64_t, std::string>& map, std::uint64_t index) {
  auto found = map.find(index);
  if (found == map.end()) return std::nullopt;
  return found->second;
}

// The branches as the run-status rules read them (at planning and resume a branch holds no accepted keys
// or dropped passages yet, so it reads as unsearched).
RunMemory status_memory(const RunContext& run) {
  RunMemory memory;
  const auto& contracts = run.contracts;
  auto text_of = [](const std::map<std::uint64_t, std::string>& map,
                    std::uint64_t index) -> std::optional<std::string> {
    auto found = map.find(index);
    if (found == map.end()) return std::nullopt;
    return found->second;
  };
  memory.matching.question = run.question;
  memory.matching.switches = run.switches;
  // States are appended in run order without skipping any, so memory.branches[i] describes
  // run.branches[i]. run_memory and bind_row depend on that match.
  for (std::uint64_t index = 0; index < run.branches.size(); ++index) {
    const auto& branch = run.branches[index];
    BranchRunState state;
    state.status = branch.status;
    state.accepted_keys = branch.evidence_keys;
    state.answer_from_recording = branch.answer_from_recording;
    state.coverage_all = branch.coverage_all;
    state.requirement = branch.requirement;
    state.rounds = branch.rounds;
    state.discarded = branch.discarded;
    if (auto act = run.branch_claim_acts.find(index); act != run.branch_claim_acts.end())
      state.claim_act = std::string(word_of(act->second));
    state.claim_template = text_of(contracts.claim_templates, index);
    state.answer_kind = text_of(contracts.answer_kinds, index);
    state.subject_anchor = text_of(contracts.subject_anchors, index);
    // A mode is copied only when one is recorded; otherwise the field keeps its own default. The
    // fallback to identity or none is applied in bind_row, for the stored row alone.
    if (auto mode = contracts.subject_binding_modes.find(index);
        mode != contracts.subject_binding_modes.end())
      state.subject_binding_mode = mode->second;
    state.speaker_binding = text_of(contracts.speaker_bindings, index);
    state.speaker_anchor = text_of(contracts.speaker_anchors, index);
    state.verified_conflict = contracts.verified_conflicts.contains(index);
    state.exhaustive_result = contracts.exhaustive_checked.contains(index) ? 1 : 0;
    memory.branches.push_back(std::move(state));
    if (auto relations = contracts.claim_relations.find(index); relations != contracts.claim_relations.end())
      memory.matching.claim_relations[index] = relations->second;
    // Reads the answer kind back from the stored element because state was moved from when it was
    // appended. Like the relations above and the speaker anchor below, it enters the matching map
    // only if the branch has one, so an absent key means no entry.
    if (auto kind = memory.branches.back().answer_kind) memory.matching.answer_kinds[index] = *kind;
    if (auto anchor = text_of(contracts.speaker_anchors, index))
      memory.matching.speaker_anchors[index] = *anchor;
  }
  return memory;
}

}  // namespace

// Starts from status_memory and adds what row writing does not use: the resolved question, the
// asker, the evidence passages, the checked quotes, a profile reader and the verification results.
// A caller that needs passages must use this function, since status_memory leaves them out.
RunMemory run_memory(const RunContext& run) {
  RunMemory memory = status_memory(run);
  memory.matching.resolved_question = run.resolved_question;
  memory.matching.asker_name = run.asker_name;
  for (const auto& entry : run.evidence.entries()) {
    MatchingPassage passage{entry.passage.recording_id, {}};
    for (const auto& row : entry.passage.rows) passage.utterances.push_back({row.text, row.speaker});
    memory.matching.passages.emplace(entry.key, std::move(passage));
  }
  for (const auto& [index, quote] : run.contracts.verified_quotes)
    memory.matching.checked_answer_spans.emplace(index, quote);
  // The callback captures the store pointer by value, so it does not hold on to run itself. The
  // store still has to outlive every use of the returned memory.
  store::StoreHandle* store = run.store;
  memory.matching.read_profile = [store](std::int64_t id) -> Result<std::optional<RecordingProfile>> {
    // A run without a store answers "no profile" as a success, not as an error.
    if (!store) return std::optional<RecordingProfile>();
    return read_recording_profile(*store, id);
  };
  for (std::uint64_t index = 0; index < memory.branches.size(); ++index) {
    BranchRunState& state = memory.branches[index];
    if (auto counts = run.verification.speaker_counts.find(index); counts != run.verification.speaker_counts.end()) {
      state.speaker_binding_checks = counts->second.checks;
      state.speaker_binding_rejections = counts->second.rejections;
      state.speaker_binding_unavailable = counts->second.unavailable;
    }
    // status_memory does not fill this in, so the assessment that bind_row writes is worked out
    // without the availability recorded by an earlier save.
    if (auto assessed = run.contracts.assessments.find(index); assessed != run.contracts.assessments.end())
      state.recorded_availability = assessed->second.availability;
  }
  return memory;
}

namespace {

// Why a row was not bound: one of its JSON values could not be encoded (the text says which, and is
// reported as it is) or the statement refused a value.
enum class RowFailure { bind, encode };
using RowError = Error<RowFailure>;

// The 25 values of one row, bound in column order.
Result<void, RowError> bind_row(store::Statement& statement, RunContext& run, const RunMemory& memory,
                                std::uint64_t index) {
  // index must name a branch of this run, and memory must have been built from the same run, or
  // the two would describe different branches. All values that can fail to encode are prepared
  // before bind_all, so an encoding failure leaves the statement unbound.
  const auto& branch = run.branches[index];
  const auto& contracts = run.contracts;

  // Stands in for a branch that has no relations, so the column gets an empty JSON array instead
  // of NULL.
  std::vector<ClaimEvidenceRelationView> none;
  auto relations_found = contracts.claim_relations.find(index);
  auto relations = write_claim_relations_json(
      relations_found == contracts.claim_relations.end() ? none : relations_found->second);
  if (!relations) {
    // The message is complete here. The encode kind tells the callers to pass it on without
    // wrapping it in their own format.
    return fail(RowFailure::encode, fmt::format(kEncodeClaimRelationsFormat, relations.error().text()));
  }
  // Derived afresh from the memory at each write; contracts.assessments is not consulted here.
  const auto [availability, sufficiency] = branch_status(memory, index);
  auto assessment = write_evidence_assessment_json(availability, sufficiency);
  if (!assessment) {
    return fail(RowFailure::encode, fmt::format(kEncodeAssessmentFormat, assessment.error().text()));
  }
  const std::string queries = base::json::to_compact_string(nlohmann::json(branch.queries));

  std::optional<std::string> claim_act;
  if (auto act = run.branch_claim_acts.find(index); act != run.branch_claim_acts.end())
    claim_act = std::string(word_of(act->second));
  const auto anchor = find_text(contracts.subject_anchors, index);
  // The stored mode follows the anchor. Without an anchor it is none, even if a mode was recorded;
  // with an anchor and no recorded mode it is identity; with both, the recorded mode is used. A
  // branch recorded as referent but lacking an anchor is therefore stored as "none".
  SubjectBindingMode mode = SubjectBindingMode::none;
  if (anchor) {
    auto recorded = contracts.subject_binding_modes.find(index);
    mode =
        recorded == contracts.subject_binding_modes.end() ? SubjectBindingMode::identity : recorded->second;
  }
  auto timeframe = contracts.branch_timeframes.find(index);
  std::optional<std::string> state_contract;
  if (auto contract = contracts.state_contracts.find(index); contract != contracts.state_contracts.end()) {
    // A contract that cannot be encoded is stored as none rather than failing the write.
    if (auto text = write_state_time_fields(contract->second)) state_contract = *text;
  }
  std::optional<std::string> verified_quote = find_text(contracts.verified_quotes, index);

  // Argument n fills parameter ?n in both kInsertBranch and kUpdateBranch, from run_id at ?1 to
  // state_contract at ?25. A new or moved value must change at the same place here and in both
  // statements, or later values land in the wrong columns. Flags are stored as 1 or 0, and a
  // branch without a timeframe entry as "none".
  auto bound = statement.bind_all(
      run.run_id, static_cast<std::int64_t>(index), branch.label, queries, to_text(branch.status),
      branch.status_reason, static_cast<std::int64_t>(branch.rounds), branch.requirement,
      branch.answer_from_recording ? "recording" : "passage", branch.coverage_all ? "all" : "one",
      static_cast<std::int64_t>(branch.repaired ? 1 : 0), claim_act,
      find_text(contracts.claim_templates, index), find_text(contracts.answer_kinds, index), to_text(mode),
      anchor, find_text(contracts.speaker_bindings, index), find_text(contracts.speaker_anchors, index),
      timeframe_text(timeframe == contracts.branch_timeframes.end() ? BranchTimeframe::any()
                                                                    : timeframe->second),
      static_cast<std::int64_t>(contracts.exhaustive_checked.contains(index) ? 1 : 0), verified_quote,
      static_cast<std::int64_t>(contracts.verified_conflicts.contains(index) ? 1 : 0), *relations,
      *assessment, state_contract);
  // Carries the bare database message, because only the caller knows whether it was recording or
  // updating the branch and adds that wording.
  if (!bound) return fail(RowFailure::bind, std::move(bound).error());
  return {};
}

// Writing a plan again updates the existing rows in place instead of failing on the key. The
// update takes NULLs from the new values too, so a contract entry that has gone since the last
// write also disappears from the row.
constexpr std::string_view kInsertBranch =
    "INSERT INTO research_branches (run_id, branch_index, label, queries, status, status_reason, rounds, "
    "requirement, answer_from, coverage, repaired, claim_act, claim_template, answer_kind, "
    "subject_binding_mode, subject_anchor, speaker_binding, speaker_anchor, timeframe, exhaustive_checked, "
    "verified_quote, verified_conflict, claim_relations, evidence_assessment, state_contract) VALUES (?1, "
    "?2, "
    "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, "
    "?25) ON CONFLICT(run_id, branch_index) DO UPDATE SET label = excluded.label, queries = "
    "excluded.queries, "
    "status = excluded.status, status_reason = excluded.status_reason, rounds = excluded.rounds, requirement "
    "= "
    "excluded.requirement, answer_from = excluded.answer_from, coverage = excluded.coverage, repaired = "
    "excluded.repaired, claim_act = excluded.claim_act, claim_template = excluded.claim_template, "
    "answer_kind = "
    "excluded.answer_kind, subject_binding_mode = excluded.subject_binding_mode, subject_anchor = "
    "excluded.subject_anchor, speaker_binding = excluded.speaker_binding, speaker_anchor = "
    "excluded.speaker_anchor, timeframe = excluded.timeframe, exhaustive_checked = "
    "excluded.exhaustive_checked, "
    "verified_quote = excluded.verified_quote, verified_conflict = excluded.verified_conflict, "
    "claim_relations "
    "= excluded.claim_relations, evidence_assessment = excluded.evidence_assessment, state_contract = "
    "excluded.state_contract";

// Shares its parameter numbers with kInsertBranch so that bind_row can serve both. In SQLite an
// UPDATE that matches no row still succeeds, so insert_branches must have written the row
// beforehand.
constexpr std::string_view kUpdateBranch =
    "UPDATE research_branches\n"
    "                     SET label = ?3, queries = ?4, status = ?5, status_reason = ?6,\n"
    "                         rounds = ?7, requirement = ?8, answer_from = ?9,\n"
    "                         coverage = ?10, repaired = ?11, claim_act = ?12,\n"
    "                         claim_template = ?13, answer_kind = ?14,\n"
    "                         subject_binding_mode = ?15, subject_anchor = ?16,\n"
    "                         speaker_binding = ?17, speaker_anchor = ?18,\n"
    "                         timeframe = ?19, exhaustive_checked = ?20,\n"
    "                         verified_quote = ?21, verified_conflict = ?22,\n"
    "                         claim_relations = ?23, evidence_assessment = ?24, state_contract = ?25\n"
    "                     WHERE run_id = ?1 AND branch_index = ?2";
constexpr std::string_view kClearBranchEvidence =
    "DELETE FROM research_branch_evidence\n"
    "                     WHERE run_id = ?1 AND branch_index = ?2";
// OR IGNORE skips a row that would break a uniqueness constraint instead of failing the whole
// save.
constexpr std::string_view kInsertBranchEvidence =
    "INSERT OR IGNORE INTO research_branch_evidence(\n"
    "                             run_id, branch_index, evidence_key)\n"
    "                         VALUES(?1, ?2, ?3)";

}  // namespace

// parse_branch_timeframe reverses this. A window from 100 to 200 becomes "window:100..200" and
// reads back equal, and an open end survives as well, since kOpenEnd is written as a plain integer
// that still fits when parsed. The switch has no default label, which lets a compiler warn when a
// new kind is not handled.
std::string timeframe_text(const BranchTimeframe& timeframe) {
  switch (timeframe.kind) {
    case BranchTimeframe::Kind::any:
      return "none";
    case BranchTimeframe::Kind::recent:
      return "recent";
    case BranchTimeframe::Kind::window:
      return fmt::format("window:{}..{}", timeframe.from, timeframe.to);
  }
  return "none";
}

std::string timeframe_debug_text(const BranchTimeframe& timeframe) {
  switch (timeframe.kind) {
    case BranchTimeframe::Kind::any:
      return "Any";
    case BranchTimeframe::Kind::recent:
      return "Recent";
    case BranchTimeframe::Kind::window:
      // Doubled braces print as single ones: 5 and 9 give "Window { from: 5, to: 9 }". This form
      // is not for storage, as parse_branch_timeframe would read it as no limit.
      return fmt::format("Window {{ from: {}, to: {} }}", timeframe.from, timeframe.to);
  }
  return "Any";
}

BranchTimeframe parse_branch_timeframe(std::string_view text) {
  const auto trimmed = base::trim(text);
  // 7 is the length of "window:".
  if (trimmed.size() >= 7 && trimmed.starts_with("window:")) {
    const auto rest = trimmed.substr(7);
    // Splits at the first "..", so "window:-5..10" gives -5 and 10. Spaces around the numbers are
    // not trimmed, and "window:1 ..2" fails in parse_decimal.
    const auto dots = rest.find("..");
    if (dots == std::string_view::npos) return {};
    auto start = parse_decimal(rest.substr(0, dots));
    auto end = parse_decimal(rest.substr(dots + 2));
    // An empty or reversed period such as 5..5 or 9..3 becomes no limit, not a window that matches
    // nothing.
    if (!start || !end || *start >= *end) return {};
    return {BranchTimeframe::Kind::window, *start, *end};
  }
  if (base::ascii_lower(trimmed) == "recent") return {BranchTimeframe::Kind::recent, 0, 0};
  // "none" has no test of its own; it ends up here with unknown and empty text.
  return {};
}

std::string_view to_text(SubjectBindingMode mode) {
  return kSubjectBindingModeWords.word(mode);
}

std::optional<SubjectBindingMode> parse_subject_binding_mode(std::string_view text) {
  return kSubjectBindingModeWords.parse_folded(text);
}

// write_list runs inside encode, so its exceptions are caught too. Parsing its text into
// nlohmann::json sorts the keys of each object by name; read_relation looks members up by name, so
// the stored order does not matter to it.
Result<std::string> write_claim_relations_json(const std::vector<ClaimEvidenceRelationView>& relations) {
  return encode([&] { return nlohmann::json::parse(ClaimEvidenceRelationView::write_list(relations)); });
}

Result<std::string> write_evidence_assessment_json(EvidenceAvailability availability,
                                                   EvidenceSufficiency sufficiency) {
  return EvidenceAssessment{availability, sufficiency}.to_json();
}

Result<std::string> write_state_time_fields(const StateContract& contract) {
  return contract.to_json();
}

Result<void> insert_branches(RunContext& run) {
  // With no branches the store is never touched. Otherwise run.store is dereferenced and must not
  // be null.
  if (run.branches.empty()) return ok();
  const RunMemory memory = status_memory(run);
  auto db = TRY(run.store->connection());
  store::Connection& connection = *db;
  // Each failure after BEGIN has to leave through this helper, or the connection would keep an
  // open transaction. The caller gets the original error, whatever the rollback does.
  auto failed = [&](const std::string& error) -> Result<void> {
    connection.rollback_quietly();
    return fail(uncoded, error);
  };
  // One transaction for the whole list: a branch that cannot be written leaves no half-written plan.
  if (auto begun = connection.execute_batch("BEGIN IMMEDIATE"); !begun) {
    // No transaction has been opened at this point, so this exit does not roll back.
    return fail(uncoded, fmt::format(kRecordBranchFormat, begun.error().text()));
  }
  for (std::uint64_t index = 0; index < run.branches.size(); ++index) {
    auto statement = connection.cached(kInsertBranch);
    if (!statement) return failed(fmt::format(kRecordBranchFormat, statement.error().text()));
    if (auto bound = bind_row(**statement, run, memory, index); !bound) {
      // Encoding errors already say what went wrong, while bind errors are bare and get the record
      // wording.
      if (bound.error().is(RowFailure::encode)) return failed(bound.error().message());
      return failed(fmt::format(kRecordBranchFormat, bound.error().message()));
    }
    if (auto done = (*statement)->execute(); !done)
      return failed(fmt::format(kRecordBranchFormat, done.error().text()));
  }
  if (auto committed = connection.execute_batch("COMMIT"); !committed) {
    // A failed COMMIT can leave the transaction open in SQLite, so this exit rolls back too.
    return failed(fmt::format(kRecordBranchFormat, committed.error().text()));
  }
  return ok();
}

// Builds the memory for the whole run although one row is written, because bind_row looks branches
// up by run position. run.store must not be null.
Result<void> save_branch(RunContext& run, std::uint64_t index) {
  const RunMemory memory = status_memory(run);
  auto db = TRY(run.store->connection());
  store::Connection& connection = *db;
  // The row and its evidence keys change together: a failure part-way leaves the branch as the previous
  // save wrote it instead of an updated row with half its evidence list.
  return store::in_immediate_transaction(connection, [&]() -> Result<void> {
    // Failures in this callback are simply returned; unlike in insert_branches, ending the
    // transaction is left to in_immediate_transaction.
    auto update = connection.cached(kUpdateBranch);
    if (!update) return fail(uncoded, fmt::format(kUpdateBranchFormat, update.error().text()));
    if (auto bound = bind_row(**update, run, memory, index); !bound) {
      if (bound.error().is(RowFailure::encode)) return fail(uncoded, bound.error().message());
      return fail(uncoded, fmt::format(kUpdateBranchFormat, bound.error().message()));
    }
    if (auto done = (*update)->execute(); !done)
      return fail(uncoded, fmt::format(kUpdateBranchFormat, done.error().text()));

    // Clearing comes before inserting, so keys the branch no longer holds disappear. If the table
    // has a and b and the branch now has b and c, both old rows go and b and c are written.
    auto clear = connection.cached(kClearBranchEvidence);
    if (!clear) return fail(uncoded, fmt::format(kClearBranchEvidenceFormat, clear.error().text()));
    if (auto bound = (*clear)->bind_all(run.run_id, static_cast<std::int64_t>(index)); !bound)
      return fail(uncoded, fmt::format(kClearBranchEvidenceFormat, bound.error().text()));
    if (auto done = (*clear)->execute(); !done)
      return fail(uncoded, fmt::format(kClearBranchEvidenceFormat, done.error().text()));

    // A branch without evidence keys skips the loop and is left with no key rows.
    for (const auto& key : run.branches[index].evidence_keys) {
      auto insert = connection.cached(kInsertBranchEvidence);
      if (!insert) return fail(uncoded, fmt::format(kBindBranchEvidenceFormat, insert.error().text()));
      if (auto bound = (*insert)->bind_all(run.run_id, static_cast<std::int64_t>(index), key); !bound)
        return fail(uncoded, fmt::format(kBindBranchEvidenceFormat, bound.error().text()));
      if (auto done = (*insert)->execute(); !done)
        return fail(uncoded, fmt::format(kBindBranchEvidenceFormat, done.error().text()));
    }
    return ok();
  });
}

}  // namespace corvalune::discover
