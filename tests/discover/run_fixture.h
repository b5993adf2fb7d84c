/*
 * Fills the research tables with direct SQL, so a test can read back stored values that it knows
 * exactly. The run row goes in first, because its id is bound into each row that follows and is
 * what the caller gets back. Well-formed values sit beside odd ones, such as padded or capitalised
 * words and text that is not JSON, so readers meet both. Changing a value here can shift what
 * several tests expect.
 */
#pragma once
// One saved research run over the kit's history with a row of every kind a run stores: the run row with
// its scope, clarification and controller action, three branches (stored assessments, claim relations,
// contract columns), accepted keys, evidence over two recordings, answer sentences, controller steps and
// a selected-context ledger. Tests of the run view, the saved readers and finishing share it.

#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "store/sqlite.h"
#include "support/discover_kit.h"

namespace corvalune::discover::fixture {

// Runs one statement with its values bound in order.
template <class... Args>
void exec(store::Connection& db, std::string_view sql, const Args&... args) {
  // A failed ASSERT returns from this helper only, and needs its void return type. The caller
  // carries on with its next statement, so one bad insert can be followed by further failures; the
  // first one reported is the one to look at.
  auto statement = db.prepare(sql);
  ASSERT_TRUE(statement) << statement.error();
  ASSERT_TRUE(statement->bind_all(args...));
  auto done = statement->execute();
  // The SQL is added to the message because many statements share this line, and the line number
  // alone would not tell which one failed.
  ASSERT_TRUE(done) << done.error() << " in " << sql;
}

// Writes only the columns a run needs to start with, under a fixed creation time, so results do
// not depend on when the test runs.
inline std::int64_t insert_run(store::Connection& db, std::string_view question, std::string_view scope_kind,
                               std::string_view scope_sessions, std::string_view state) {
  exec(db,
       "INSERT INTO research_runs(created_at, question, scope_kind, scope_sessions, state) "
       "VALUES(1743100000, ?1, ?2, ?3, ?4)",
       question, scope_kind, scope_sessions, state);
  // Must directly follow the insert on the same connection, as any later insert would replace the
  // value. If the insert failed, SQLite still reports the id of an earlier one, or 0 when there
  // was none.
  return db.last_insert_rowid();
}

// An evidence row for utterance `stable_id` of recording `recording`.
inline void add_evidence(store::Connection& db, std::int64_t run, std::string_view key,
                         std::string_view chunk, std::int64_t position, std::int64_t recording,
                         std::string_view stable_id, std::string_view found_by = "lexical") {
  // Word range and score are the same for every row. Rows that share a key are told apart by
  // position, as the two E1 rows are.
  exec(db,
       "INSERT INTO research_evidence(run_id, evidence_key, chunk_id, row_position, session_id, stable_id, "
       "word_start, word_end, score, found_by) VALUES(?1, ?2, ?3, ?4, ?5, ?6, 0, 5, 0.5, ?7)",
       run, key, chunk, position, recording, stable_id, found_by);
}

inline std::int64_t write_fixture_run(testing::DiscoverHistory& history) {
  auto db = history.store().connection();
  EXPECT_TRUE(db);
  // Recording ids are looked up by name and spliced into the JSON below, so the rows match
  // whatever ids the history gave out.
  const auto kickoff = history.recording("kickoff").id;
  const auto budget = history.recording("budget").id;
  // The scope lists the kickoff recording alone, for example [3] if its id is 3, while the
  // evidence added below also draws on the budget recording.
  const std::int64_t run = insert_run(**db, "When is the launch, and what is the budget?", "about",
                                      "[" + std::to_string(kickoff) + "]", "answered");
  // The action is stored with spaces around it and in capitals, so an exact comparison with
  // "ANSWER" would not match. The resolved question differs from the one asked, which lets a test
  // tell which of them is shown. The numbered placeholders let the id be bound first though it
  // appears last.
  exec(**db,
       "UPDATE research_runs SET detail = NULL, model_passes = 7, resolved_question = ?2, answered = 'yes', "
       "controller_action = ' ANSWER ', clarification_prompt = ?3, clarification_choices = ?4 WHERE id = ?1",
       run, "When is the spring launch, and what is the ingredient budget?", "Which meeting did you mean?",
       R"([{"id":"C1","label":"Spring menu kickoff","session_ids":[)" + std::to_string(kickoff) + "]}]");
  // E1 covers two neighbouring rows of one chunk, so one key stands for k2 and k3 together.
  add_evidence(**db, run, "E1", "chunk-k", 0, kickoff, "k2");
  add_evidence(**db, run, "E1", "chunk-k", 1, kickoff, "k3");
  add_evidence(**db, run, "E2", "chunk-b", 0, budget, "b1", "variant");
  // E10 is there beside E2 because the two sort differently as text and as numbers. The found_by
  // value has a capital and a trailing space.
  add_evidence(**db, run, "E10", "chunk-b3", 0, budget, "b3", "Recording ");

  // One relation in a JSON array, bound as a parameter below so that its quotes need no escaping
  // inside the SQL.
  const std::string support =
      R"([{"evidence":["E1"],"relation":"support","quote":"We moved the launch to March 3rd.",)"
      R"("evidence_claim":"The launch is on March 3rd.","relationship":"direct","counterfactual":"impossible",)"
      R"("subject_alignment":"same","predicate_alignment":"same","value_role":"requested_slot","reason":"says so"}])";
  // Branch 0 is the fully filled one: valid JSON in each JSON column, and the contract columns
  // set.
  exec(**db,
       "INSERT INTO research_branches(run_id, branch_index, label, queries, status, status_reason, rounds, "
       "requirement, answer_from, coverage, claim_act, claim_template, answer_kind, subject_binding_mode, "
       "subject_anchor, speaker_binding, timeframe, claim_relations, evidence_assessment, state_contract) "
       "VALUES(?1, 0, 'Launch date', '[\"launch date\",\"launch\"]', 'supported', 'Priya said it', 2, "
       "'the launch date', 'passage', 'one', 'decision_or_agreement', 'The launch is on [ANSWER].', 'date', "
       "'identity', 'launch', 'none', 'window:1741000000..1742000000', ?2, "
       "'{\"availability\":\"decisive\",\"sufficiency\":\"sufficient\"}', "
       "'{\"requested_state\":\"current\",\"state_span\":\"\",\"requested_time\":\"\",\"time_span\":\"\"}')",
       run, support);
  // Branch 1 has queries that do not parse, a padded and capitalised status, and an assessment
  // that parses but has no members. Columns not named here take the table's defaults.
  exec(**db,
       "INSERT INTO research_branches(run_id, branch_index, label, queries, status, rounds, answer_from, "
       "coverage, evidence_assessment) VALUES(?1, 1, 'Budget', 'not json', ' Partial ', 1, 'passage', 'one', "
       "'{}')",
       run);
  // Branch 2 has an empty but valid query list and capitalised answer_from and coverage. No
  // evidence is linked to it below, in keeping with its missing status.
  exec(**db,
       "INSERT INTO research_branches(run_id, branch_index, label, queries, status, answer_from, coverage, "
       "evidence_assessment) VALUES(?1, 2, 'Supplier', '[]', 'missing', 'Recording', 'ALL', "
       "'{\"availability\":\"absent\",\"sufficiency\":\"insufficient\"}')",
       run);
  exec(**db, "INSERT INTO research_branch_evidence(run_id, branch_index, evidence_key) VALUES(?1, 0, 'E1')",
       run);
  // E10 is linked before E2, which is also their order as text. Only a sort on the number gives
  // E2, E10.
  exec(**db, "INSERT INTO research_branch_evidence(run_id, branch_index, evidence_key) VALUES(?1, 1, 'E10')",
       run);
  exec(**db, "INSERT INTO research_branch_evidence(run_id, branch_index, evidence_key) VALUES(?1, 1, 'E2')",
       run);
  // The second sentence differs from the first in each flag, and its key list is not JSON, so it
  // has no keys that can be read.
  exec(**db,
       "INSERT INTO research_answer_sentences(run_id, position, text, evidence_keys, supported, bullet) "
       "VALUES(?1, 0, 'The launch is on March 3rd.', '[\"E1\"]', 1, 0), "
       "(?1, 1, 'The budget is 52k.', 'broken', 0, 1)",
       run);
  // The answer step leaves branch, query and need NULL. Its recording list does not parse, while
  // its key list is valid and empty, so the two cases can be told apart.
  exec(
      **db,
      "INSERT INTO research_controller_steps(run_id, step, action, branch_index, query, need, recording_ids, "
      "evidence_keys) VALUES(?1, 0, 'retrieve', 1, 'budget', 'the current budget', ?2, '[\"E2\"]'), "
      "(?1, 1, 'answer', NULL, NULL, NULL, 'oops', '[]')",
      run, "[" + std::to_string(budget) + "]");
  // The two sections meet at 60 and together span the document's 120 bytes; the second has an
  // empty heading. The finding's range 2 to 9 is seven long, the length of "saffron", so the end
  // is exclusive. future_member is an extra key that lets a test see whether a member the reader
  // does not know survives.
  exec(
      **db, "INSERT INTO discover_selected_context(run_id, chat_key, ledger) VALUES(?1, 'chat-0001', ?2)",
      run,
      std::string(
          R"({"documents":[{"id":3,"name":"menu.md","digest":")" + std::string(64, 'a') +
          R"(","bytes":120,"meeting_id":null}],"plan":null,"sections":[{"document_id":3,"name":"menu.md",)"
          R"("heading":"# Menu","start":0,"end":60,"text":"x"},{"document_id":3,"name":"menu.md","heading":"",)"
          R"("start":60,"end":120,"text":"y"}],"cursor":1,"offset":0,"findings":[{"document_id":3,)"
          R"("name":"menu.md","heading":"# Menu","start":2,"end":9,"quote":"saffron","claim":"A saffron dish"}],)"
          R"("state":"reading","passes":2,"transcript_state":"answered","transcript_detail":null,"unresolved":1,)"
          R"("future_member":{"kept":true}})"));
  return run;
}

}  // namespace corvalune::discover::fixture
