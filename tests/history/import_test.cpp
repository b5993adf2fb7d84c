#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "history/history_fixture.h"
#include "history_transfer/side_file_stage.h"
#include "support/store_fixture.h"

namespace corvalune::testing {
namespace {

namespace fs = std::filesystem;

// Queries that show a store's history without its ids: recordings by start time, everything else by
// the recording it belongs to.
const char* const kRecordings =
    "SELECT started_at, ended_at, title, calendar_key, calendar_title, summary, summary_version, created_at, "
    "updated_at, origin, import_digest FROM sessions WHERE ended_at IS NOT NULL ORDER BY started_at";
const char* const kUtterances =
    "SELECT s.started_at, u.idx, u.stable_id, u.source, u.start_ms, u.end_ms, u.ts, u.speaker, u.lang, "
    "u.text "
    "FROM utterances u JOIN sessions s ON s.id = u.session_id WHERE s.ended_at IS NOT NULL "
    "ORDER BY s.started_at, u.stable_id";
const char* const kLabels =
    "SELECT s.started_at, l.label, l.created_at FROM session_labels l JOIN sessions s ON s.id = l.session_id "
    "WHERE s.ended_at IS NOT NULL ORDER BY 1, 2";
const char* const kTemplates =
    "SELECT * FROM summary_templates UNION ALL SELECT title_key, template, updated_at, NULL "
    "FROM summary_template_meetings ORDER BY 1";

class HistoryImport : public ::testing::Test {
 protected:
  void SetUp() override {
    seed_history(home_);
    home_.export_to(file_);
  }

  // A copy of the exported file, changed by `edit` on a plain connection.
  fs::path edited_copy(const std::string& name, const std::function<void(store::Connection&)>& edit) {
    const fs::path copy = home_.temp_ / (name + ".corvalune");
    fs::copy_file(file_, copy, fs::copy_options::overwrite_existing);
    auto db = open_file(copy);
    edit(db);
    return copy;
  }

  lib::testing::Answer import_into(Installation& target, const fs::path& file) {
    target.shell.answer_file_dialogs(file);
    return target.call("import_history");
  }

  Installation home_;
  fs::path file_ = home_.temp_ / "history.corvalune";
};

TEST_F(HistoryImport, EmptyStoreReceivesTheWholeHistoryAndASecondImportAddsNothing) {
  Installation away;
  away.capture->running = true;

  EXPECT_EQ(outcome(import_into(away, file_)),
            ok_reply(R"({"recordings_added":3,"recordings_present":0,"answers_added":2,"templates_added":2,)"
                     R"("agendas_added":2,"voice_profiles_added":2,"workflows_adopted":true})"));

  for (const char* query : {kRecordings, kUtterances, kLabels, kTemplates}) {
    EXPECT_EQ(away.rows(query), home_.rows(query)) << query;
  }
  // Research runs lose their memory snapshot; references follow the new recording and run ids, and
  // whatever pointed at the recording that was still open is dropped.
  EXPECT_EQ(away.rows("SELECT r.created_at, r.question, r.scope_sessions, r.memory_snapshot, p.question "
                      "FROM research_runs r LEFT JOIN research_runs p ON p.id = r.parent_run_id ORDER BY 1"),
            (std::vector<std::string>{"1700400000|'What did we agree?'|'[1,2]'|NULL|NULL",
                                      "1700400100|'And then?'|'[2]'|NULL|'What did we agree?'"}));
  EXPECT_EQ(away.rows("SELECT s.started_at FROM sessions s WHERE s.id IN (1, 2) ORDER BY 1"),
            (std::vector<std::string>{"1700000000", "1700100000"}));
  EXPECT_EQ(away.rows("SELECT e.evidence_key, s.started_at, e.stable_id FROM research_evidence e "
                      "JOIN sessions s ON s.id = e.session_id ORDER BY 1"),
            (std::vector<std::string>{"'e1'|1700000000|'u1'", "'e3'|1700100000|'c2'"}));
  EXPECT_EQ(away.rows("SELECT r.question, c.recording_ids FROM research_controller_steps c "
                      "JOIN research_runs r ON r.id = c.run_id ORDER BY 1"),
            (std::vector<std::string>{"'And then?'|'[2]'", "'What did we agree?'|'[1]'"}));
  EXPECT_EQ(away.query_int("SELECT COUNT(*) FROM research_branches"), 2);
  EXPECT_EQ(away.query_int("SELECT COUNT(*) FROM research_branch_evidence"), 2);
  // Each answer line arrives with its own reason for being unverified.
  EXPECT_EQ(away.rows("SELECT position, text, supported, reason FROM research_answer_sentences ORDER BY 1"),
            (std::vector<std::string>{"0|'You agreed to start.'|1|NULL",
                                      "1|'You did not agree to stop.'|0|'Why this line is unverified.'"}));

  // The schema keeps search and indexing in step with the inserted transcripts (the full-text rows once
  // they are built, after the import has answered).
  away.store->wait_for_full_text();
  EXPECT_EQ(away.query_int("SELECT COUNT(*) FROM utterances_fts WHERE utterances_fts MATCH 'morning'"), 2);
  EXPECT_EQ(away.query_int("SELECT COUNT(*) FROM index_outbox"), 2);

  // Side files arrive whole; the voice-profile store is written compactly with sorted members, with
  // the capture service stopped around it.
  EXPECT_EQ(read_file(away.data_dir() / "agendas" / "weekly-sync.md"), "# Weekly sync\n- roadmap\n");
  EXPECT_EQ(read_file(away.data_dir() / "agendas" / "empty.md"), "");
  EXPECT_EQ(read_file(away.data_dir() / "speaker-profiles.json"),
            R"({"encoder":"ecapa","profiles":[{"embedding":[0.5,1],"id":"p1","name":"Ann"},)"
            R"({"embedding":[2],"name":"Bob"}],"version":2})");
  EXPECT_EQ(away.capture->stops, 1);
  EXPECT_EQ(away.capture->restarts, 1);
  EXPECT_EQ(away.workflows->settings(), home_.workflows->settings());
  EXPECT_EQ(away.data_files(),
            (std::vector<std::string>{
                "agendas/", "agendas/empty.md:0", "agendas/weekly-sync.md:24",
                "speaker-profiles.json:" +
                    std::to_string(fs::file_size(away.data_dir() / "speaker-profiles.json"))}));

  const auto dump = away.database_dump();
  const auto files = away.data_files();
  EXPECT_EQ(outcome(import_into(away, file_)),
            ok_reply(R"({"recordings_added":0,"recordings_present":3,"answers_added":0,"templates_added":0,)"
                     R"("agendas_added":0,"voice_profiles_added":0,"workflows_adopted":false})"));
  EXPECT_EQ(away.database_dump(), dump);
  EXPECT_EQ(away.data_files(), files);
  EXPECT_EQ(away.capture->stops, 1);
}

TEST_F(HistoryImport, SideFilesOnlyAdd) {
  Installation away;
  const fs::path agendas = away.data_dir() / "agendas";
  fs::create_directories(agendas);
  write_file(agendas / "weekly-sync.md", "my own agenda");
  write_file(away.data_dir() / "speaker-profiles.json",
             R"({"version":2,"encoder":"ecapa","profiles":[{"id":"p1","name":"Someone else"}]})");
  away.workflows->save(R"({"detect_followups":false,"workflows":[]})");

  EXPECT_EQ(outcome(import_into(away, file_)),
            ok_reply(R"({"recordings_added":3,"recordings_present":0,"answers_added":2,"templates_added":2,)"
                     R"("agendas_added":1,"voice_profiles_added":1,"workflows_adopted":false})"));
  EXPECT_EQ(read_file(agendas / "weekly-sync.md"), "my own agenda");
  // The local profile stays first and unchanged; only the profile it lacks ("Bob", by name) is added.
  EXPECT_EQ(
      read_file(away.data_dir() / "speaker-profiles.json"),
      R"({"encoder":"ecapa","profiles":[{"id":"p1","name":"Someone else"},{"embedding":[2],"name":"Bob"}],)"
      R"("version":2})");
  EXPECT_EQ(away.workflows->settings(), R"({"detect_followups":false,"workflows":[]})");

  // Profiles of another identity encoder are never mixed in.
  Installation other;
  const std::string foreign = R"({"version":3,"encoder":"other","profiles":[]})";
  write_file(other.data_dir() / "speaker-profiles.json", foreign);
  const auto answer = import_into(other, file_);
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_NE(answer.text.find(R"("voice_profiles_added":0)"), std::string::npos);
  EXPECT_EQ(read_file(other.data_dir() / "speaker-profiles.json"), foreign);
}

TEST_F(HistoryImport, RefusesBeforeTouchingAnything) {
  Installation away;
  const auto dump = away.database_dump();

  // Busy capture: refused before the chooser opens.
  away.capture->busy_flag = true;
  EXPECT_EQ(outcome(import_into(away, file_)), error_reply("history_busy"));
  EXPECT_TRUE(away.shell.file_dialog_requests().empty());
  away.capture->busy_flag = false;

  // A cancelled chooser.
  away.shell.answer_file_dialogs(std::nullopt);
  EXPECT_EQ(outcome(away.call("import_history")), ok_reply("null"));

  // A recording in progress, even with a file that is not a history file.
  write_file(away.temp_ / "junk.corvalune", "junk");
  away.store->in_progress().recording.with_locked([](auto& recording) { recording = 7; });
  EXPECT_EQ(outcome(import_into(away, away.temp_ / "junk.corvalune")), error_reply("history_recording_open"));
  away.store->in_progress().recording.with_locked([](auto& recording) { recording.reset(); });

  EXPECT_EQ(away.database_dump(), dump);
  EXPECT_TRUE(away.data_files().size() == 1u && away.data_files()[0].starts_with("junk.corvalune"));

  // A store that failed to open answers after the chooser.
  Installation broken("open corvalune.db: disk I/O error");
  EXPECT_EQ(outcome(import_into(broken, file_)), error_reply("history_unavailable"));
  EXPECT_EQ(broken.shell.file_dialog_requests().size(), 1u);
}

TEST_F(HistoryImport, ReadsOnlyItsOwnFormatUpToItsVersion) {
  struct Case {
    const char* name;
    const char* edit;
    const char* answer;  // an error, or nullptr when the file is read
  };
  const Case cases[] = {
      {"version-2", "UPDATE export_manifest SET value = '2' WHERE key = 'format_version'",
       "history_file_newer"},
      {"version-99", "UPDATE export_manifest SET value = '99' WHERE key = 'format_version'",
       "history_file_newer"},
      {"version-0", "UPDATE export_manifest SET value = '0' WHERE key = 'format_version'",
       "history_file_invalid"},
      {"version-minus", "UPDATE export_manifest SET value = '-1' WHERE key = 'format_version'",
       "history_file_invalid"},
      {"version-fraction", "UPDATE export_manifest SET value = '1.0' WHERE key = 'format_version'",
       "history_file_invalid"},
      {"version-empty", "UPDATE export_manifest SET value = '' WHERE key = 'format_version'",
       "history_file_invalid"},
      {"version-blank", "UPDATE export_manifest SET value = ' 1' WHERE key = 'format_version'",
       "history_file_invalid"},
      {"version-huge",
       "UPDATE export_manifest SET value = '9223372036854775808' WHERE key = 'format_version'",
       "history_file_invalid"},
      {"version-missing", "DELETE FROM export_manifest WHERE key = 'format_version'", "history_file_invalid"},
      {"format-other", "UPDATE export_manifest SET value = 'corvalune-history2' WHERE key = 'format'",
       "history_file_invalid"},
      {"format-missing", "DELETE FROM export_manifest WHERE key = 'format'", "history_file_invalid"},
      {"version-plus", "UPDATE export_manifest SET value = '+1' WHERE key = 'format_version'", nullptr},
  };
  Installation away;
  for (const auto& c : cases) {
    const auto dump = away.database_dump();
    const auto copy =
        edited_copy(c.name, [&](store::Connection& db) { ASSERT_TRUE(db.execute_batch(c.edit)); });
    const auto answer = import_into(away, copy);
    if (c.answer) {
      EXPECT_EQ(outcome(answer), error_reply(c.answer)) << c.name;
      EXPECT_TRUE(away.database_dump() == dump) << c.name;
      EXPECT_TRUE(away.data_files().empty()) << c.name;
    } else {
      EXPECT_TRUE(answer.ok) << c.name << ": " << answer.text;
    }
  }
}

// However the file's transcript rows lie (each recording's together and in the recordings' order, the
// recordings in another order, or a row apart from its recording's others), the store ends the same:
// the same ids for the same rows, and the same rows derived from them.
TEST_F(HistoryImport, TranscriptRowsGetTheSameIdsHoweverTheFileOrdersThem) {
  auto store_state = [](Installation& installation) {
    installation.store->wait_for_full_text();
    std::vector<std::string> state;
    for (const char* query :
         {"SELECT u.id, s.id, s.started_at, u.idx, u.stable_id, u.start_ms, u.end_ms, u.text "
          "FROM utterances u JOIN sessions s ON s.id = u.session_id ORDER BY u.id",
          "SELECT rowid, text FROM utterances_fts ORDER BY rowid",
          "SELECT id, ended_at FROM sessions ORDER BY id",
          "SELECT session_id, generation FROM index_outbox ORDER BY 1",
          "SELECT revision FROM mcp_data_revision", "SELECT name, seq FROM sqlite_sequence ORDER BY 1"}) {
      for (auto& row : installation.rows(query)) state.push_back(std::move(row));
    }
    return state;
  };
  Installation reference;
  ASSERT_TRUE(import_into(reference, file_).ok);
  const auto expected = store_state(reference);
  ASSERT_FALSE(expected.empty());

  const fs::path reversed = edited_copy("recordings-reversed", [](store::Connection& db) {
    ASSERT_TRUE(
        db.execute_batch("CREATE TABLE moved AS SELECT * FROM utterances ORDER BY session_id DESC, rowid; "
                         "DELETE FROM utterances; INSERT INTO utterances SELECT * FROM moved ORDER BY rowid; "
                         "DROP TABLE moved"));
  });
  const fs::path apart = edited_copy("row-apart", [](store::Connection& db) {
    // The first recording's last row, after every other recording's rows.
    ASSERT_TRUE(
        db.execute_batch("INSERT INTO utterances SELECT * FROM utterances WHERE stable_id = 'u3'; "
                         "DELETE FROM utterances WHERE rowid = (SELECT MIN(rowid) FROM utterances "
                         "WHERE stable_id = 'u3')"));
  });
  for (const auto& file : {reversed, apart}) {
    Installation away;
    ASSERT_TRUE(import_into(away, file).ok) << file;
    EXPECT_EQ(store_state(away), expected) << file;
  }
}

// A history file comes from outside: anything that is not the layout it should have is refused as
// a whole, however far the merge had come, and neither the store nor the data folder changes.
TEST_F(HistoryImport, HostileFilesChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
  };
  auto sql = [](std::string statements) {
    return [statements](const fs::path& path) {
      auto db = open_file(path);
      ASSERT_TRUE(db.execute_batch(statements)) << statements;
    };
  };
  const Case cases[] = {
      {"not-a-database", [](const fs::path& path) { write_file(path, std::string(8192, 'x')); }},
      {"truncated", [](const fs::path& path) { fs::resize_file(path, fs::file_size(path) / 2); }},
      {"no-manifest", sql("DROP TABLE export_manifest")},
      {"view-for-recordings",
       sql("DROP TABLE sessions; CREATE VIEW sessions AS SELECT 1 AS id, 1 AS started_at")},
      {"virtual-table-for-utterances",
       sql("DROP TABLE utterances; "
           "CREATE VIRTUAL TABLE utterances USING fts5(session_id, stable_id, start_ms, end_ms, text)")},
      {"trigger", sql("CREATE TRIGGER surprise AFTER INSERT ON export_settings BEGIN SELECT 1; END")},
      {"view-beside-the-tables", sql("CREATE VIEW extra AS SELECT * FROM sessions")},
      {"no-utterances", sql("DROP TABLE utterances")},
      {"utterances-without-text", sql("ALTER TABLE utterances DROP COLUMN text")},
      {"recordings-without-start", sql("ALTER TABLE sessions DROP COLUMN started_at")},
      {"huge-value",
       sql("UPDATE utterances SET text = printf('%.*c', 17000000, 'x') WHERE stable_id = 'c2'")},
      {"huge-row", sql("UPDATE utterances SET text = printf('%.*c', 9000000, 'x'), "
                       "speaker = printf('%.*c', 9000000, 'y') WHERE stable_id = 'c2'")},
      {"text-not-utf8", sql("UPDATE utterances SET text = CAST(x'C328' AS TEXT) WHERE stable_id = 'c2'")},
      {"run-text-not-utf8", sql("UPDATE research_runs SET answer = CAST(x'FF' AS TEXT) WHERE id = 2")},
      {"side-file-as-text", sql("UPDATE export_files SET content = 'plain text' WHERE name = 'empty.md'")},
      // A blob where the store keeps text is no text, whatever its bytes: the search index would take
      // them for text, and readers of an answer too.
      {"utterance-text-as-blob", sql("UPDATE utterances SET text = x'00FFFE41' WHERE stable_id = 'c2'")},
      {"run-answer-as-blob", sql("UPDATE research_runs SET answer = x'48656C70' WHERE id = 2")},
      // Rows an export writes only with what they belong to, which the merge would leave out.
      {"utterance-of-no-recording", sql("UPDATE utterances SET session_id = 99 WHERE stable_id = 'c2'")},
      {"utterance-of-a-text-id", sql("UPDATE utterances SET session_id = 'two' WHERE stable_id = 'c2'")},
      {"label-of-no-recording", sql("UPDATE session_labels SET session_id = 99 WHERE label = 'Clients'")},
      {"sentence-of-no-run", sql("UPDATE research_answer_sentences SET run_id = 99")},
      {"evidence-of-no-run", sql("UPDATE research_evidence SET run_id = 99 WHERE evidence_key = 'e3'")},
      {"run-under-a-missing-parent", sql("UPDATE research_runs SET parent_run_id = 99 WHERE id = 2")},
      // Two recordings under one id: the second would be an empty copy of the first.
      {"recordings-sharing-an-id",
       sql("INSERT INTO sessions(id, started_at, ended_at, title) VALUES (1, 1700400000, 1700400060, 'Twin')")},
      // Values the store's own constraints refuse are the file's fault too.
      {"recording-summary-version-null",
       sql("ALTER TABLE sessions DROP COLUMN summary_version; ALTER TABLE sessions ADD COLUMN summary_version INTEGER")},
      {"start-beyond-any-date", sql("UPDATE sessions SET started_at = 9223372036854775807 WHERE id = 4")},
      {"start-before-1970", sql("UPDATE sessions SET started_at = -1 WHERE id = 4")},
      {"start-as-text", sql("UPDATE sessions SET started_at = 'soon' WHERE id = 4")},
      // Utterance times are milliseconds into their recording that keep its end a possible time.
      {"utterance-end-beyond-any-date",
       sql("UPDATE utterances SET end_ms = 9223372036854775807 WHERE stable_id = 'c2'")},
      {"utterance-start-below-zero",
       sql("UPDATE utterances SET start_ms = -9223372036854775808 WHERE stable_id = 'c2'")},
      {"utterance-end-before-start", sql("UPDATE utterances SET end_ms = start_ms - 1 WHERE stable_id = 'c2'")},
      {"utterance-time-as-text", sql("UPDATE utterances SET start_ms = 'early' WHERE stable_id = 'c2'")},
      // The same through the row-by-row reader: a row apart from its recording's others.
      {"utterance-apart-beyond-any-date",
       sql("INSERT INTO utterances(session_id, idx, stable_id, source, start_ms, end_ms, ts, text) "
           "SELECT session_id, idx + 100, 'late', source, 0, 9223372036854775807, ts, text FROM utterances "
           "WHERE rowid = (SELECT MIN(rowid) FROM utterances)")},
      // A possible date, but decades past the end of a ten-minute recording; and the same for a row apart.
      {"utterance-end-far-past-its-recording",
       sql("UPDATE utterances SET end_ms = 999999999999 WHERE stable_id = 'c2'")},
      {"utterance-apart-far-past-its-recording",
       sql("INSERT INTO utterances(session_id, idx, stable_id, source, start_ms, end_ms, ts, text) "
           "SELECT session_id, idx + 100, 'late', source, 0, 999999999999, ts, text FROM utterances "
           "WHERE rowid = (SELECT MIN(rowid) FROM utterances)")},
  };
  Installation away;
  const auto dump = away.database_dump();
  // The import may read the file through the store's own connection: whatever the outcome, that
  // connection ends with nothing attached and its own settings.
  auto connection_state = [&] {
    return std::to_string(query_int(*away.store, "SELECT COUNT(*) FROM pragma_database_list "
                                                  "WHERE name NOT IN ('main', 'temp')")) +
           "|" + std::to_string(query_int(*away.store, "PRAGMA trusted_schema")) + "|" +
           std::to_string(query_int(*away.store, "PRAGMA cell_size_check")) + "|" +
           std::to_string(query_int(*away.store, "PRAGMA cache_size"));
  };
  const std::string connection_before = connection_state();
  for (const auto& c : cases) {
    const fs::path copy = home_.temp_ / (std::string(c.name) + ".corvalune");
    fs::copy_file(file_, copy, fs::copy_options::overwrite_existing);
    c.damage(copy);
    EXPECT_EQ(outcome(import_into(away, copy)), error_reply("history_file_invalid")) << c.name;
    EXPECT_TRUE(away.database_dump() == dump) << c.name;
    EXPECT_TRUE(away.data_files().empty()) << c.name;
    EXPECT_EQ(connection_state(), connection_before) << c.name;
  }
  // The same store takes the undamaged file afterwards.
  EXPECT_TRUE(import_into(away, file_).ok);
  EXPECT_EQ(connection_state(), connection_before);
}

// A recording's transcript keeps the clock of the listening it was cut from, and may run a little
// past the recording's own end: both import as they are.
TEST_F(HistoryImport, TranscriptsOffsetOrALittleLongerThanTheirRecordingImport) {
  const struct {
    const char* name;
    const char* edit;
  } cases[] = {
      {"split-off-three-hours-in", "UPDATE utterances SET start_ms = start_ms + 10800000, end_ms = end_ms + 10800000 "
                                   "WHERE session_id = 2"},
      {"past-the-end", "UPDATE utterances SET end_ms = 600000 + 120000 WHERE stable_id = 'c2'"},
  };
  for (const auto& c : cases) {
    const fs::path copy = home_.temp_ / (std::string(c.name) + ".corvalune");
    fs::copy_file(file_, copy, fs::copy_options::overwrite_existing);
    ASSERT_TRUE(open_file(copy).execute_batch(c.edit)) << c.name;
    Installation away;
    EXPECT_TRUE(import_into(away, copy).ok) << c.name;
    EXPECT_EQ(away.query_int("SELECT COUNT(*) FROM utterances WHERE stable_id = 'c2'"), 1) << c.name;
  }
}

TEST_F(HistoryImport, StagedSideFilesGoWhenTheImportFails) {
  Installation away;
  const auto before = away.data_files();
  store::transfer::HistoryFileImport imported;
  imported.files = {{"agenda", "kept-out.md", {'#'}, false},
                    {"voice_profiles",
                     "speaker-profiles.json",
                     {'{', '"', 'p', 'r', 'o', 'f', 'i', 'l', 'e', 's', '"', ':', '[', ']', '}'},
                     false}};
  {
    history_transfer::SideFileStage stage(away.data_dir());
    ASSERT_TRUE(stage.prepare(imported));
    EXPECT_NE(away.data_files(), before);  // staged, but not in place
    EXPECT_FALSE(fs::exists(away.data_dir() / "agendas" / "kept-out.md"));
    // The store's commit fails here: nothing is installed.
  }
  EXPECT_EQ(away.data_files(), before);
  // A side file that cannot be staged fails the import as a failed import, which rolls it back.
  history_transfer::SideFileStage nowhere(away.data_dir() / "gone");
  EXPECT_EQ(nowhere.prepare(imported), store::transfer::transfer_failure(store::transfer::TransferFailure::import_failed));
}

}  // namespace
}  // namespace corvalune::testing
