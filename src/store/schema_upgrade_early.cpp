// The early chain (versions 2 to 12). Each script is one batch with its own transaction and its
// own version stamp, written with plain CREATE and ALTER: these versions were only ever written
// by these scripts.
//
// Two paths lead through version 8. A database from 2 to 6 gets the Discover tables in their
// final form at 6→8, so 9→10 only stamps; a database at 7 already has the older Discover tables,
// which 7→8 and 9→10 extend.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "store/schema.h"
#include "store/schema_internal.h"
#include "store/sqlite.h"

namespace corvalune::store::schema_internal {
namespace {

// Holds the SQL scripts for the early schema versions and runs the ones a database needs.
// run_early_chain picks one of two tables from the starting version, skips rows below it and
// executes the rest in order until a target would exceed the requested one. The table is chosen
// once and kept for the whole run, and versions are not read back between scripts, so each row
// must start where the previous one ended. Within 2→3, the UPDATE must precede the unique index:
// two rows of one session would otherwise share the default '', whereas ids 41 and 42 become
// 'system:legacy:41' and 'system:legacy:42'.
constexpr std::string_view k2To3 = R"sql(BEGIN IMMEDIATE;
ALTER TABLE utterances ADD COLUMN stable_id TEXT NOT NULL DEFAULT '';
ALTER TABLE utterances ADD COLUMN source TEXT NOT NULL DEFAULT 'system';
ALTER TABLE utterances ADD COLUMN start_ms INTEGER NOT NULL DEFAULT 0;
ALTER TABLE utterances ADD COLUMN end_ms INTEGER NOT NULL DEFAULT 0;
UPDATE utterances SET stable_id = 'system:legacy:' || id WHERE stable_id = '';
CREATE UNIQUE INDEX utterances_by_stable_id ON utterances(session_id, stable_id);
PRAGMA user_version = 3;
COMMIT;
)sql";

// The first queue triggers had no finished-recording condition; 25→26 replaces them.
constexpr std::string_view k3To4 = R"sql(BEGIN IMMEDIATE;
CREATE TABLE index_outbox (
  session_id INTEGER PRIMARY KEY,
  generation INTEGER NOT NULL CHECK(generation > 0),
  queued_at INTEGER NOT NULL
);
CREATE TRIGGER utterances_index_ai
AFTER INSERT ON utterances BEGIN
  INSERT INTO index_outbox(session_id, generation, queued_at) VALUES (new.session_id, 1, unixepoch())
    ON CONFLICT(session_id) DO UPDATE SET generation = generation + 1, queued_at = excluded.queued_at;
END;
CREATE TRIGGER utterances_index_ad
AFTER DELETE ON utterances BEGIN
  INSERT INTO index_outbox(session_id, generation, queued_at) VALUES (old.session_id, 1, unixepoch())
    ON CONFLICT(session_id) DO UPDATE SET generation = generation + 1, queued_at = excluded.queued_at;
END;
CREATE TRIGGER utterances_index_au
AFTER UPDATE OF session_id, idx, stable_id, source, start_ms, end_ms, speaker, text ON utterances BEGIN
  INSERT INTO index_outbox(session_id, generation, queued_at) VALUES (new.session_id, 1, unixepoch())
    ON CONFLICT(session_id) DO UPDATE SET generation = generation + 1, queued_at = excluded.queued_at;
  INSERT INTO index_outbox(session_id, generation, queued_at)
    SELECT old.session_id, 1, unixepoch() WHERE old.session_id IS NOT new.session_id
    ON CONFLICT(session_id) DO UPDATE SET generation = generation + 1, queued_at = excluded.queued_at;
END;
CREATE TRIGGER sessions_index_ad
AFTER DELETE ON sessions BEGIN
  INSERT INTO index_outbox(session_id, generation, queued_at) VALUES (old.id, 1, unixepoch())
    ON CONFLICT(session_id) DO UPDATE SET generation = generation + 1, queued_at = excluded.queued_at;
END;
INSERT INTO index_outbox(session_id, generation, queued_at)
  SELECT DISTINCT session_id, 1, unixepoch() FROM utterances;
PRAGMA user_version = 4;
COMMIT;
)sql";

// The foreign key needs a unique index on (session_id, stable_id) in utterances, which 2→3
// created. WHERE true looks redundant but is required: without it SQLite reads the ON of ON
// CONFLICT as a join condition and rejects the statement. Recordings already queued keep their row
// and get a higher generation, for example 3 becomes 4; the others enter with 1.
constexpr std::string_view k4To5 = R"sql(BEGIN IMMEDIATE;
CREATE TABLE index_chunk_rows (
  chunk_id TEXT NOT NULL,
  session_id INTEGER NOT NULL,
  row_position INTEGER NOT NULL,
  stable_id TEXT NOT NULL,
  word_start INTEGER NOT NULL,
  word_end INTEGER NOT NULL,
  PRIMARY KEY (chunk_id, row_position),
  FOREIGN KEY (session_id, stable_id) REFERENCES utterances(session_id, stable_id) ON DELETE CASCADE
);
CREATE INDEX index_chunk_rows_by_session ON index_chunk_rows(session_id);
INSERT INTO index_outbox(session_id, generation, queued_at)
  SELECT DISTINCT session_id, 1, unixepoch() FROM utterances WHERE true
  ON CONFLICT(session_id) DO UPDATE SET generation = generation + 1, queued_at = excluded.queued_at;
PRAGMA user_version = 5;
COMMIT;
)sql";

// Vectors start empty, so every recording is indexed again from scratch.
constexpr std::string_view k5To6 = R"sql(BEGIN;
CREATE TABLE utterance_vectors (
  session_id INTEGER NOT NULL,
  stable_id TEXT NOT NULL,
  vector BLOB NOT NULL,
  PRIMARY KEY (session_id, stable_id),
  FOREIGN KEY (session_id, stable_id) REFERENCES utterances(session_id, stable_id) ON DELETE CASCADE
);
DELETE FROM index_chunk_rows;
DELETE FROM index_outbox;
INSERT INTO index_outbox(session_id, generation, queued_at)
  SELECT DISTINCT session_id, 1, unixepoch() FROM utterances;
PRAGMA user_version = 6;
COMMIT;
)sql";

// Existing answer sentences get bullet 0 through the default, which SQLite demands when a NOT NULL
// column is added. The follow-up table made here lasts only until 11→12 drops it.
constexpr std::string_view k7To8 = R"sql(BEGIN IMMEDIATE;
ALTER TABLE research_answer_sentences ADD COLUMN bullet INTEGER NOT NULL DEFAULT 0;
CREATE TABLE research_follow_ups (
  run_id INTEGER NOT NULL REFERENCES research_runs(id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  question TEXT NOT NULL,
  PRIMARY KEY (run_id, position)
);
PRAGMA user_version = 8;
COMMIT;
)sql";

// The columns have no default, so sessions recorded earlier hold NULL in them. Both tables share
// this script, as it touches only sessions.
constexpr std::string_view k8To9 = R"sql(BEGIN IMMEDIATE;
ALTER TABLE sessions ADD COLUMN calendar_key TEXT;
ALTER TABLE sessions ADD COLUMN calendar_title TEXT;
ALTER TABLE sessions ADD COLUMN calendar_agenda TEXT;
ALTER TABLE sessions ADD COLUMN calendar_participants TEXT;
PRAGMA user_version = 9;
COMMIT;
)sql";

// With foreign keys enabled, SQLite accepts an added REFERENCES column only if its default is
// NULL, so earlier runs start without a parent. No ON DELETE action is given, so under enforcement
// a run that others name as parent cannot be deleted before them.
constexpr std::string_view k9To10 = R"sql(BEGIN IMMEDIATE;
ALTER TABLE research_runs ADD COLUMN parent_run_id INTEGER REFERENCES research_runs(id);
ALTER TABLE research_runs ADD COLUMN resolved_question TEXT;
PRAGMA user_version = 10;
COMMIT;
)sql";

// Adding a column that already exists is an error in SQLite, so the ALTER statements of k9To10
// cannot be repeated on tables that arrived complete. The stamp alone keeps the numbering in step
// for 10→11.
constexpr std::string_view k9To10Stamp = R"sql(BEGIN IMMEDIATE;
PRAGMA user_version = 10;
COMMIT;
)sql";

constexpr std::string_view k10To11 = R"sql(BEGIN IMMEDIATE;
ALTER TABLE sessions ADD COLUMN summary TEXT;
PRAGMA user_version = 11;
COMMIT;
)sql";

// IF EXISTS lets both tables use this script: the follow-up table is dropped where present, and
// its absence is no error.
constexpr std::string_view k11To12 = R"sql(BEGIN IMMEDIATE;
DROP TABLE IF EXISTS research_follow_ups;
PRAGMA user_version = 12;
COMMIT;
)sql";

std::string_view script_6_to_8() {
  static const std::string text =
      "BEGIN IMMEDIATE;\n" + std::string(schema::discover_script()) + "PRAGMA user_version = 8;\nCOMMIT;\n";
  return text;
}

// sql is a function pointer rather than a text so that constant scripts and the one assembled at
// run time fit the same constexpr table. failure carries one {} that describe replaces with the
// database error.
struct EarlyScript {
  std::int64_t from;
  std::int64_t target;
  std::string_view (*sql)();
  std::string_view failure;
};

// Wraps a constant script in a function of the type EarlyScript::sql expects. The text is a
// template argument by reference, so it must be a variable with static storage, not a literal.
template <const std::string_view& kText>
std::string_view fixed() {
  return kText;
}

// Databases that start at 2 to 6: the Discover tables arrive complete at 6→8.
constexpr EarlyScript kFromBeforeDiscover[] = {
    {2, 3, fixed<k2To3>, "migrate transcript database from schema 2: {}"},
    {3, 4, fixed<k3To4>, "migrate transcript database from schema 3: {}"},
    {4, 5, fixed<k4To5>, "migrate transcript database from schema 4: {}"},
    {5, 6, fixed<k5To6>, "migrate transcript database from schema 5: {}"},
    {6, 8, script_6_to_8, "migrate transcript database from schema 6: {}"},
    {8, 9, fixed<k8To9>, "migrate transcript database from schema 8: {}"},
    {9, 10, fixed<k9To10Stamp>, "stamp transcript database at schema 10: {}"},
    {10, 11, fixed<k10To11>, "migrate transcript database from schema 10: {}"},
    {11, 12, fixed<k11To12>, "migrate transcript database from schema 11: {}"},
};

// Databases that start at 7 to 11 carry the older Discover tables.
constexpr EarlyScript kFromOlderDiscover[] = {
    {7, 8, fixed<k7To8>, "migrate transcript database from schema 7: {}"},
    {8, 9, fixed<k8To9>, "migrate transcript database from schema 8: {}"},
    {9, 10, fixed<k9To10>, "migrate transcript database from schema 9: {}"},
    {10, 11, fixed<k10To11>, "migrate transcript database from schema 10: {}"},
    {11, 12, fixed<k11To12>, "migrate transcript database from schema 11: {}"},
};

// The boundary matters for 7: kFromBeforeDiscover has no row starting there, so a database at 7
// would begin with 8→9 and miss the changes of 7→8.
constexpr std::int64_t kLastVersionBeforeDiscover = 6;

}  // namespace

// The caller must pass the version the database really has, as no script checks it. From 12 there
// is nothing to run and the result is success.
Result<void> run_early_chain(Connection& db, std::int64_t from_version, std::int64_t target_version) {
  std::span<const EarlyScript> chain = kFromOlderDiscover;
  if (from_version <= kLastVersionBeforeDiscover) chain = kFromBeforeDiscover;
  for (const EarlyScript& script : chain) {
    if (script.from < from_version) continue;
    // Scripts are never split: from 5 with target 7, 5→6 runs and the chain stops at 6, because
    // the next script ends at 8.
    if (script.target > target_version) break;
    if (auto ran = execute(db, script.sql()); !ran) {
      // A statement that fails in mid-batch leaves the transaction from BEGIN open, so it is
      // closed here before the error goes up. Scripts that finished earlier have committed and
      // stay in place.
      db.rollback_quietly();
      return fail(uncoded, describe(script.failure, ran.error().text()));
    }
  }
  return ok();
}

}  // namespace corvalune::store::schema_internal
