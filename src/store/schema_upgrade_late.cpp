// Steps 32→33 to 45→46. Each runs in one deferred transaction (35→36 is a lone stamp), and
// every failure is the database's own text without a prefix.

#include <cctype>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "base/text.h"
#include "store/enrichment_limits.h"
#include "store/enrichment_queue.h"
#include "store/schema.h"
#include "store/schema_internal.h"
#include "store/sql.h"
#include "store/sqlite.h"

namespace corvalune::store::schema_internal {
namespace {

Result<void> run_deferred(Connection& db, std::initializer_list<std::string_view> parts) {
  TRY(execute(db, "BEGIN"));
  for (std::string_view part : parts) TRY(execute(db, part));
  return execute(db, "COMMIT");
}

Result<void> add_column_if_missing(Connection& db, std::string_view table, std::string_view name,
                                   std::string_view definition) {
  auto columns = TRY(table_columns(db, table));
  if (has_column(columns, name)) return ok();
  return execute(db, fmt::format("ALTER TABLE {} ADD COLUMN {} {};", table, name, definition));
}

// The condition of an intent automation is the instruction of the first workflow in the
// 'workflows.v1' setting whose id is the automation's rule; a setting that is not valid JSON
// reads as an empty object.
constexpr std::string_view kIntentConditionBackfill = R"sql(UPDATE workflow_automation
SET intent_condition = COALESCE((
    SELECT json_extract(doc.value, item.fullkey || '.instruction')
    FROM (SELECT CASE WHEN json_valid(value) THEN value ELSE '{}' END AS value
          FROM settings WHERE key = 'workflows.v1') AS doc,
         json_each(doc.value, '$.settings.workflows') AS item
    WHERE json_type(doc.value, '$.settings.workflows') = 'array'
      AND json_extract(doc.value, item.fullkey || '.id') = workflow_automation.intent_rule
    ORDER BY item.key
    LIMIT 1), '')
WHERE mode = 'intent' AND trim(intent_condition, char(32, 9, 10, 11, 12, 13)) = '';
)sql";

// An intent automation without a condition cannot be matched; it is switched off. Blank means
// empty after trimming spaces, tabs and line breaks.
constexpr std::string_view kDisableIntentWithoutCondition = R"sql(UPDATE workflow_automation SET enabled = 0
WHERE mode = 'intent' AND trim(intent_condition, char(32, 9, 10, 11, 12, 13)) = '';
)sql";

// A claim's source text is its quoted rows, each "speaker text", joined by single blanks.
constexpr std::string_view kClaimSourceTextBackfill = R"sql(UPDATE memory_claims
SET source_text = COALESCE((
    SELECT group_concat(part, ' ')
    FROM (SELECT COALESCE(json_extract(source.value, '$.speaker'), '') || ' ' ||
                 COALESCE(json_extract(source.value, '$.text'), '') AS part
          FROM json_each(CASE WHEN json_valid(memory_claims.payload) THEN memory_claims.payload END,
                         '$.sources') AS source
          WHERE source.type = 'object'
          ORDER BY source.key)), '');
)sql";

// The claim index and every trigger that writes it are rebuilt so that all of them carry
// source_text (an update trigger left in its old form would index claims without it).
constexpr std::string_view kDropClaimIndex = R"sql(DROP TRIGGER IF EXISTS memory_claim_insert;
DROP TRIGGER IF EXISTS memory_claim_delete;
DROP TRIGGER IF EXISTS memory_claim_update;
DROP TABLE IF EXISTS memory_claim_index;
)sql";

constexpr std::string_view kDropWorkflowInvalidationTriggers =
    R"sql(DROP TRIGGER IF EXISTS workflow_source_insert;
DROP TRIGGER IF EXISTS workflow_source_update;
DROP TRIGGER IF EXISTS workflow_source_delete;
DROP TRIGGER IF EXISTS workflow_meeting_update;
DROP TRIGGER IF EXISTS workflow_batch_insert;
DROP TRIGGER IF EXISTS workflow_batch_update;
DROP TRIGGER IF EXISTS workflow_batch_delete;
DROP TRIGGER IF EXISTS workflow_batch_session;
DROP TRIGGER IF EXISTS workflow_batch_metadata;
)sql";

// Failed runs written before the failure had a column of its own: the details those builds wrote for a
// run whose worker was lost, and for a run whose model stopped, gave no reply or was not there, give the
// failure its kind; any other failed run keeps none (read as a failure of no particular kind).
constexpr std::string_view kRunFailureBackfill = R"sql(UPDATE research_runs SET failure = CASE
    WHEN detail = 'This run was interrupted before it finished. Ask again to start a new run.' THEN 'interrupted'
    ELSE 'model' END
  WHERE state = 'failed' AND failure IS NULL AND detail IN (
    'This run was interrupted before it finished. Ask again to start a new run.',
    'The model gave no usable reply to this question, so no answer could be written.',
    'The local AI runtime stopped before answering.',
    'The on-device model did not answer in time.',
    'The language model is not available.');
)sql";

}  // namespace

Result<void> step_32_to_33(Connection& db) {
  return run_deferred(db, {schema::workflow_runs_script(), "PRAGMA user_version = 33;"});
}

Result<void> step_33_to_34(Connection& db) {
  return run_deferred(db, {schema::workflow_automation_script(), "PRAGMA user_version = 34;"});
}

Result<void> step_34_to_35(Connection& db) {
  TRY(execute(db, "BEGIN"));
  auto columns = TRY(table_columns(db, "workflow_automation"));
  for (auto [name, definition] :
       {std::pair<std::string_view, std::string_view>{"intent_condition", "TEXT NOT NULL DEFAULT ''"},
        {"label_filter", "TEXT NOT NULL DEFAULT ''"},
        {"meeting_scope", "TEXT NOT NULL DEFAULT 'new'"}}) {
    if (!has_column(columns, name)) {
      TRY(execute(db, fmt::format("ALTER TABLE workflow_automation ADD COLUMN {} {};", name, definition)));
    }
  }
  if (TRY(object_exists(db, "table", "settings"))) TRY(execute(db, kIntentConditionBackfill));
  TRY(execute(db, kDisableIntentWithoutCondition));
  TRY(execute(db, "PRAGMA user_version = 35;"));
  return execute(db, "COMMIT");
}

Result<void> step_35_to_36(Connection& db) {
  return execute(db, "PRAGMA user_version = 36;");
}

Result<void> step_36_to_37(Connection& db) {
  TRY(execute(db, "BEGIN"));
  TRY(execute(db, schema::discover_script()));
  TRY(add_column_if_missing(db, "research_branches", "state_contract", "TEXT"));
  TRY(execute(db, "PRAGMA user_version = 37;"));
  return execute(db, "COMMIT");
}

Result<void> step_37_to_38(Connection& db) {
  TRY(execute(db, "BEGIN"));
  TRY(execute(db, schema::memory_script()));
  TRY(add_column_if_missing(db, "research_runs", "memory_snapshot", "TEXT"));
  TRY(execute(db, "PRAGMA user_version = 38;"));
  return execute(db, "COMMIT");
}

Result<void> step_38_to_39(Connection& db) {
  TRY(execute(db, "BEGIN"));
  auto columns = TRY(table_columns(db, "memory_claims"));
  if (!has_column(columns, "source_text")) {
    TRY(execute(db, "ALTER TABLE memory_claims ADD COLUMN source_text TEXT NOT NULL DEFAULT '';"));
    TRY(execute(db, kDropClaimIndex));
    TRY(execute(db, schema::memory_script()));
    TRY(execute(db, "INSERT INTO memory_claim_index(memory_claim_index) VALUES ('rebuild');"));
    TRY(execute(db, kClaimSourceTextBackfill));
  }
  TRY(execute(db, "PRAGMA user_version=39;"));
  return execute(db, "COMMIT");
}

Result<void> step_39_to_40(Connection& db) {
  return run_deferred(db, {schema::memory_script(), "PRAGMA user_version=40;"});
}

Result<void> step_40_to_41(Connection& db) {
  return run_deferred(db, {kDropWorkflowInvalidationTriggers, schema::workflow_delivery_script(),
                           schema::workflow_source_trigger_script(), "PRAGMA user_version=41;"});
}

Result<void> step_41_to_42(Connection& db) {
  return run_deferred(db, {schema::memory_script(), "PRAGMA user_version=42;"});
}

Result<void> step_42_to_43(Connection& db) {
  return run_deferred(
      db, {schema::meeting_edits_script(), schema::meeting_chat_script(), "PRAGMA user_version=43;"});
}

Result<void> step_43_to_44(Connection& db) {
  return run_deferred(db, {schema::discover_documents_script(), "PRAGMA user_version=44;"});
}

Result<void> step_44_to_45(Connection& db) {
  return run_deferred(db, {schema::meeting_chat_script(), "PRAGMA user_version=45;"});
}

Result<void> step_45_to_46(Connection& db) {
  TRY(execute(db, "BEGIN"));
  bool has_origin =
      TRY(query_integer(
          db, "SELECT EXISTS(SELECT 1 FROM pragma_table_info('research_runs') WHERE name='origin')")) != 0;
  if (!has_origin) {
    TRY(execute(db, "ALTER TABLE research_runs ADD COLUMN origin TEXT NOT NULL DEFAULT 'chat';"));
  }
  TRY(execute(db, schema::briefings_script()));
  TRY(execute(db, "PRAGMA user_version=46;"));
  return execute(db, "COMMIT");
}

Result<void> step_46_to_47(Connection& db) {
  TRY(execute(db, "BEGIN"));
  TRY(add_column_if_missing(db, "research_runs", "failure", "TEXT"));
  TRY(execute(db, kRunFailureBackfill));
  TRY(execute(db, "PRAGMA user_version=47;"));
  return execute(db, "COMMIT");
}

Result<void> step_47_to_48(Connection& db) {
  return run_deferred(db, {schema::line_counts_script(),
                           "DELETE FROM recording_line_counts;"
                           "INSERT INTO recording_line_counts(session_id, speaker, lines) "
                           "SELECT session_id, CASE WHEN TRIM(speaker) <> '' THEN speaker ELSE '' END, COUNT(*) "
                           "FROM utterances GROUP BY 1, 2;",
                           "PRAGMA user_version=48;"});
}

// What a change of a recording's text drops as out of date (the facts and commitments remembered from it,
// the windows its enrichment read, its undelivered workflow runs) was drawn from the same words, and a
// repair of bad bytes changes no word: those triggers stand aside while `repair` runs, and come back as
// they were, within the same transaction. The triggers that keep an index of the text (the full-text
// rows, the search queue, the line counts, the label order) still run; rows derived from the text keep
// their own copies, which the repair of their columns mends in place.
namespace {
Result<void> with_derived_rows_kept(Connection& db, const std::function<Result<void>()>& repair) {
  std::vector<std::pair<std::string, std::string>> aside;  // name, definition
  {
    auto read = TRY(db.prepare(
        "SELECT name, sql FROM sqlite_schema "
        "WHERE type = 'trigger' AND tbl_name IN ('utterances', 'sessions') "
        "AND (name GLOB 'memory_*' OR name GLOB 'workflow_batch_*' OR name GLOB 'workflow_source_*' "
        "OR name = 'workflow_meeting_update') ORDER BY name"));
    while (TRY(read.step())) aside.emplace_back(read.column_text(0), read.column_text(1));
  }
  for (const auto& [name, definition] : aside) TRY(execute(db, "DROP TRIGGER " + quote_identifier(name)));
  TRY(repair());
  for (const auto& [name, definition] : aside) TRY(execute(db, definition));
  return ok();
}
}  // namespace

// Transcript text an older import stored as bytes that are not UTF-8 (a BLOB, or text with bad bytes)
// kept transcript search paused for good: each such cell gets U+FFFD for its bad bytes, so the index
// takes the recording again. Said once, with how many lines; the step runs once.
namespace {
Result<void> repair_transcript_text(Connection& db) {
  std::vector<std::pair<std::int64_t, std::string>> repaired;
  {
    auto read = TRY(db.prepare("SELECT id, typeof(text), CAST(text AS BLOB) FROM utterances"));
    while (TRY(read.step())) {
      const auto bytes = read.column_blob(2);
      const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      if (read.column_text(1) == "text" && base::is_valid_utf8(text)) continue;
      repaired.emplace_back(read.column_int64(0), base::to_valid_utf8(text));
    }
  }
  if (repaired.empty()) return ok();
  auto update = TRY(db.prepare("UPDATE utterances SET text = ?2 WHERE id = ?1"));
  for (const auto& [id, text] : repaired) {
    update.reset();
    TRY(update.bind_all(id, text));
    TRY(update.execute());
  }
  fmt::print(stderr,
             "[corvalune] {} transcript lines held text that was not valid UTF-8; its bad bytes are now "
             "U+FFFD, so transcript search takes them again\n",
             repaired.size());
  return ok();
}
}  // namespace

Result<void> step_48_to_49(Connection& db) {
  TRY(execute(db, "BEGIN"));
  TRY(execute(db, schema::lost_lines_script()));
  TRY(with_derived_rows_kept(db, [&] { return repair_transcript_text(db); }));
  TRY(execute(db, "PRAGMA user_version=49;"));
  return execute(db, "COMMIT");
}

// Every other text column could hold bytes that are not UTF-8 as well (a speaker, a title, an answer
// sentence an older import or build stored), and a reader that wants text then fails: transcript search
// stopped on it, a saved thread would not open. Each such cell gets U+FFFD for its bad bytes, in every
// column of every table; a BLOB is taken for text only in a column declared as text. Said once, column
// by column; the step runs once.
namespace {

constexpr const char* kNeedsRepair = "corvalune_needs_utf8_repair";
constexpr const char* kRepaired = "corvalune_utf8_repaired";

std::string_view value_bytes(sqlite3_value* value) {
  const auto* bytes = static_cast<const char*>(sqlite3_value_blob(value));
  return bytes ? std::string_view(bytes, static_cast<std::size_t>(sqlite3_value_bytes(value))) : std::string_view();
}

// (value, taken_as_text): 1 when the cell must be repaired.
void needs_repair(sqlite3_context* context, int, sqlite3_value** arguments) {
  const int type = sqlite3_value_type(arguments[0]);
  const bool blob_as_text = type == SQLITE_BLOB && sqlite3_value_int(arguments[1]) != 0;
  const bool repair = blob_as_text || (type == SQLITE_TEXT && !base::is_valid_utf8(value_bytes(arguments[0])));
  sqlite3_result_int(context, repair ? 1 : 0);
}

void repaired(sqlite3_context* context, int, sqlite3_value** arguments) {
  const std::string text = base::to_valid_utf8(value_bytes(arguments[0]));
  sqlite3_result_text64(context, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

Result<void> register_repair_functions(Connection& db, bool on) {
  constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY;
  const bool done = sqlite3_create_function_v2(db.raw(), kNeedsRepair, 2, kFlags, nullptr, on ? needs_repair : nullptr,
                                               nullptr, nullptr, nullptr) == SQLITE_OK &&
                    sqlite3_create_function_v2(db.raw(), kRepaired, 1, kFlags, nullptr, on ? repaired : nullptr,
                                               nullptr, nullptr, nullptr) == SQLITE_OK;
  if (!done) return fail(uncoded, "register text repair: " + db.last_error());
  return ok();
}

// A declared type gives text affinity when it names CHAR, CLOB or TEXT (SQLite's own rule).
bool declared_as_text(std::string type) {
  for (char& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return type.find("CHAR") != std::string::npos || type.find("CLOB") != std::string::npos ||
         type.find("TEXT") != std::string::npos;
}

struct TextColumn {
  std::string table;
  std::string column;
  bool as_text = false;
  bool has_rowid = true;
};

// The recordings, their transcript and their labels first: the triggers on them keep rows derived from
// them (the line counts by speaker, the label order), which a repair of those rows before theirs would
// leave counted twice.
Result<std::vector<TextColumn>> stored_columns(Connection& db) {
  std::vector<TextColumn> columns;
  auto read = TRY(db.prepare(
      "SELECT t.name, c.name, c.type, t.wr "
      "FROM pragma_table_list AS t, pragma_table_info(t.name, 'main') AS c "
      "WHERE t.schema = 'main' AND t.type = 'table' AND t.name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
      "ORDER BY CASE t.name WHEN 'utterances' THEN 0 WHEN 'sessions' THEN 1 WHEN 'session_labels' THEN 2 "
      "ELSE 3 END, t.name, c.cid"));
  while (TRY(read.step()))
    columns.push_back({read.column_text(0), read.column_text(1), declared_as_text(read.column_text(2)),
                       read.column_int64(3) == 0});
  return columns;
}

// How the cells of one column were repaired.
struct ColumnRepair {
  std::int64_t in_place = 0;
  std::int64_t merged = 0;    // a label whose repaired text the recording already carries: one label now
  std::int64_t distinct = 0;  // a unique text that another took once repaired: it is told apart by a number
  std::int64_t left = 0;      // still as they were (nothing could tell them apart)
};

// The longest a repaired text is numbered to tell it apart from the ones it collides with.
constexpr int kMostDistinctNumbers = 100;

// The cells of `column` whose repaired text collides with a unique one (the update in place left them):
// a label is merged into the one it became; any other text gets the first free " (n)" after it.
Result<void> repair_colliding(Connection& db, const TextColumn& column, ColumnRepair& counts) {
  const std::string table = quote_identifier(column.table);
  const std::string name = quote_identifier(column.column);
  const std::string needing = fmt::format("{}({}, {})", kNeedsRepair, name, column.as_text ? 1 : 0);
  if (column.table == "session_labels" && column.column == "label") {
    TRY(execute(db, fmt::format("DELETE FROM main.{} WHERE {}", table, needing)));
    counts.merged = db.changes();
    return ok();
  }
  if (!column.has_rowid) {
    counts.left =
        TRY(query_integer(db, fmt::format("SELECT COUNT(*) FROM main.{} WHERE {}", table, needing)));
    return ok();
  }
  std::vector<std::int64_t> rows;
  {
    auto read = TRY(db.prepare(fmt::format("SELECT rowid FROM main.{} WHERE {}", table, needing)));
    while (TRY(read.step())) rows.push_back(read.column_int64(0));
  }
  auto number = TRY(db.prepare(
      fmt::format("UPDATE OR IGNORE main.{0} SET {1} = {2}({1}) || ' (' || ?2 || ')' WHERE rowid = ?1", table,
                  name, kRepaired)));
  for (std::int64_t row : rows) {
    bool told_apart = false;
    for (int n = 2; n <= kMostDistinctNumbers && !told_apart; ++n) {
      number.reset();
      TRY(number.bind_all(row, static_cast<std::int64_t>(n)));
      told_apart = TRY(number.execute()) > 0;
    }
    ++(told_apart ? counts.distinct : counts.left);
  }
  return ok();
}

std::string column_said(const TextColumn& column, const ColumnRepair& counts) {
  std::string said = fmt::format("{}.{} ({}", column.table, column.column,
                                 counts.in_place + counts.merged + counts.distinct);
  if (counts.merged > 0) said += fmt::format("; {} merged with the same label", counts.merged);
  if (counts.distinct > 0) said += fmt::format("; {} told apart by a number", counts.distinct);
  if (counts.left > 0)
    said += fmt::format("; {} left as they were: their repaired text is taken", counts.left);
  return said + ")";
}

Result<void> repair_stored_text(Connection& db) {
  const auto columns = TRY(stored_columns(db));
  std::string said;
  for (const TextColumn& column : columns) {
    const std::string name = quote_identifier(column.column);
    // OR IGNORE: a repaired text that would collide with a unique one is left for the step after it
    // rather than keeping the whole store from opening.
    TRY(execute(db, fmt::format("UPDATE OR IGNORE main.{0} SET {1} = {2}({1}) WHERE {3}({1}, {4})",
                                quote_identifier(column.table), name, kRepaired, kNeedsRepair, column.as_text ? 1 : 0)));
    ColumnRepair counts{.in_place = db.changes()};
    if (TRY(query_integer(db, fmt::format("SELECT EXISTS(SELECT 1 FROM main.{} WHERE {}({}, {}))",
                                          quote_identifier(column.table), kNeedsRepair, name,
                                          column.as_text ? 1 : 0))) != 0)
      TRY(repair_colliding(db, column, counts));
    if (counts.in_place + counts.merged + counts.distinct + counts.left > 0)
      said += (said.empty() ? "" : ", ") + column_said(column, counts);
  }
  if (!said.empty())
    fmt::print(stderr,
               "[corvalune] stored texts held bytes that were not valid UTF-8: {}; their bad bytes are now "
               "U+FFFD, so search and saved threads read them again\n",
               said);
  return ok();
}

}  // namespace

Result<void> step_49_to_50(Connection& db) {
  TRY(register_repair_functions(db, true));
  auto repaired_all = [&]() -> Result<void> {
    TRY(execute(db, "BEGIN"));
    TRY(with_derived_rows_kept(db, [&] { return repair_stored_text(db); }));
    TRY(execute(db, "PRAGMA user_version=50;"));
    return execute(db, "COMMIT");
  }();
  TRY(register_repair_functions(db, false));
  return repaired_all;
}

// The counts as they stand, and the recordings the enrichment catch-up has yet to read: those with
// fewer windows recorded than its passes read (the rule the catch-up used to count each time), and those
// whose windows failed, which wait out one back-off before any model is asked again.
namespace {
std::string enrichment_queue_fill() {
  return fmt::format(R"sql(
UPDATE store_counts SET value = (SELECT COUNT(*) FROM index_outbox) WHERE name = 'index_queue';
UPDATE store_counts SET value = (SELECT COUNT(DISTINCT session_id) FROM recording_line_counts)
WHERE name = 'recordings_with_rows';
DELETE FROM memory_enrichment_queue;
WITH lines(session_id, n) AS (SELECT session_id, MIN(SUM(lines), {0}) FROM recording_line_counts GROUP BY 1),
     recorded(session_id, pass, n, failed) AS (
       SELECT session_id, pass, COUNT(*), SUM(outcome = 'failed') FROM memory_enrichment_windows GROUP BY 1, 2)
INSERT INTO memory_enrichment_queue(session_id, ended_at, source_revision, waiting_for, retry_at, failures)
SELECT s.id, s.ended_at, COALESCE(v.source_revision, 0),
       CASE WHEN complete THEN '' END, CASE WHEN complete THEN unixepoch() + {2} ELSE 0 END,
       CASE WHEN complete THEN 1 ELSE 0 END
FROM (SELECT s.id, s.ended_at,
             COALESCE((SELECT n FROM recorded r WHERE r.session_id = s.id AND r.pass = 'facts'), 0) >= (l.n + {1} - 1) / {1}
             AND COALESCE((SELECT n FROM recorded r WHERE r.session_id = s.id AND r.pass = 'acts'), 0) >= (l.n + {1} - 1) / {1}
             AS complete,
             EXISTS (SELECT 1 FROM recorded r WHERE r.session_id = s.id AND r.failed > 0) AS failed
      FROM sessions s JOIN lines l ON l.session_id = s.id
      WHERE s.ended_at IS NOT NULL AND l.n > 0) s
LEFT JOIN memory_session_versions v ON v.session_id = s.id
WHERE NOT complete OR failed;
)sql",
                     kEnrichmentRowLimit, kEnrichmentWindowStride, kEnrichmentFirstRetry.count());
}
}  // namespace

Result<void> step_50_to_51(Connection& db) {
  return run_deferred(db, {schema::backlog_counts_script(), schema::enrichment_queue_script(),
                           enrichment_queue_fill(), "PRAGMA user_version=51;"});
}

// Each unverified answer line keeps its own reason. Lines answered before keep none: their run's one
// note still stands for them.
Result<void> step_51_to_52(Connection& db) {
  TRY(execute(db, "BEGIN"));
  TRY(add_column_if_missing(db, "research_answer_sentences", "reason", "TEXT"));
  TRY(execute(db, "PRAGMA user_version = 52;"));
  return execute(db, "COMMIT");
}

// An unverified line keeps the template and quoted words of its reason, and a rewrite into the
// question's language shown unverified keeps the checked line it rewrites. Lines answered before have
// neither.
Result<void> step_52_to_53(Connection& db) {
  TRY(execute(db, "BEGIN"));
  TRY(add_column_if_missing(db, "research_answer_sentences", "reason_sentence", "TEXT"));
  TRY(add_column_if_missing(db, "research_answer_sentences", "rewrites", "TEXT"));
  TRY(execute(db, "PRAGMA user_version = 53;"));
  return execute(db, "COMMIT");
}

}  // namespace corvalune::store::schema_internal
