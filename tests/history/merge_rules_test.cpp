/*
 * Imports edited copies of one exported history file into a second installation and checks which
 * rows are added, matched or left out. The fixture seeds a home installation and exports it for
 * each test; edited_copy then runs SQL on a copy of that export, and import_into hands the copy to
 * the target through its file dialog. The reply's counts are compared as well as the target
 * store's rows, since a count does not show whether the ids inside the rows were rewritten. Ids
 * written in the edits have to fit the seeded rows, which include recordings 1, 2 and 4 and runs 1
 * and 2.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "history/history_fixture.h"
#include "support/store_fixture.h"

namespace corvalune::testing {
namespace {

namespace fs = std::filesystem;

class MergeRules : public ::testing::Test {
 protected:
  void SetUp() override {
    // Seeding has to come before the export, because the file can only hold what the store has at
    // that moment.
    seed_history(home_);
    home_.export_to(file_);
  }

  // Copies the untouched export and runs the SQL on the copy, so file_ itself never changes and
  // each edit starts from the same rows. The name of the copy is fixed: a second call in one test
  // replaces the first copy, so import it before making another.
  fs::path edited_copy(const std::string& sql) {
    const fs::path copy = home_.temp_ / "edited.corvalune";
    // Without overwrite_existing the copy would throw on the second round of the tests that loop
    // over several edits.
    fs::copy_file(file_, copy, fs::copy_options::overwrite_existing);
    auto db = open_file(copy);
    // A function that returns a value cannot use ASSERT, so a failed statement marks the test as
    // failed, prints the SQL and lets the import run on whatever the copy then holds.
    EXPECT_TRUE(db.execute_batch(sql)) << sql;
    return copy;
  }

  // Queues the path as the dialog's answer first, as the import command takes no path of its own,
  // then flattens the reply to text that can be compared with ok_reply or error_reply.
  std::string import_into(Installation& target, const fs::path& file) {
    target.shell.answer_file_dialogs(file);
    return outcome(target.call("import_history"));
  }

  Installation home_;
  // Built from home_.temp_, so it has to stay declared after home_: members are initialised in the
  // order of their declaration.
  fs::path file_ = home_.temp_ / "history.corvalune";
};

// The store already holds some of the file's records, under other ids and in other row orders.
TEST_F(MergeRules, RecognisesSavedRecordsAndRewritesReferences) {
  Installation away;
  // The ids 10 to 50 differ from those in the file, so a reference copied over without being
  // rewritten would show the wrong number in the checks below.
  away.exec(R"sql(
-- The file's recording 2 by its import digest, although nothing else is the same.
INSERT INTO sessions(id, started_at, ended_at, title, import_digest) VALUES (10, 1600000000, 1600000100, 'Mine', 'audio:abc');
-- The file's recording 1 by start time and transcript: 20 differs in one character, 30 has the same
-- utterances in another order (speaker, idx and ts are not part of a transcript's identity).
INSERT INTO sessions(id, started_at, ended_at, title) VALUES (20, 1700000000, 1700003600, 'Decoy'),
                                                             (30, 1700000000, 1700003600, 'Same');
INSERT INTO utterances(session_id, idx, stable_id, source, start_ms, end_ms, ts, text)
VALUES (20, 0, 'u1', 'microphone', 0, 1500, 1, 'Good morning.'),
       (20, 1, 'u2', 'system', 1500, 4000, 1, 'Morning! Shall we start?'),
       (20, 2, 'u3', 'microphone', 4000, 7000, 1, 'Ja, gerne!'),
       (30, 0, 'u3', 'microphone', 4000, 7000, 5, 'Ja, gerne.'),
       (30, 1, 'u1', 'system', 0, 1500, 6, 'Good morning.'),
       (30, 2, 'u2', 'system', 1500, 4000, 7, 'Morning! Shall we start?');
-- The file's recording 4, without utterances, by its start time.
INSERT INTO sessions(id, started_at, ended_at) VALUES (40, 1700300000, 1700300010);
-- The file's run 1 by creation time and question.
INSERT INTO research_runs(id, created_at, question, scope_kind, scope_sessions, state)
VALUES (50, 1700400000, 'What did we agree?', 'selected', '[]', 'answered');
)sql");

  const fs::path file = edited_copy(R"sql(
-- A recording without an end time, its label twice; a column the store lacks and one it has dropped.
ALTER TABLE sessions ADD COLUMN from_the_future TEXT;
ALTER TABLE sessions DROP COLUMN summary_version;
INSERT INTO sessions(id, started_at, ended_at, title, created_at, updated_at)
VALUES (5, 1700500000, NULL, 'Cut off', 1700500000, 1700500000);
INSERT INTO utterances(id, session_id, idx, stable_id, source, start_ms, end_ms, ts, text)
VALUES (100, 5, 0, 'z1', 'microphone', 0, 2500, 1700500001, 'Where was I?');
INSERT INTO session_labels(session_id, label, created_at) VALUES (5, 'twice', 1), (5, 'twice', 2);
-- Runs: one without a parent and whose scope is unreadable; evidence of the added run 2
-- for recording 1 (matched to 30), with a stable id 30 has and one it lacks.
INSERT INTO research_runs(id, created_at, question, scope_kind, scope_sessions, state, parent_run_id, model_passes,
                          clarification_choices, recording_scope_searchable, recording_scope_overview, origin)
VALUES (3, 1700400200, 'Unreadable scope', 'all', 'not json', 'answered', NULL, 0, '[]', 0, 0, 'chat');
INSERT INTO research_evidence(run_id, evidence_key, chunk_id, row_position, session_id, stable_id, word_start,
                              word_end, score, found_by)
VALUES (2, 'e4', 'chunk-4', 0, 1, 'u2', 0, 1, 0.4, 'similar'), (2, 'e5', 'chunk-5', 0, 1, 'ghost', 0, 1, 0.3, 'similar');
)sql");

  // Of the file's four recordings, 1, 2 and 4 are matched to 30, 10 and 40, which leaves 5 as the
  // only one added. Of its three runs, 1 is matched to 50, so 2 and 3 make the two added answers.
  EXPECT_EQ(import_into(away, file),
            ok_reply(R"({"recordings_added":1,"recordings_present":3,"answers_added":2,"templates_added":2,)"
                     R"("agendas_added":2,"voice_profiles_added":2,"workflows_adopted":true})"));

  // Matched recordings keep what the store has; the one new recording ends with its last utterance.
  EXPECT_EQ(
      away.rows("SELECT id, title, ended_at, summary_version FROM sessions ORDER BY id"),
      (std::vector<std::string>{"10|'Mine'|1600000100|0", "20|'Decoy'|1700003600|0", "30|'Same'|1700003600|0",
                                "40|NULL|1700300010|0", "41|'Cut off'|1700500003|0"}));
  // The six are the three rows each of 20 and 30 inserted above. Recording 10 stays without
  // utterances although its match in the file may have some: a matched recording is not filled up
  // from the file.
  EXPECT_EQ(away.query_int("SELECT COUNT(*) FROM utterances WHERE session_id IN (10, 20, 30, 40)"), 6);
  EXPECT_EQ(away.rows("SELECT label FROM session_labels WHERE session_id = 41"),
            std::vector<std::string>{"'twice'"});
  // The added recording is queued once for indexing, under its new id 41 and not the file's 5.
  EXPECT_EQ(away.query_int("SELECT COUNT(*) FROM index_outbox WHERE session_id = 41"), 1);

  // Run 2 hangs under the saved run 50 and points at recording 10 (the file's 2); run 3 has no parent
  // and an empty scope; the matched run's children are not copied.
  EXPECT_EQ(away.rows("SELECT question, parent_run_id, scope_sessions, memory_snapshot FROM research_runs "
                      "WHERE id <> 50 ORDER BY created_at"),
            (std::vector<std::string>{"'And then?'|50|'[10]'|NULL", "'Unreadable scope'|NULL|'[]'|NULL"}));
  EXPECT_EQ(away.query_int("SELECT COUNT(*) FROM research_branches WHERE run_id = 50"), 0);
  // The recording ids of a controller step are JSON text inside a column, so they need the same
  // rewriting as scope_sessions: the file's 2 becomes 10.
  EXPECT_EQ(
      away.rows(
          "SELECT c.recording_ids FROM research_controller_steps c JOIN research_runs r ON r.id = c.run_id"),
      std::vector<std::string>{"'[10]'"});
  // Evidence survives only where the store has the utterance: 30 has u2; recording 10 has no c2.
  EXPECT_EQ(away.rows("SELECT evidence_key, session_id, stable_id FROM research_evidence"),
            std::vector<std::string>{"'e4'|30|'u2'"});
}

// Recordings that share a start time are told apart by their transcripts, against the saved ones and
// against those the same import has just added, whether or not a saved recording starts then.
TEST_F(MergeRules, RecordingsSharingAStartAreToldApartByTranscript) {
  // All three saved recordings start at 1800000000, and the utterances share the stable id x1, so
  // only the text, or having no utterances, can tell them apart.
  Installation away;
  away.exec(R"sql(
INSERT INTO sessions(id, started_at, ended_at, title) VALUES (10, 1800000000, 1800000100, 'A'),
  (11, 1800000000, 1800000100, 'B'), (12, 1800000000, 1800000100, 'Empty');
INSERT INTO utterances(session_id, idx, stable_id, source, start_ms, end_ms, ts, text)
VALUES (10, 0, 'x1', 'microphone', 0, 1000, 1, 'alpha'), (11, 0, 'x1', 'microphone', 0, 1000, 1, 'beta');
)sql");
  const fs::path file = edited_copy(R"sql(
INSERT INTO sessions(id, started_at, ended_at, title, summary_version, created_at, updated_at) VALUES
  (200, 1800000000, 1800000100, 'as B', 0, 1, 1), (201, 1800000000, 1800000100, 'new at a saved start', 0, 1, 1),
  (202, 1800000000, 1800000100, 'as 201', 0, 1, 1), (203, 1800000000, 1800000100, 'as Empty', 0, 1, 1),
  (204, 1800000500, 1800000600, 'new at a new start', 0, 1, 1), (205, 1800000500, 1800000600, 'as 204', 0, 1, 1);
INSERT INTO utterances(session_id, idx, stable_id, source, start_ms, end_ms, ts, text)
VALUES (200, 0, 'x1', 'microphone', 0, 1000, 1, 'beta'), (201, 0, 'x1', 'microphone', 0, 1000, 1, 'gamma'),
       (202, 0, 'x1', 'microphone', 0, 1000, 1, 'gamma'), (204, 0, 'x1', 'microphone', 0, 1000, 1, 'delta'),
       (205, 0, 'x1', 'microphone', 0, 1000, 1, 'delta');
)sql");

  // Added are the three seeded recordings plus 201 and 204. Present are 200 (B has 'beta'), 202
  // (same text as 201, added moments before), 203 (no utterances, like Empty) and 205 (same text
  // as 204), which makes four.
  EXPECT_EQ(import_into(away, file),
            ok_reply(R"({"recordings_added":5,"recordings_present":4,"answers_added":2,"templates_added":2,)"
                     R"("agendas_added":2,"voice_profiles_added":2,"workflows_adopted":true})"));
  // The start time filter leaves out the seeded recordings, and the LEFT JOIN keeps Empty in the
  // list. A single 'gamma' and a single 'delta' show that the repeated recordings did not append
  // their utterances to the first.
  EXPECT_EQ(away.rows("SELECT s.title, group_concat(u.text) FROM sessions s LEFT JOIN utterances u "
                      "ON u.session_id = s.id WHERE s.started_at >= 1800000000 GROUP BY s.id ORDER BY s.id"),
            (std::vector<std::string>{"'A'|'alpha'", "'B'|'beta'", "'Empty'|NULL",
                                      "'new at a saved start'|'gamma'", "'new at a new start'|'delta'"}));
}

// A research row of the file that refers to a row the file does not have is refused, and nothing of
// the file stays.
TEST_F(MergeRules, ResearchRowWithoutItsParentFailsTheImport) {
  Installation away;
  // The edit itself succeeds, so the refusal comes from the import: the added row names branch 7
  // of run 1.
  EXPECT_EQ(import_into(away, edited_copy("INSERT INTO research_branch_evidence(run_id, branch_index, evidence_key) "
                                          "VALUES (1, 7, 'e1');")),
            error_reply("history_file_invalid"));
  // The recordings do not depend on the bad row, yet they are gone too: the import is all or
  // nothing.
  EXPECT_EQ(away.query_int("SELECT COUNT(*) FROM sessions"), 0);
  EXPECT_EQ(away.query_int("SELECT COUNT(*) FROM research_runs"), 0);
}

// Two ways for a file to offer no usable research: no tables at all, or runs without the id that
// their child rows refer to. Both lose only the answers, and the import still succeeds.
TEST_F(MergeRules, ResearchIsSkippedWithoutItsTablesOrItsIds) {
  for (const char* edit :
       {"DROP TABLE research_runs; DROP TABLE research_branches; DROP TABLE research_evidence; "
        "DROP TABLE research_branch_evidence; DROP TABLE research_answer_sentences; "
        "DROP TABLE research_controller_steps;",
        "ALTER TABLE research_runs DROP COLUMN id;"}) {
    Installation away;
    EXPECT_EQ(
        import_into(away, edited_copy(edit)),
        ok_reply(R"({"recordings_added":3,"recordings_present":0,"answers_added":0,"templates_added":2,)"
                 R"("agendas_added":2,"voice_profiles_added":2,"workflows_adopted":true})"))
        << edit;
    EXPECT_EQ(away.query_int("SELECT COUNT(*) FROM research_runs"), 0);
    // With the second edit the evidence table is still in the file, but its rows have no run to
    // belong to and must not be copied alone.
    EXPECT_EQ(away.query_int("SELECT COUNT(*) FROM research_evidence"), 0);
  }
}

TEST_F(MergeRules, FileWithoutSideFilesOrSettingsImportsItsRecordings) {
  Installation away;
  // The two dropped tables cost the agendas, the voice profiles and the workflow settings.
  // Recordings, answers and templates do not depend on them.
  EXPECT_EQ(import_into(away, edited_copy("DROP TABLE export_files; DROP TABLE export_settings;")),
            ok_reply(R"({"recordings_added":3,"recordings_present":0,"answers_added":2,"templates_added":2,)"
                     R"("agendas_added":0,"voice_profiles_added":0,"workflows_adopted":false})"));
  EXPECT_TRUE(away.data_files().empty());
}

// A file from before labels, or one whose labels table lacks the recording column, imports its recordings
// without labels.
TEST_F(MergeRules, FileWithoutLabelsImportsItsRecordings) {
  for (const char* edit : {"DROP TABLE session_labels;", "ALTER TABLE session_labels DROP COLUMN session_id;"}) {
    Installation away;
    // Labels have no count of their own in the reply, so their absence shows only in the table
    // checked below.
    EXPECT_EQ(import_into(away, edited_copy(edit)),
              ok_reply(R"({"recordings_added":3,"recordings_present":0,"answers_added":2,"templates_added":2,)"
                       R"("agendas_added":2,"voice_profiles_added":2,"workflows_adopted":true})"))
        << edit;
    EXPECT_EQ(away.query_int("SELECT COUNT(*) FROM session_labels"), 0) << edit;
  }
}

// An end that is no time, or one before the start, is dropped: the recording ends with its last
// utterance, so its length reads as any other's.
TEST_F(MergeRules, ImpossibleEndsAreReplacedByTheLastUtterance) {
  // The smallest and largest 64-bit integers, one second before the start at 1700000000, a text
  // and a fraction. Subtracting the start from the smallest would overflow, and the largest lies
  // after the start, so comparing the two times is not enough.
  for (const char* end : {"-9223372036854775808", "9223372036854775807", "1699999999", "'later'", "1.5"}) {
    Installation away;
    const auto answer = import_into(away, edited_copy(std::string("UPDATE sessions SET ended_at = ") + end +
                                                      " WHERE id = 1"));
    EXPECT_TRUE(answer.starts_with("ok ")) << end << ": " << answer;
    // The last utterance ends at 7000 ms, hence a length of 7 seconds. The row is found by title
    // because the store may give the recording another id.
    EXPECT_EQ(away.rows("SELECT ended_at - started_at FROM sessions WHERE title = 'Weekly sync'"),
              std::vector<std::string>{"7"})
        << end;
  }
}

}  // namespace
}  // namespace corvalune::testing
