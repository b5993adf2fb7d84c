/*
 * Writes the last facts of a run into its research_runs row and its sentence rows, and builds the
 * texts that go there. The helpers in the anonymous namespace take a connection that is already
 * open and begin no transaction themselves, which lets report_evidence_limit run four of them
 * inside one. The public functions fetch the connection from the run's store and decide what is
 * grouped. Each helper puts its own prefix before a database error, so a failure names the step
 * that broke.
 */
#include "discover/run/run_finishing.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "discover/run/run_context.h"
#include "store/sql.h"
#include "store/store_handle.h"

namespace corvalune::discover {

namespace {

// TRY returns from the inner function only, so a failed prepare, bind or execute all meet at one
// place where the prefix is added. The helpers below use the same pattern.
Result<void> update_controller_action(store::Connection& db, std::int64_t run_id, ControllerAction action) {
  auto write = [&]() -> Result<void> {
    auto statement = TRY(db.prepare("UPDATE research_runs SET controller_action = ?2 WHERE id = ?1"));
    TRY(statement.bind_all(run_id, to_text(action)));
    TRY(statement.execute());
    return {};
  };
  if (auto done = write(); !done) return fail(uncoded, "record controller outcome: " + done.error().text());
  return {};
}

// Must run inside the caller's transaction: it makes one update, one delete and an insert per
// sentence, and stops at the first failure with the earlier steps already made.
Result<void> write_answer(store::Connection& db, std::int64_t run_id, std::string_view answer,
                          const std::vector<AnswerSentence>& sentences) {
  auto update = [&]() -> Result<void> {
    auto statement =
        TRY(db.prepare("UPDATE research_runs SET answer = ?2, answered_at = unixepoch() WHERE id = ?1"));
    TRY(statement.bind_all(run_id, answer));
    TRY(statement.execute());
    return {};
  };
  if (auto done = update(); !done) return fail(uncoded, "record Discover answer: " + done.error().text());
  // The old rows go first, because a new answer with fewer sentences would otherwise keep the tail
  // of the old one: two sentences written over five would leave positions 2 to 4 behind.
  auto clear = [&]() -> Result<void> {
    auto statement = TRY(db.prepare("DELETE FROM research_answer_sentences WHERE run_id = ?1"));
    TRY(statement.bind(1, run_id));
    TRY(statement.execute());
    return {};
  };
  if (auto done = clear(); !done) return fail(uncoded, "clear Discover answer: " + done.error().text());
  // The position is the zero-based index in the vector, which is how the sentence order is kept in
  // the table.
  for (std::size_t position = 0; position < sentences.size(); ++position) {
    const auto& sentence = sentences[position];
    auto insert = [&]() -> Result<void> {
      auto statement = TRY(db.prepare(
          "INSERT INTO research_answer_sentences(run_id, position, text, evidence_keys, supported, bullet, "
          "reason, reason_sentence, rewrites) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
      // The structured form of the reason is stored only beside a plain reason and only when it
      // holds values; otherwise `said` stays empty.
      std::optional<std::string> said;
      if (sentence.reason && sentence.reason_sentence.has_values())
        said = base::json::to_compact_string(base::sentence_object<nlohmann::json>(sentence.reason_sentence));
      TRY(statement.bind_all(run_id, static_cast<std::int64_t>(position), sentence.text,
                             base::json::to_compact_string(nlohmann::json(sentence.evidence)),
                             static_cast<std::int64_t>(sentence.supported ? 1 : 0),
                             static_cast<std::int64_t>(sentence.bullet ? 1 : 0), sentence.reason, said,
                             sentence.rewrites));
      TRY(statement.execute());
      return {};
    };
    if (auto done = insert(); !done) return fail(uncoded, "record answer sentence: " + done.error().text());
  }
  return {};
}

// The verdict is stored as given, without a check against a list of known words.
Result<void> write_answered(store::Connection& db, std::int64_t run_id, std::string_view verdict) {
  auto write = [&]() -> Result<void> {
    auto statement = TRY(db.prepare("UPDATE research_runs SET answered = ?2 WHERE id = ?1"));
    TRY(statement.bind_all(run_id, verdict));
    TRY(statement.execute());
    return {};
  };
  if (auto done = write(); !done)
    return fail(uncoded, "record whether the question was answered: " + done.error().text());
  return {};
}

// Clears the detail, so a progress text from an earlier state does not stay beside the new one,
// and saves the pass count reached so far.
Result<void> write_state(store::Connection& db, const RunContext& run, RunState state) {
  auto write = [&]() -> Result<void> {
    auto statement = TRY(
        db.prepare("UPDATE research_runs SET state = ?2, detail = NULL, model_passes = ?3 WHERE id = ?1"));
    TRY(statement.bind_all(run.run_id, to_text(state), static_cast<std::int64_t>(run.model_passes)));
    TRY(statement.execute());
    return {};
  };
  if (auto done = write(); !done) return fail(uncoded, "record Discover state: " + done.error().text());
  return {};
}

}  // namespace

// A single UPDATE is atomic in SQLite by itself, so no explicit transaction is opened.
Result<void> set_controller_action(RunContext& run, ControllerAction action) {
  auto db = TRY(run.store->connection());
  return update_controller_action(*db, run.run_id, action);
}

// The transaction covers the answer text and its sentences together, so a failure on a later
// sentence does not leave the new text beside half a list.
Result<void> save_answer(RunContext& run, std::string_view answer,
                         const std::vector<AnswerSentence>& sentences) {
  auto db = TRY(run.store->connection());
  store::Connection& connection = *db;
  return store::in_immediate_transaction(
      connection, [&] { return write_answer(connection, run.run_id, answer, sentences); });
}

Result<void> record_answered(RunContext& run, std::string_view verdict) {
  auto db = TRY(run.store->connection());
  return write_answered(*db, run.run_id, verdict);
}

// Progress is reported before anything is written, and the answer text is worked out before the
// connection is taken. The one sentence repeats the whole answer, with no evidence and not marked
// as supported.
Result<void> report_evidence_limit(RunContext& run) {
  if (run.progress) run.progress(RunState::synthesizing, kEvidenceLimitDetail);
  // The fallback is used when there are no branches, when a branch has evidence keys, or when a
  // branch lacks a notice.
  const std::string answer = joined_branch_notices(run).value_or(std::string(kFallbackAnswer));
  const std::vector<AnswerSentence> sentences = {AnswerSentence{answer, {}, false, false}};
  {
    auto db = TRY(run.store->connection());
    store::Connection& connection = *db;
    // The whole ending in one transaction: a run is never left abstained without its answer.
    TRY(store::in_immediate_transaction(connection, [&]() -> Result<void> {
      TRY(update_controller_action(connection, run.run_id, ControllerAction::abstain));
      TRY(write_answer(connection, run.run_id, answer, sentences));
      TRY(write_answered(connection, run.run_id, "REFUSED"));
      return write_state(connection, run, RunState::answered);
    }));
  }
  return {};
}

// One branch with evidence, or one without a notice, is enough to give none, since the notices
// would then not explain the whole run.
std::optional<std::string> joined_branch_notices(const RunContext& run) {
  if (run.branches.empty()) return std::nullopt;
  for (std::uint64_t index = 0; index < run.branches.size(); ++index) {
    if (!run.branches[index].evidence_keys.empty()) return std::nullopt;
    if (!run.scope_notices.contains(index)) return std::nullopt;
  }
  // Sorting brings equal notices together for unique and makes the text independent of branch
  // order: "B", "A", "B" for branches 0 to 2 gives "A B".
  std::vector<std::string> notices;
  for (const auto& [index, notice] : run.scope_notices) notices.push_back(notice);
  std::sort(notices.begin(), notices.end());
  notices.erase(std::unique(notices.begin(), notices.end()), notices.end());
  std::string joined;
  for (const auto& notice : notices) joined += (joined.empty() ? "" : " ") + notice;
  return joined;
}

// A plain sentence "A" followed by a bullet "B" gives "A\n- B", with no line feed at the end; an
// empty list gives an empty text.
std::string sentence_texts(const std::vector<AnswerSentence>& sentences) {
  std::string out;
  for (std::size_t i = 0; i < sentences.size(); ++i) {
    if (i) out += '\n';
    if (sentences[i].bullet) out += "- ";
    out += sentences[i].text;
  }
  return out;
}

}  // namespace corvalune::discover
