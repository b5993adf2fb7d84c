#pragma once
// Hand-made databases at old schema versions, and descriptions of a schema that can be compared
// between a fresh and an upgraded database.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "store/sqlite.h"

namespace corvalune::testing {

// Runs a batch; an error fails the test (thrown, so the test stops there).
void exec_sql(store::Connection& db, const std::string& sql);

// Version 2, the layout before any upgrade step: settings, sessions(id, started_at, ended_at,
// title), utterances(id, session_id, idx, ts, speaker, lang, text), their two indexes and the
// full-text table with its triggers.
void create_version_2(store::Connection& db);

// Version 7: the early chain from 2 up to 6, then the older Discover tables (no controller steps,
// no statement audits, answer sentences without `bullet`, runs without the later columns).
void create_version_7(store::Connection& db);

// Runs the real chain from `from` until the database stands at `target`.
void upgrade_until(store::Connection& db, std::int64_t from, std::int64_t target);

// Names of the objects of one type ("table", "index", "trigger", "view"), sorted, without
// SQLite's own objects and the FTS5 shadow tables.
std::vector<std::string> object_names(store::Connection& db, const std::string& type);

// Per object, what must not depend on how the database was reached: for tables the columns
// (name, type, NOT NULL, key position, in name order) and foreign keys; for indexes, triggers
// and views their SQL with whitespace collapsed.
std::map<std::string, std::string> describe_catalog(store::Connection& db);

// "table.column" → declared default ("<none>" without one), for every table.
std::map<std::string, std::string> column_defaults(store::Connection& db);

}  // namespace corvalune::testing
