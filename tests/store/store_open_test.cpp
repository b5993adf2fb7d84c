// Opening the store: a new data folder, refusals, backups and their pruning, resumed upgrades, the
// start-up repairs, the search worker hook and the memory handed back once the worker is idle.

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "base/clock.h"
#include "search/transcripts/transcript_search.h"
#include "store/schema.h"
#include "store/settings.h"
#include "store/titles_labels.h"
#include "summary/store.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"
#include "workflows/recovery.h"

namespace corvalune::store {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::open_plain;
using testing::query_int;
using testing::query_texts;

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void touch(const fs::path& path) { std::ofstream(path) << ""; }

std::vector<std::string> file_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A database at an older version: the current schema with what the last step adds taken away.
void make_version_45(const fs::path& database) {
  auto db = open_plain(database);
  ASSERT_TRUE(create_fresh_schema(db));
  ASSERT_TRUE(db.execute_batch("DROP TABLE meeting_briefings; PRAGMA user_version = 45;"));
}

TEST(StoreOpen, NewDataFolderGetsTheCurrentSchemaWithPrivateModes) {
  testing::TempDir temp;
  const auto data_dir = temp / "nested" / "data";
  auto store = testing::open_store(data_dir);
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->is_open());
  EXPECT_EQ(mode_of(data_dir), 0700u);
  EXPECT_EQ(mode_of(data_dir / "corvalune.db"), 0600u);

  auto db = open_plain(data_dir / "corvalune.db");
  EXPECT_EQ(query_int(db, "PRAGMA user_version"), schema::kCurrentVersion);
  EXPECT_EQ(query_texts(db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  const std::string before = testing::schema_dump(db);
  store.reset();

  // Opening again changes nothing and writes no backup.
  store = testing::open_store(data_dir);
  ASSERT_TRUE(store);
  EXPECT_EQ(testing::schema_dump(db), before);
  for (const auto& name : file_names(data_dir)) EXPECT_THAT(name, ::testing::Not(HasSubstr("backup")));
}

TEST(StoreOpen, EmptyFileIsANewDatabase) {
  testing::TempDir temp;
  touch(temp / "corvalune.db");
  auto store = testing::open_store(temp.path());
  ASSERT_TRUE(store);
  auto db = open_plain(temp / "corvalune.db");
  EXPECT_EQ(query_int(db, "PRAGMA user_version"), schema::kCurrentVersion);
}

TEST(StoreOpen, UnsupportedVersionsAreRefusedAndLeftUntouched) {
  struct Case {
    const char* setup;
    const char* expected;
    OpenFailureKind kind;
    std::optional<std::int64_t> found;
  };
  const Case cases[] = {
      {"CREATE TABLE notes(x); PRAGMA user_version = 0;", "unsupported transcript database schema 0; expected 53",
       OpenFailureKind::schema_not_migratable, 0},
      {"CREATE TABLE notes(x); PRAGMA user_version = 1;", "unsupported transcript database schema 1; expected 53",
       OpenFailureKind::schema_not_migratable, 1},
      {"CREATE TABLE notes(x); PRAGMA user_version = 54;", "unsupported transcript database schema 54; expected 53",
       OpenFailureKind::schema_newer_than_app, 54},
      // A negative version is none this application wrote: no version is reported.
      {"CREATE TABLE notes(x); PRAGMA user_version = -3;", "unsupported transcript database schema -3; expected 53",
       OpenFailureKind::schema_not_migratable, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setup);
    testing::TempDir temp;
    const auto database = temp / "corvalune.db";
    { ASSERT_TRUE(open_plain(database).execute_batch(c.setup)); }
    ASSERT_EQ(::chmod(database.c_str(), 0644), 0);
    const std::string bytes = read_bytes(database);

    auto store = StoreHandle::open(temp.path());
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().message(), "open " + database.string() + ": " + c.expected);
    EXPECT_EQ(store.error().code, c.kind);
    EXPECT_EQ(store.error().details.version, c.found);
    EXPECT_EQ(read_bytes(database), bytes);
    EXPECT_EQ(mode_of(database), 0644u);
    EXPECT_EQ(file_names(temp.path()), std::vector<std::string>{"corvalune.db"});
  }
}

// A store at schema 48 whose transcript holds text that is not UTF-8 (a BLOB and a text cell with bad
// bytes, as an import once stored them): opening it repairs each such cell, says so once, and leaves
// the good text alone; the repaired words are found by the full-text index.
TEST(StoreOpen, TranscriptTextThatIsNotUtf8IsRepairedOnceAtTheUpgrade) {
  testing::TempDir dir;
  const fs::path data = dir / "data";
  { ASSERT_NE(testing::open_store(data), nullptr); }
  {
    auto db = open_plain(data / "corvalune.db");
    ASSERT_TRUE(db.execute_batch(
        "INSERT INTO sessions(id, started_at, ended_at) VALUES (1, 100, 200);"
        "INSERT INTO utterances(id, session_id, idx, stable_id, source, start_ms, end_ms, ts, text) VALUES"
        " (1, 1, 0, 'a', 'system', 0, 1, 100, 'good words stay'),"
        " (2, 1, 1, 'b', 'system', 1, 2, 100, 'placeholder'),"
        " (3, 1, 2, 'c', 'system', 2, 3, 100, 'placeholder');"
        "UPDATE utterances SET text = X'00FFFE41' WHERE id = 2;"
        "UPDATE utterances SET text = CAST(X'6C61756E6368FF627564676574' AS TEXT) WHERE id = 3;"
        "DROP TRIGGER recording_lost_lines_gone; DROP TABLE recording_lost_lines;"
        "PRAGMA user_version = 48;"));
  }
  std::string said;
  for (int start = 0; start < 2; ++start) {
    ::testing::internal::CaptureStderr();
    auto store = testing::open_store(data);
    said += ::testing::internal::GetCapturedStderr();
    ASSERT_NE(store, nullptr);
    const auto hex = [](std::string_view text) {
      std::string out;
      for (const unsigned char byte : text) out += fmt::format("{:02X}", byte);
      return out;
    };
    auto db = store->connection();
    ASSERT_TRUE(db);
    EXPECT_THAT(query_texts(**db, "SELECT typeof(text) || ':' || hex(text) FROM utterances ORDER BY id"),
                ::testing::ElementsAre("text:" + hex("good words stay"), "text:00EFBFBDEFBFBD41",
                                       "text:" + hex("launch\xEF\xBF\xBD"
                                                     "budget")));
    EXPECT_EQ(query_int(**db, "SELECT COUNT(*) FROM utterances_fts WHERE utterances_fts MATCH 'budget'"), 1);
  }
  EXPECT_EQ(said,
            "[corvalune] 2 transcript lines held text that was not valid UTF-8; its bad bytes are now U+FFFD, "
            "so transcript search takes them again\n");
}

// A store at schema 49 with bytes that are not UTF-8 in one text column each time (a BLOB or text with bad
// bytes, as an older import or build stored them): opening it repairs exactly those cells, names the
// column once, and the repaired text is read as text again (the search's full-text rows included).
TEST(StoreOpen, StoredTextThatIsNotUtf8IsRepairedInEveryColumnAtTheUpgrade) {
  struct Case {
    const char* column;  // table.column, as the upgrade names it
    const char* spoil;   // puts the bad bytes in
    const char* read;    // typeof || ':' || hex of the cell afterwards
  };
  const Case cases[] = {
      {"utterances.speaker", "UPDATE utterances SET speaker = CAST(X'53706BFFC080EDA080' AS TEXT) WHERE id = 1",
       "SELECT typeof(speaker) || ':' || hex(speaker) FROM utterances WHERE id = 1"},
      {"sessions.title", "UPDATE sessions SET title = X'4C61756E6368FF' WHERE id = 1",
       "SELECT typeof(title) || ':' || hex(title) FROM sessions WHERE id = 1"},
      {"sessions.calendar_participants",
       "UPDATE sessions SET calendar_participants = CAST(X'5B22416CFF225D' AS TEXT) WHERE id = 1",
       "SELECT typeof(calendar_participants) || ':' || hex(calendar_participants) FROM sessions WHERE id = 1"},
      {"research_answer_sentences.text",
       "UPDATE research_answer_sentences SET text = CAST(X'4C61756E6368FF' AS TEXT) WHERE run_id = 1",
       "SELECT typeof(text) || ':' || hex(text) FROM research_answer_sentences WHERE run_id = 1"},
      {"research_runs.question", "UPDATE research_runs SET question = X'4C61756E6368FF' WHERE id = 1",
       "SELECT typeof(question) || ':' || hex(question) FROM research_runs WHERE id = 1"},
  };
  const std::map<std::string, std::string> repaired = {
      {"utterances.speaker", "text:53706BEFBFBDEFBFBDEFBFBDEFBFBDEFBFBDEFBFBD"},
      {"sessions.title", "text:4C61756E6368EFBFBD"},
      {"sessions.calendar_participants", "text:5B22416CEFBFBD225D"},
      {"research_answer_sentences.text", "text:4C61756E6368EFBFBD"},
      {"research_runs.question", "text:4C61756E6368EFBFBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    testing::TempDir dir;
    const fs::path data = dir / "data";
    { ASSERT_NE(testing::open_store(data), nullptr); }
    {
      auto db = open_plain(data / "corvalune.db");
      ASSERT_TRUE(db.execute_batch(
          "INSERT INTO sessions(id, started_at, ended_at, title) VALUES (1, 100, 200, 'Weekly');"
          "INSERT INTO utterances(id, session_id, idx, stable_id, source, start_ms, end_ms, ts, speaker, text) "
          "VALUES (1, 1, 0, 'a', 'system', 0, 1, 100, 'Ana', 'the budget moves');"
          "INSERT INTO research_runs(id, created_at, question, scope_kind, scope_sessions, state) "
          "VALUES (1, 100, 'What moved?', 'all', '[]', 'answered');"
          "INSERT INTO research_answer_sentences(run_id, position, text, evidence_keys, supported) "
          "VALUES (1, 0, 'The budget moved.', '[]', 1);"
          "PRAGMA user_version = 49;"));
      ASSERT_TRUE(db.execute_batch(c.spoil));
    }
    std::string said;
    for (int start = 0; start < 2; ++start) {
      ::testing::internal::CaptureStderr();
      auto store = testing::open_store(data);
      said += ::testing::internal::GetCapturedStderr();
      ASSERT_NE(store, nullptr);
      auto db = store->connection();
      ASSERT_TRUE(db);
      EXPECT_THAT(query_texts(**db, c.read), ::testing::ElementsAre(repaired.at(c.column)));
      // Every other cell is as it was.
      EXPECT_THAT(query_texts(**db, "SELECT text FROM utterances"), ::testing::ElementsAre("the budget moves"));
      EXPECT_EQ(query_int(**db, "SELECT COUNT(*) FROM utterances_fts WHERE utterances_fts MATCH 'budget'"), 1);
      EXPECT_EQ(query_int(**db, "SELECT SUM(lines) FROM recording_line_counts"), 1);
    }
    EXPECT_EQ(said, fmt::format("[corvalune] stored texts held bytes that were not valid UTF-8: {} (1); their bad "
                                "bytes are now U+FFFD, so search and saved threads read them again\n",
                                c.column));
  }
}

// The repair of bad bytes changes no word: the facts and commitments remembered from a recording stay
// (their own text repaired in place), nothing moves their revisions, and the triggers that drop them on a
// real change are back once it ran.
TEST(StoreOpen, TheRepairOfBadBytesKeepsWhatWasRememberedOfTheRecordings) {
  testing::TempDir dir;
  const fs::path data = dir / "data";
  { ASSERT_NE(testing::open_store(data), nullptr); }
  {
    auto db = open_plain(data / "corvalune.db");
    ASSERT_TRUE(db.execute_batch(
        "INSERT INTO sessions(id, started_at, ended_at, title) VALUES (1, 100, 200, 'Weekly');"
        "INSERT INTO utterances(id, session_id, idx, stable_id, source, start_ms, end_ms, ts, speaker, text) "
        "VALUES (1, 1, 0, 'a', 'system', 0, 1, 100, CAST(X'416E61FF' AS TEXT), "
        "CAST(X'746865FF627564676574' AS TEXT));"
        "INSERT INTO memory_claims(id, fingerprint, learned_revision, payload, subject, property, value, "
        "status, "
        "timeframe, source_text) VALUES (1, 'f1', 0, '{}', CAST(X'416E61FF' AS TEXT), 'owns', 'the budget', "
        "'current', '', 'Ana the budget moves');"
        "INSERT INTO memory_sources(claim_id, position, session_id, utterance_id) VALUES (1, 0, 1, 1);"
        "INSERT INTO memory_acts(session_id, stable_id, kind, state, quote, window_index, source_revision, "
        "protocol) VALUES (1, 'a', 'commitment', 'open', 'the budget moves', 0, 0, 'p1');"
        "PRAGMA user_version = 49;"));
  }
  const auto revisions = [](Connection& db) {
    return query_texts(
        db,
        "SELECT (SELECT source_revision || ':' || ledger_revision FROM memory_state) || '|' || "
        "(SELECT group_concat(session_id || ':' || source_revision) FROM memory_session_versions)");
  };
  const auto revisions_before = [&] {
    auto db = open_plain(data / "corvalune.db");
    return revisions(db);
  }();
  ::testing::internal::CaptureStderr();
  auto store = testing::open_store(data);
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_NE(store, nullptr);
  EXPECT_THAT(said, HasSubstr("memory_claims.subject (1)"));
  EXPECT_THAT(said, HasSubstr("utterances.speaker (1)"));
  auto db = store->connection();
  ASSERT_TRUE(db);
  EXPECT_THAT(query_texts(**db, "SELECT subject || '|' || value FROM memory_claims"),
              ::testing::ElementsAre("Ana\uFFFD|the budget"));
  EXPECT_EQ(
      query_int(**db, "SELECT COUNT(*) FROM memory_claim_index WHERE memory_claim_index MATCH 'budget'"), 1);
  EXPECT_EQ(query_int(**db, "SELECT COUNT(*) FROM memory_acts"), 1);
  EXPECT_EQ(revisions(**db), revisions_before);
  EXPECT_THAT(query_texts(**db, "SELECT text FROM utterances"), ::testing::ElementsAre("the\uFFFDbudget"));

  // A real change of the transcript still drops them.
  ASSERT_TRUE((*db)->execute_batch("UPDATE utterances SET text = 'the budget stays'"));
  EXPECT_EQ(query_int(**db, "SELECT COUNT(*) FROM memory_claims"), 0);
  EXPECT_EQ(query_int(**db, "SELECT COUNT(*) FROM memory_acts"), 0);
}

// Two labels of one recording whose bad bytes repair to the same text are one label afterwards, and the
// repair says so: no label keeps its bad bytes (an export would carry them), and the label order agrees.
TEST(StoreOpen, LabelsThatRepairToTheSameTextAreMerged) {
  testing::TempDir dir;
  const fs::path data = dir / "data";
  { ASSERT_NE(testing::open_store(data), nullptr); }
  {
    auto db = open_plain(data / "corvalune.db");
    ASSERT_TRUE(db.execute_batch(
        "INSERT INTO sessions(id, started_at, ended_at, title) VALUES (1, 100, 200, 'Weekly'), (2, 300, 400, "
        "'Sync');"
        "INSERT INTO session_labels(session_id, label) VALUES (1, CAST(X'546F6D6173FF' AS TEXT)), "
        "(1, CAST(X'546F6D6173FE' AS TEXT)), (1, 'Team'), (2, CAST(X'546F6D6173FE' AS TEXT));"
        "PRAGMA user_version = 49;"));
  }
  ::testing::internal::CaptureStderr();
  auto store = testing::open_store(data);
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_NE(store, nullptr);
  EXPECT_THAT(said, HasSubstr("session_labels.label (3; 1 merged with the same label)"));
  EXPECT_THAT(said, ::testing::Not(HasSubstr("session_label_order")));
  auto db = store->connection();
  ASSERT_TRUE(db);
  EXPECT_THAT(
      query_texts(**db, "SELECT session_id || ':' || label FROM session_labels ORDER BY session_id, rowid"),
      ::testing::ElementsAre("1:Tomas\uFFFD", "1:Team", "2:Tomas\uFFFD"));
  EXPECT_THAT(query_texts(**db,
                          "SELECT session_id || ':' || label FROM session_label_order "
                          "ORDER BY session_id, label"),
              ::testing::ElementsAre("1:Team", "1:Tomas\uFFFD", "2:Tomas\uFFFD"));
}

TEST(StoreOpen, UpgradeWritesOneBackupOfTheStartingVersion) {
  testing::TempDir temp;
  make_version_45(temp / "corvalune.db");
  {
    auto store = testing::open_store(temp.path());
    ASSERT_TRUE(store);
  }
  const auto backup = temp / "corvalune.db.v45.backup";
  ASSERT_TRUE(fs::exists(backup));
  EXPECT_EQ(mode_of(backup), 0600u);
  {
    auto copy = open_plain(backup);
    EXPECT_EQ(query_int(copy, "PRAGMA user_version"), 45);
  }
  auto db = open_plain(temp / "corvalune.db");
  EXPECT_EQ(query_int(db, "PRAGMA user_version"), schema::kCurrentVersion);
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM sqlite_schema WHERE name = 'meeting_briefings'"), 1);

  // The second open finds the current version: no new backup.
  fs::remove(backup);
  auto store = testing::open_store(temp.path());
  ASSERT_TRUE(store);
  EXPECT_FALSE(fs::exists(backup));
}

// A run waiting for the person's approval or review is theirs to finish: an edit of its meeting's
// transcript (a Replace text) leaves it, while an undelivered finished run of the meeting goes.
TEST(StoreOpen, ARunAwaitingThePersonSurvivesAnEditOfItsMeeting) {
  testing::TempDir temp;
  auto db = open_plain(temp / "corvalune.db");
  ASSERT_TRUE(create_fresh_schema(db));
  ASSERT_TRUE(db.execute_batch(R"sql(
    INSERT INTO sessions(id, started_at, ended_at, title) VALUES (1, 1700000000, 1700003600, 'Call');
    INSERT INTO utterances(session_id, idx, stable_id, source, start_ms, end_ms, ts, text)
      VALUES (1, 0, 'u1', 'system', 0, 500, 100, 'We ship Friday.');
    INSERT INTO workflow_runs(id, workflow_id, session_id, status, graph, steps) VALUES
      (1, 7, 1, 'completed', '{}', '{}'),
      (2, 7, 1, 'awaiting_approval', '{}', '{"r":{"status":"awaiting_approval","output":null,"branch":null}}'),
      (3, 7, 1, 'awaiting_action', '{}', '{"s":{"status":"awaiting_action","output":{},"branch":null}}');
    INSERT INTO workflow_run_sources(run_id, session_id) VALUES (1, 1), (2, 1), (3, 1);
  )sql"));
  ASSERT_TRUE(db.execute_batch("UPDATE utterances SET text = replace(text, 'Friday', 'Monday') WHERE session_id = 1;"));
  EXPECT_EQ(query_texts(db, "SELECT id FROM workflow_runs ORDER BY id"), (std::vector<std::string>{"2", "3"}));
}

// A database written at version 46 by a build whose delivery view only looked into steps stored as
// an array, while runs store their steps as an object keyed by node id: a run that had sent its
// action was deleted with the undelivered ones when its meeting changed. Opening it replaces the view
// in place: no backup, no upgrade, the version stays 46.
TEST(StoreOpen, Version46DeliveryViewIsReplacedSoDeliveredRunsSurviveAMeetingEdit) {
  testing::TempDir temp;
  {
    auto db = open_plain(temp / "corvalune.db");
    ASSERT_TRUE(create_fresh_schema(db));
    ASSERT_TRUE(db.execute_batch(R"sql(
      DROP VIEW workflow_run_delivered;
      CREATE VIEW workflow_run_delivered AS
        SELECT runs.id AS run_id,
               EXISTS (
                 SELECT 1
                 FROM json_each(CASE WHEN json_valid(runs.steps)
                                     THEN CASE WHEN json_type(runs.steps) = 'array' THEN runs.steps END
                                END) AS step
                 WHERE CASE WHEN step.type = 'object'
                            THEN json_extract(step.value, '$.output.action_item.delivery') END IS NOT NULL
               ) AS delivered
        FROM workflow_runs AS runs;
      INSERT INTO sessions(id, started_at, ended_at, title) VALUES (1, 1700000000, 1700003600, 'Call');
      INSERT INTO utterances(session_id, idx, stable_id, source, start_ms, end_ms, ts, text)
        VALUES (1, 0, 'u1', 'system', 0, 500, 100, 'We ship Friday.');
      INSERT INTO workflow_runs(id, workflow_id, session_id, status, graph, steps) VALUES
        (1, 7, 1, 'completed', '{}',
         '{"m1":{"status":"completed","output":{},"branch":null},' ||
         '"s1":{"status":"completed","output":{"action_item":{"title":"t","delivery":{"sent_at":1}}},"branch":null}}'),
        (2, 7, 1, 'completed', '{}',
         '{"s1":{"status":"awaiting_action","output":{"action_item":{"title":"t"}},"branch":null}}');
    )sql"));
    ASSERT_EQ(query_int(db, "PRAGMA user_version"), schema::kCurrentVersion);
    EXPECT_EQ(query_texts(db, "SELECT delivered FROM workflow_run_delivered ORDER BY run_id"),
              (std::vector<std::string>{"0", "0"}));
  }

  auto store = testing::open_store(temp.path());
  ASSERT_TRUE(store);
  for (const auto& name : file_names(temp.path())) EXPECT_THAT(name, ::testing::Not(HasSubstr("backup")));
  auto db = open_plain(temp / "corvalune.db");
  EXPECT_EQ(query_int(db, "PRAGMA user_version"), schema::kCurrentVersion);
  EXPECT_EQ(query_texts(db, "SELECT sql FROM sqlite_master WHERE name = 'workflow_run_delivered'"),
            std::vector<std::string>{schema::workflow_delivery_view_definition()});
  EXPECT_EQ(query_texts(db, "SELECT delivered FROM workflow_run_delivered ORDER BY run_id"),
            (std::vector<std::string>{"1", "0"}));

  // The triggers that read the view by name stay: an edit of the meeting's transcript removes only
  // the run that has not sent its action.
  ASSERT_TRUE(db.execute_batch("UPDATE utterances SET text = 'We ship Monday.' WHERE session_id = 1;"));
  EXPECT_EQ(query_texts(db, "SELECT id FROM workflow_runs"), std::vector<std::string>{"1"});

  // A view that is already current is left alone: the next open changes no schema.
  const std::int64_t schema_cookie = query_int(db, "PRAGMA schema_version");
  store.reset();
  store = testing::open_store(temp.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(query_int(db, "PRAGMA schema_version"), schema_cookie);
}

// A database created at version 46 before the read-only indexes existed (the meetings list's, the
// transcript's spoken order, the one search reads a chunk's rows by) gets them when opened, in place: no backup, the version stays. Without
// them the list and an import read every recording.
TEST(StoreOpen, Version46WithoutTheLookupIndexesGetsThemInPlace) {
  testing::TempDir temp;
  constexpr const char* kIndexes[] = {"sessions_by_start", "utterances_in_order", "index_chunk_rows_passages"};
  {
    auto db = open_plain(temp / "corvalune.db");
    ASSERT_TRUE(create_fresh_schema(db));
    for (const char* name : kIndexes) ASSERT_TRUE(db.execute_batch(std::string("DROP INDEX ") + name + ";"));
  }
  ASSERT_TRUE(testing::open_store(temp.path()));
  for (const auto& name : file_names(temp.path())) EXPECT_THAT(name, ::testing::Not(HasSubstr("backup")));
  auto db = open_plain(temp / "corvalune.db");
  EXPECT_EQ(query_int(db, "PRAGMA user_version"), schema::kCurrentVersion);
  for (const char* name : kIndexes) {
    EXPECT_EQ(query_int(db, std::string("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = '") +
                                name + "'"),
              1)
        << name;
  }
}

// A database made before the labels were kept in the meetings list's order gets that order at its next
// open, filled from the labels it holds, and kept from then on.
TEST(StoreOpen, ADatabaseWithoutTheLabelsOrderGetsItFilledFromItsLabels) {
  testing::TempDir temp;
  {
    auto db = open_plain(temp / "corvalune.db");
    ASSERT_TRUE(create_fresh_schema(db));
    ASSERT_TRUE(db.execute_batch(
        "DROP TABLE session_label_order; DROP TRIGGER session_label_order_ai; DROP TRIGGER session_label_order_ad;"
        "DROP TRIGGER session_label_order_au; DROP TRIGGER session_label_order_started;"
        "DROP TRIGGER session_label_order_gone;"
        "INSERT INTO sessions(id, started_at) VALUES (1, 100), (2, 300), (3, 200);"
        "INSERT INTO session_labels(session_id, label) VALUES (1, 'Team'), (2, 'team'), (3, 'Board'), (3, 'Team');"));
  }
  ASSERT_TRUE(testing::open_store(temp.path()));
  auto db = open_plain(temp / "corvalune.db");
  const auto ordered = [&] {
    return query_texts(db, "SELECT label || ':' || session_id FROM session_label_order ORDER BY label, started_at DESC");
  };
  EXPECT_EQ(ordered(), (std::vector<std::string>{"Board:3", "team:2", "Team:3", "Team:1"}));
  ASSERT_TRUE(db.execute_batch("UPDATE sessions SET started_at = 400 WHERE id = 1; DELETE FROM sessions WHERE id = 3;"
                               "UPDATE session_labels SET label = 'Board' WHERE session_id = 2;"));
  EXPECT_EQ(ordered(), (std::vector<std::string>{"Board:2", "Team:1"}));
}

TEST(StoreOpen, PruningKeepsTheTwoNewestBackupsAndRemovesPartials) {
  testing::TempDir temp;
  for (const char* name :
       {"corvalune.db.v12.backup", "corvalune.db.v30.backup", "corvalune.db.v30.backup-wal",
        "corvalune.db.v30.backup-shm", "corvalune.db.v41.backup", "corvalune.db.v44.backup",
        "corvalune.db.v7.backup.partial", "corvalune.db.v.backup", "corvalune.db.vnew.backup", "notes.txt"}) {
    touch(temp / name);
  }
  auto store = testing::open_store(temp.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(file_names(temp.path()),
            (std::vector<std::string>{"corvalune.db", "corvalune.db-shm", "corvalune.db-wal", "corvalune.db.v.backup",
                                      "corvalune.db.v41.backup", "corvalune.db.v44.backup",
                                      "corvalune.db.vnew.backup", "notes.txt"}));
}

TEST(StoreOpen, BackupReplacesALeftoverPartialFile) {
  testing::TempDir temp;
  auto db = open_plain(temp / "source.db");
  ASSERT_TRUE(db.execute_batch("CREATE TABLE t(x); INSERT INTO t VALUES (42);"));
  std::ofstream(temp / "corvalune.db.v20.backup.partial") << "half a copy from a crash";

  ASSERT_TRUE(write_backup(db, temp / "corvalune.db.v20.backup"));
  EXPECT_FALSE(fs::exists(temp / "corvalune.db.v20.backup.partial"));
  auto copy = open_plain(temp / "corvalune.db.v20.backup");
  EXPECT_EQ(query_int(copy, "SELECT x FROM t"), 42);
}

TEST(StoreOpen, AFailedUpgradeStepResumesOnTheNextOpen) {
  testing::TempDir temp;
  const auto database = temp / "corvalune.db";
  {
    auto db = open_plain(database);
    ASSERT_TRUE(create_fresh_schema(db));
    // Back to version 33: the tables of the step 33→34 are not there yet, and an unrelated view holds
    // one of their names, so the step fails.
    ASSERT_TRUE(db.execute_batch(
        "DROP TABLE workflow_run_sources; DROP TABLE workflow_run_inputs; DROP TABLE workflow_automation; "
        "DROP TABLE workflow_arrivals; CREATE VIEW workflow_arrivals AS SELECT 1 AS seq; "
        "PRAGMA user_version = 33;"));
  }
  auto failed = StoreHandle::open(temp.path());
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr("workflow_arrivals"));
  // The step was rolled back: the failure names the version the database is still at.
  EXPECT_EQ(failed.error().code, OpenFailureKind::migration_failed);
  EXPECT_EQ(failed.error().details.version, 33);
  EXPECT_TRUE(fs::exists(temp / "corvalune.db.v33.backup"));
  {
    auto db = open_plain(database);
    EXPECT_EQ(query_int(db, "PRAGMA user_version"), 33);
    EXPECT_EQ(query_int(db, "SELECT count(*) FROM sqlite_schema WHERE name = 'workflow_run_inputs'"), 0);
    ASSERT_TRUE(db.execute_batch("DROP VIEW workflow_arrivals"));
  }
  auto store = testing::open_store(temp.path());
  ASSERT_TRUE(store);
  auto db = open_plain(database);
  EXPECT_EQ(query_int(db, "PRAGMA user_version"), schema::kCurrentVersion);
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM sqlite_schema WHERE name = 'workflow_run_inputs'"), 1);
}

TEST(StoreOpen, StartUpRepairsInterruptedWorkAndOldAuditRows) {
  testing::TempDir temp;
  const std::int64_t now = 1'800'000'000;
  {
    auto store = testing::open_store(temp.path());
    ASSERT_TRUE(store);
  }
  {
    auto db = open_plain(temp / "corvalune.db");
    ASSERT_TRUE(db.execute_batch(
        "INSERT INTO research_runs(id, created_at, question, scope_kind, scope_sessions, state) VALUES "
        "(1, 0, 'q', 'all', '[]', 'running'), (2, 0, 'q', 'all', '[]', 'running'), "
        "(3, 0, 'q', 'all', '[]', 'running');"
        "INSERT INTO discover_selected_context VALUES (1, 'chat', '{\"state\":\"reading\",\"sections\":[1]}'),"
        " (2, 'chat', '{\"state\":\"partial\"}'), (3, 'chat', 'not json');"
        "INSERT INTO sessions(id, started_at, ended_at) VALUES (1, 0, 60);"
        "INSERT INTO workflow_runs(id, workflow_id, session_id, status, graph, steps) VALUES "
        "(1, 1, 1, 'running', '{}', '[{\"id\":\"a\",\"status\":\"done\"},{\"id\":\"b\",\"status\":\"running\"}]'),"
        "(2, 1, 1, 'starting', '{}', '[]'), (3, 1, 1, 'queued', '{}', '[]'),"
        "(4, 1, 1, 'awaiting_approval', '{}', '[{\"status\":\"awaiting_approval\"}]');"
        "INSERT INTO mcp_audit_log(timestamp, client_id, tool, required_scope, success, duration_ms) VALUES "
        "(" + std::to_string(now - 2'592'000) + ", 'c', 'kept', 's', 1, 1), "
        "(" + std::to_string(now - 2'592'001) + ", 'c', 'dropped', 's', 1, 1);"));
  }
  base::ManualClock clock;
  clock.set_unix_millis(now * 1000);
  base::ScopedClockOverride use_clock(clock);
  // The workflow runs' repair is the application's, handed to the store as it opens.
  StoreOpenOptions options;
  options.startup_repairs.push_back(workflows::recover_interrupted_runs_at_open);
  auto store = StoreHandle::open(temp.path(), std::move(options));
  ASSERT_TRUE(store) << store.error().message();

  auto db = open_plain(temp / "corvalune.db");
  EXPECT_EQ(query_texts(db, "SELECT state || ':' || COALESCE(detail, '') FROM research_runs ORDER BY id"),
            (std::vector<std::string>{"exhausted:File reading was interrupted. Continue from saved sections.",
                                      "running:", "running:"}));
  EXPECT_EQ(query_texts(db, "SELECT ledger ->> '$.state' FROM discover_selected_context WHERE run_id < 3 ORDER BY run_id"),
            (std::vector<std::string>{"partial", "partial"}));
  EXPECT_EQ(query_texts(db, "SELECT status || ' ' || revision || ' ' || steps FROM workflow_runs ORDER BY id"),
            (std::vector<std::string>{
                R"(interrupted 2 [{"id":"a","status":"done"},{"id":"b","status":"interrupted"}])",
                "interrupted 2 []", "queued 1 []", R"(awaiting_approval 1 [{"status":"awaiting_approval"}])"}));
  EXPECT_EQ(query_texts(db, "SELECT tool FROM mcp_audit_log"), std::vector<std::string>{"kept"});
}

// A recording cut off by a crash ends at the later of its last row's writing and its last line's end (or
// where it began, without rows), never past the latest recording time, at the next open, and is queued for
// the search index; a finished one is left as it was.
TEST(StoreOpen, InterruptedRecordingsAreFinishedAndQueuedForTheIndex) {
  testing::TempDir temp;
  {
    auto store = testing::open_store(temp.path());
    ASSERT_TRUE(store);
  }
  {
    auto db = open_plain(temp / "corvalune.db");
    ASSERT_TRUE(db.execute_batch(
        "INSERT INTO sessions(id, started_at, ended_at) VALUES (1, 1000, NULL), (2, 2000, NULL), (3, 3000, 3600),"
        "(4, 4000, NULL), (5, 5000, NULL);"
        "INSERT INTO utterances(session_id, idx, stable_id, source, start_ms, end_ms, ts, text) VALUES "
        "(1, 0, 'a', 'system', 0, 900, 1010, 'budget'), (1, 1, 'b', 'system', 1000, 1900, 1042, 'review'),"
        "(3, 0, 'c', 'system', 0, 900, 3010, 'done'),"
        // Killed 3 s in, while its saved lines already reached 7.8 s.
        "(4, 0, 'd', 'system', 0, 2500, 4001, 'plan'), (4, 1, 'e', 'system', 2500, 7800, 4003, 'dates'),"
        "(5, 0, 'f', 'system', 0, 9223372036854875807, 5001, 'far');"
        "DELETE FROM index_outbox;"));
  }
  auto store = testing::open_store(temp.path());
  ASSERT_TRUE(store);
  auto db = open_plain(temp / "corvalune.db");
  EXPECT_EQ(query_texts(db, "SELECT id || ':' || ended_at FROM sessions ORDER BY id"),
            (std::vector<std::string>{"1:1042", "2:2000", "3:3600", "4:4008", "5:253402300799"}));
  EXPECT_EQ(query_texts(db, "SELECT session_id FROM index_outbox ORDER BY session_id"),
            (std::vector<std::string>{"1", "2", "4", "5"}));
}

TEST(StoreOpen, FailedHandleAnswersEveryUseWithItsFailure) {
  auto store = StoreHandle::failed("open /x/corvalune.db: disk I/O error");
  EXPECT_FALSE(store->is_open());
  const std::string expected = "Transcript storage is unavailable: open /x/corvalune.db: disk I/O error";
  EXPECT_EQ(store->connection().error().text(), expected);
  EXPECT_EQ(load_setting(*store, "ui_language").error().text(), expected);
  EXPECT_EQ(save_setting(*store, "ui_language", "en").error().text(), expected);
  EXPECT_EQ(store->write_gate().error().text(), expected);
}

TEST(StoreOpen, RequireOpenNamesWhyTheSlotHasNoOpenStore) {
  base::Slot<StoreHandle> slot;
  EXPECT_EQ(require_open(slot).error().text(),
            "Transcript storage is unavailable: the store is not open yet");
  EXPECT_EQ(require_open(slot, kNotOpen).error().text(),
            "Transcript storage is unavailable: the store is not open");

  base::Slot<StoreHandle> failed;
  failed.set(StoreHandle::failed("open /x/corvalune.db: disk I/O error"));
  EXPECT_EQ(require_open(failed).error().text(),
            "Transcript storage is unavailable: open /x/corvalune.db: disk I/O error");

  testing::TempDir temp;
  base::Slot<StoreHandle> opened;
  opened.set(testing::open_store(temp.path()));
  auto store = require_open(opened);
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(store->get(), opened.get().get());
}

class CountingWorker : public SearchWorker {
 public:
  explicit CountingWorker(int* wakes) : wakes_(wakes) {}
  void notify_outbox_changed() override { ++*wakes_; }
  void request_shutdown() override {}

 private:
  int* wakes_;
};

TEST(StoreOpen, SearchWorkerIsOptional) {
  testing::TempDir temp;
  StoreOpenOptions broken;
  broken.start_search_worker = [](const fs::path&, const fs::path&) -> Result<std::unique_ptr<SearchWorker>> {
    return fail(uncoded, "index folder is damaged");
  };
  ::testing::internal::CaptureStderr();
  auto without = StoreHandle::open(temp.path(), broken);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("[corvalune] transcript search index unavailable: index folder is damaged\n"));
  ASSERT_TRUE(without);
  EXPECT_FALSE((*without)->has_search_worker());
  EXPECT_TRUE(save_setting(**without, "k", "v"));
  // Searches name the failure, not merely a worker that is not running, until a worker is installed.
  EXPECT_EQ(search::transcripts::search_worker_request(**without, "budget", 5).error().text(),
            "index folder is damaged");
  int replaced_wakes = 0;
  ASSERT_TRUE((*without)->replace_search_worker(std::make_unique<CountingWorker>(&replaced_wakes)));
  EXPECT_FALSE((*without)->search_status().unavailable.load());
  without->reset();

  int wakes = 0;
  StoreOpenOptions working;
  fs::path index_dir;
  working.start_search_worker = [&](const fs::path&, const fs::path& dir) -> Result<std::unique_ptr<SearchWorker>> {
    index_dir = dir;
    return std::make_unique<CountingWorker>(&wakes);
  };
  auto with = StoreHandle::open(temp.path(), working);
  ASSERT_TRUE(with);
  EXPECT_EQ(index_dir, temp / "search-index");
  auto gate = (*with)->write_gate();
  ASSERT_TRUE(gate);
  ASSERT_TRUE((*with)->append_live_utterance(*gate, {"s1", "microphone", "hello", std::nullopt, 0, 0, 500}));
  ASSERT_TRUE((*with)->finish_recording(*gate, RecordingEnd::at_now()));
  EXPECT_EQ(wakes, 1);
}

// Titles are searched, so a written title queues its finished recording again; the commit must also wake
// the worker, or the page says "Indexing" until the worker's next idle look.
TEST(StoreOpen, ANewTitleWakesTheSearchWorker) {
  testing::TempDir temp;
  int wakes = 0;
  StoreOpenOptions options;
  options.start_search_worker = [&](const fs::path&, const fs::path&) -> Result<std::unique_ptr<SearchWorker>> {
    return std::make_unique<CountingWorker>(&wakes);
  };
  auto store = StoreHandle::open(temp.path(), options);
  ASSERT_TRUE(store);
  {
    auto gate = (*store)->write_gate();
    ASSERT_TRUE(gate);
    ASSERT_TRUE((*store)->append_live_utterance(*gate, {"s1", "microphone", "hello", std::nullopt, 0, 0, 500}));
    ASSERT_TRUE((*store)->finish_recording(*gate, RecordingEnd::at_now()));
  }
  const std::int64_t recording = query_int(**store, "SELECT id FROM sessions");
  const auto generation = [&] { return query_int(**store, "SELECT generation FROM index_outbox"); };
  ASSERT_EQ(wakes, 1);
  const std::int64_t queued = generation();

  ASSERT_TRUE(summary::save_summary(**store, recording, "Summary", std::string("Budget review"), "general"));
  EXPECT_EQ(generation(), queued + 1);
  EXPECT_EQ(wakes, 2);
  // The summary names only a recording without a title: nothing changes, nothing to wake for.
  ASSERT_TRUE(summary::save_summary(**store, recording, "Summary", std::string("Other"), "general"));
  EXPECT_EQ(wakes, 2);
  ASSERT_TRUE(rename_session(**store, recording, "Budget review, final"));
  EXPECT_EQ(generation(), queued + 2);
  EXPECT_EQ(wakes, 3);

  // Any writer, not only the store's own operations: the wake comes from the commit that queued it, once.
  auto db = (*store)->connection();
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE((*db)->execute_batch("BEGIN; UPDATE sessions SET calendar_participants = '[\"Ada\"]';"
                                  "UPDATE sessions SET title = 'Budget'; COMMIT;"));
  EXPECT_EQ(wakes, 4);
  // A rolled-back change queued nothing, and a commit that touches no recording wakes nobody.
  ASSERT_TRUE((*db)->execute_batch("BEGIN; UPDATE sessions SET title = 'Gone'; ROLLBACK;"));
  ASSERT_TRUE((*db)->execute_batch("INSERT INTO settings(key, value) VALUES ('k', 'v')"));
  EXPECT_EQ(wakes, 4);
}

// Keeps the hook the store installs, for the test to run as the worker would.
class HookKeepingWorker : public SearchWorker {
 public:
  explicit HookKeepingWorker(std::function<void()>* hook) : hook_(hook) {}
  void notify_outbox_changed() override {}
  void request_shutdown() override {}
  void set_after_indexing(std::function<void()> hook) override { *hook_ = std::move(hook); }

 private:
  std::function<void()>* hook_;
};

std::int64_t cached_bytes(StoreHandle& store) {
  auto db = store.connection();
  EXPECT_TRUE(db) << db.error();
  int current = 0;
  int highest = 0;
  sqlite3_db_status((*db)->raw(), SQLITE_DBSTATUS_CACHE_USED, &current, &highest, 0);
  return current;
}

TEST(StoreOpen, TheWorkerGoingIdleEmptiesTheConnectionsCache) {
  testing::TempDir temp;
  std::function<void()> after_indexing;
  StoreOpenOptions options;
  options.start_search_worker = [&](const fs::path&, const fs::path&) -> Result<std::unique_ptr<SearchWorker>> {
    return std::make_unique<HookKeepingWorker>(&after_indexing);
  };
  auto store = StoreHandle::open(temp.path(), options);
  ASSERT_TRUE(store);
  ASSERT_TRUE(after_indexing);
  {
    auto db = (*store)->connection();
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->execute_batch(
        "CREATE TABLE filler(x);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) "
        "INSERT INTO filler SELECT randomblob(400) FROM n;"
        "SELECT sum(length(x)) FROM filler;"));
  }
  const std::int64_t filled = cached_bytes(**store);
  ASSERT_GT(filled, 1'000'000);

  std::thread(after_indexing).join();  // on the worker's own thread
  EXPECT_LT(cached_bytes(**store), filled / 10);
  EXPECT_TRUE(save_setting(**store, "k", "v"));  // and the connection works on as before
}

}  // namespace
}  // namespace corvalune::store
