/*
 * Builds databases at old schema versions from literal SQL and the real upgrade chain, and turns a
 * database's catalog into strings that can be compared. Version 7 starts as version 2, goes
 * through the chain to 6 and is finished by a hand-written script. The catalog readers share one
 * name filter and one query helper, which returns the first column of a query with a single bound
 * value. Errors from the batches, upgrades and bound queries run here become std::runtime_error,
 * so a test does not go on with a half-built database.
 */
#include "schema_fixture.h"

#include <sstream>
#include <stdexcept>

#include "store/schema.h"
#include "support/store_fixture.h"

namespace corvalune::testing {
namespace {

// The full-text table has external content: it keeps only the index and reads the text from
// utterances by id. Its 'delete' command therefore has to be given the old text to find the
// entries to remove, and the update trigger must run it before inserting the new text under the
// same rowid.
constexpr const char* kVersion2 = R"sql(
CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE sessions (id INTEGER PRIMARY KEY, started_at INTEGER NOT NULL, ended_at INTEGER, title TEXT);
CREATE TABLE utterances (
  id INTEGER PRIMARY KEY,
  session_id INTEGER NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  idx INTEGER NOT NULL,
  ts INTEGER NOT NULL,
  speaker TEXT,
  lang TEXT,
  text TEXT NOT NULL
);
CREATE INDEX utterances_by_session ON utterances(session_id);
CREATE INDEX utterances_by_ts ON utterances(ts);
CREATE VIRTUAL TABLE utterances_fts USING fts5(text, content='utterances', content_rowid='id',
  tokenize='unicode61 remove_diacritics 2');
CREATE TRIGGER utterances_ai AFTER INSERT ON utterances BEGIN
  INSERT INTO utterances_fts(rowid, text) VALUES (new.id, new.text);
END;
CREATE TRIGGER utterances_ad AFTER DELETE ON utterances BEGIN
  INSERT INTO utterances_fts(utterances_fts, rowid, text) VALUES ('delete', old.id, old.text);
END;
CREATE TRIGGER utterances_au AFTER UPDATE OF text ON utterances BEGIN
  INSERT INTO utterances_fts(utterances_fts, rowid, text) VALUES ('delete', old.id, old.text);
  INSERT INTO utterances_fts(rowid, text) VALUES (new.id, new.text);
END;
PRAGMA user_version = 2;
)sql";

// Runs on top of version 6, not on an empty database: evidence refers to utterances(session_id,
// stable_id), and version 2 has no stable_id. The last statement sets version 7 by hand, since no
// upgrade step does it here.
constexpr const char* kOlderDiscover = R"sql(
CREATE TABLE research_runs (
  id INTEGER PRIMARY KEY, created_at INTEGER NOT NULL, question TEXT NOT NULL, scope_kind TEXT NOT NULL,
  scope_sessions TEXT NOT NULL, state TEXT NOT NULL, detail TEXT, answer TEXT, answered_at INTEGER,
  model_passes INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE research_branches (
  run_id INTEGER NOT NULL REFERENCES research_runs(id) ON DELETE CASCADE, branch_index INTEGER NOT NULL,
  label TEXT NOT NULL, queries TEXT NOT NULL, status TEXT NOT NULL, status_reason TEXT,
  rounds INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (run_id, branch_index)
);
CREATE TABLE research_evidence (
  run_id INTEGER NOT NULL REFERENCES research_runs(id) ON DELETE CASCADE, evidence_key TEXT NOT NULL,
  chunk_id TEXT NOT NULL, row_position INTEGER NOT NULL, session_id INTEGER NOT NULL, stable_id TEXT NOT NULL,
  word_start INTEGER NOT NULL, word_end INTEGER NOT NULL, score REAL NOT NULL,
  PRIMARY KEY (run_id, evidence_key, row_position),
  FOREIGN KEY (session_id, stable_id) REFERENCES utterances(session_id, stable_id) ON DELETE CASCADE
);
CREATE TABLE research_branch_evidence (
  run_id INTEGER NOT NULL, branch_index INTEGER NOT NULL, evidence_key TEXT NOT NULL,
  PRIMARY KEY (run_id, branch_index, evidence_key),
  FOREIGN KEY (run_id, branch_index) REFERENCES research_branches(run_id, branch_index) ON DELETE CASCADE
);
CREATE TABLE research_answer_sentences (
  run_id INTEGER NOT NULL REFERENCES research_runs(id) ON DELETE CASCADE, position INTEGER NOT NULL,
  text TEXT NOT NULL, evidence_keys TEXT NOT NULL, supported INTEGER NOT NULL, PRIMARY KEY (run_id, position)
);
PRAGMA user_version = 7;
)sql";

// Turns each run of blanks, tabs and line ends into one space and drops the runs at either end, so
// a line end, a, two blanks, b and a tab give "a b".
std::string collapse_whitespace(const std::string& text) {
  std::string out;
  bool in_space = false;
  for (char c : text) {
    bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (space) {
      in_space = true;
      continue;
    }
    // The space is written only when the next visible character arrives, so a trailing run leaves
    // nothing. An empty result means the run was a leading one.
    if (in_space && !out.empty()) out += ' ';
    in_space = false;
    out += c;
  }
  return out;
}

// The first column of every row, with `value` bound to ?1 (NULL as "<null>").
std::vector<std::string> texts_for(store::Connection& db, const std::string& sql, const std::string& value) {
  auto statement = db.prepare(sql);
  if (!statement) throw std::runtime_error(sql + ": " + statement.error().text());
  if (auto bound = statement->bind(1, value); !bound) throw std::runtime_error(bound.error().text());
  std::vector<std::string> texts;
  while (true) {
    auto row = statement->step();
    if (!row) throw std::runtime_error(sql + ": " + row.error().text());
    // A step has three outcomes: an error, false after the last row, and true with a row to read.
    if (!*row) return texts;
    texts.push_back(statement->column_is_null(0) ? "<null>" : statement->column_text(0));
  }
}

// LIKE drops SQLite's own names such as sqlite_autoindex_*. GLOB takes the underscore literally,
// so utterances_fts_data goes while utterances_fts itself stays.
constexpr const char* kOwnObjects =
    "name NOT LIKE 'sqlite_%' AND name NOT GLOB 'utterances_fts_*' AND name NOT GLOB 'memory_claim_index_*'";

}  // namespace

void exec_sql(store::Connection& db, const std::string& sql) {
  if (auto ran = db.execute_batch(sql); !ran) throw std::runtime_error(ran.error().text() + "\nin: " + sql);
}

void create_version_2(store::Connection& db) {
  exec_sql(db, kVersion2);
}

// The chain stops at 6 because kOlderDiscover stands in for step 7 and sets that version itself.
void create_version_7(store::Connection& db) {
  create_version_2(db);
  upgrade_until(db, 2, 6);
  exec_sql(db, kOlderDiscover);
}

void upgrade_until(store::Connection& db, std::int64_t from, std::int64_t target) {
  if (auto upgraded = store::upgrade_schema_until(db, from, target); !upgraded) {
    throw std::runtime_error("upgrade to " + std::to_string(target) + ": " + upgraded.error().text());
  }
  // Success of the call is not enough: the version stored in the database must have reached the
  // target.
  if (auto version = query_int(db, "PRAGMA user_version"); version != target) {
    throw std::runtime_error("upgrade stopped at " + std::to_string(version) + ", not " +
                             std::to_string(target));
  }
}

std::vector<std::string> object_names(store::Connection& db, const std::string& type) {
  return texts_for(
      db, std::string("SELECT name FROM sqlite_schema WHERE type = ?1 AND ") + kOwnObjects + " ORDER BY name",
      type);
}

std::map<std::string, std::string> describe_catalog(store::Connection& db) {
  std::map<std::string, std::string> catalog;
  for (const auto& name :
       query_texts(db, std::string("SELECT name FROM sqlite_schema WHERE ") + kOwnObjects)) {
    const std::string type = texts_for(db, "SELECT type FROM sqlite_schema WHERE name = ?1", name).at(0);
    std::ostringstream description;
    description << type << "\n";
    // Virtual tables have type table too, so they are described by their columns and not by their
    // declaration.
    if (type == "table") {
      // Sorted by name, because ALTER TABLE appends columns that a fresh table may have earlier.
      // The id of sessions in version 2 gives "id INTEGER notnull=0 pk=1".
      for (const auto& column :
           texts_for(db,
                     "SELECT name || ' ' || type || ' notnull=' || \"notnull\" || ' pk=' || pk "
                     "FROM pragma_table_info(?1) ORDER BY name",
                     name)) {
        description << "  " << column << "\n";
      }
      // A key that names only the parent table has a NULL target column, and without COALESCE the
      // whole joined line would be NULL. A key over two columns gives two lines.
      for (const auto& key : texts_for(
               db,
               "SELECT \"from\" || ' -> ' || \"table\" || '(' || COALESCE(\"to\", '') || ') on delete ' "
               "|| on_delete FROM pragma_foreign_key_list(?1) ORDER BY 1",
               name)) {
        description << "  fk " << key << "\n";
      }
    } else {
      description << collapse_whitespace(
          texts_for(db, "SELECT COALESCE(sql, '') FROM sqlite_schema WHERE name = ?1", name).at(0));
    }
    catalog[name] = description.str();
  }
  return catalog;
}

std::map<std::string, std::string> column_defaults(store::Connection& db) {
  std::map<std::string, std::string> defaults;
  for (const auto& table : object_names(db, "table")) {
    // Both queries list the columns in table order, so index i means the same column in each. A
    // default is its declared SQL text: research_branches.rounds of version 7 gives "0".
    auto names = texts_for(db, "SELECT name FROM pragma_table_info(?1)", table);
    auto values = texts_for(db, "SELECT dflt_value FROM pragma_table_info(?1)", table);
    for (std::size_t i = 0; i < names.size(); ++i) {
      defaults[table + "." + names[i]] = values[i] == "<null>" ? "<none>" : values[i];
    }
  }
  return defaults;
}

}  // namespace corvalune::testing
