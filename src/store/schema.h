#pragma once
// The database schema: the current version, the fixed SQL pieces it is assembled from, and the
// upgrade chain that brings an older database to the current version.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvalune::store {

class Connection;

namespace schema {

inline constexpr std::int64_t kCurrentVersion = 53;
inline constexpr std::int64_t kOldestUpgradableVersion = 2;

// The pieces, each a fixed SQL text using CREATE ... IF NOT EXISTS (except where noted).
std::string_view recordings_script();  // opens with "BEGIN;"
std::string_view discover_script();
std::string_view mcp_clients_script();
std::string_view mcp_revision_script();  // drops its triggers, then creates them again
std::string_view labels_script();
std::string_view label_order_script();  // needs the labels script
std::string_view line_counts_script();  // needs the recordings script
std::string_view lookup_indexes_script();  // indexes for reads only; needs the recordings script
std::string_view chunk_vector_script();
std::string_view lost_lines_script();  // needs the recordings script
std::string_view workflow_runs_script();
std::string_view workflow_automation_script();
std::string_view workflow_automation_columns();  // plain ALTER TABLE statements
std::string_view workflow_delivery_script();     // the view, then the triggers that read it
std::string_view workflow_delivery_view_script();  // the view alone
// The view's text as SQLite keeps it in sqlite_master ("CREATE VIEW workflow_run_delivered AS ...").
std::string workflow_delivery_view_definition();
std::string_view workflow_source_trigger_script();
std::string_view memory_script();
std::string_view meeting_edits_script();
std::string_view meeting_chat_script();
std::string_view discover_documents_script();
std::string_view briefings_script();
// The storage report's counts and their triggers; needs the recordings and line counts scripts.
std::string_view backlog_counts_script();
// The queue of recordings with memory enrichment left; needs the memory script.
std::string_view enrichment_queue_script();

// Every piece in order, then the version stamp and "COMMIT;": one batch for a new database.
std::string fresh_database_script();

}  // namespace schema

// Runs the fresh-database script. Failure: "create schema: {}".
Result<void> create_fresh_schema(Connection& db);

// Creates the indexes of lookup_indexes_script() where the database lacks them: they came after the
// database's schema version, and a database at that version may have been created without them.
// Failure: "create lookup indexes: {}".
Result<void> ensure_lookup_indexes(Connection& db);

// Creates the labels' order of label_order_script() where the database lacks it (it came after the
// database's schema version) and fills it from the labels there, in one transaction; it is derived from
// the labels alone. Failure: "create label order: {}".
Result<void> ensure_label_order(Connection& db);

// Creates the run delivery view again when the database holds an older definition of it (or none)
// than the current script: an earlier build's view only looked into steps stored as an array. The
// view holds no data, so this needs no new schema version; the drop and the creation run in one
// transaction, and the triggers that read the view by name stay. A current view is left untouched.
// Failure: "replace workflow delivery view: {}".
Result<void> refresh_workflow_delivery_view(Connection& db);

// Brings a database at `from_version` (2 to 49) to the current version with the early chain and
// the step loop, then creates the lookup indexes and the labels' order. Failure texts are the ones each step names; the version stays at the last step
// that completed, so a later call resumes from there.
Result<void> upgrade_schema(Connection& db, std::int64_t from_version);

// The same chain, stopping before the first script or step whose target version lies above
// `target_version`; builds databases at an intermediate version (tests, tools).
Result<void> upgrade_schema_until(Connection& db, std::int64_t from_version, std::int64_t target_version);

// The raw value of "PRAGMA user_version", or the database error.
Result<std::int64_t> read_user_version(Connection& db);

}  // namespace corvalune::store
