// Summary templates and Discover answer runs of a history file.

#include <unordered_set>

#include "history_transfer/history_file/merge.h"

namespace corvalune::store::transfer {
namespace {

Result<bool> utterance_exists(StoreWriter& store, std::int64_t recording, const Value& stable_id) {
  auto* query = TRY(
      store.statement("SELECT EXISTS(SELECT 1 FROM utterances WHERE session_id = ?1 AND stable_id = ?2)"));
  TRY(store_step(query->bind(1, recording)));
  TRY(store_step(bind_value(*query, 2, stable_id)));
  if (!TRY(store_step(query->step()))) return false;
  return query->column_int64(0) != 0;
}

// Rows of `table` that refer to a row that is not there. The import runs without the store's
// foreign-key checks; the research rows copied from the file are the ones whose references the file
// gives, so they are checked by counting before and after.
Result<std::int64_t> broken_references(StoreWriter& store, std::string_view table) {
  auto* query = TRY(store.statement("SELECT COUNT(*) FROM pragma_foreign_key_check(?1)"));
  TRY(store_step(query->bind(1, table)));
  if (!TRY(store_step(query->step()))) return std::int64_t{0};
  return query->column_int64(0);
}

Result<std::optional<std::int64_t>> matching_run(StoreWriter& store, const Value& created_at,
                                                 const Value& question) {
  auto* query = TRY(store.statement("SELECT id FROM research_runs WHERE created_at = ?1 AND question = ?2"));
  TRY(store_step(bind_value(*query, 1, created_at)));
  TRY(store_step(bind_value(*query, 2, question)));
  if (!TRY(store_step(query->step()))) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(query->column_int64(0));
}

// The runs of the file, each matched to a saved run or inserted; the run map and the file ids of
// the inserted runs.
struct RunMerge {
  IdRemap run_map;
  std::unordered_set<std::int64_t> added;
};

Result<RunMerge> merge_runs(HistoryFile& file, StoreWriter& store, const Columns& columns,
                            const IdRemap& recording_map, ImportCounters& counters) {
  const auto created_at = column_index(columns, "created_at");
  const auto question = column_index(columns, "question");
  const bool can_match = created_at && question;

  // The snapshot is never copied, so it is never read either.
  Columns read_columns;
  Columns insert_columns;
  for (const auto& column : columns) {
    if (column != "memory_snapshot") read_columns.push_back(column);
    if (column != "id") insert_columns.push_back(column);
  }
  const std::size_t id_at = *column_index(read_columns, "id");
  const std::string insert_sql =
      StoreWriter::insert_sql(kResearchRunsTable, insert_columns, OnConflict::rollback);

  RunMerge merged;
  // Ordered by id, a run's parent is mapped before the run whenever the parent's id is smaller.
  auto runs = TRY(file.rows_by_id(kResearchRunsTable, read_columns));
  Row run;
  while (TRY(runs.next(run))) {
    const auto file_id = as_integer(run[id_at]);
    if (!file_id) continue;
    if (can_match) {
      const auto found = TRY(matching_run(store, run[*column_index(read_columns, "created_at")],
                                          run[*column_index(read_columns, "question")]));
      if (found) {
        merged.run_map.insert_or_assign(*file_id, *found);
        continue;
      }
    }
    Row row;
    row.reserve(insert_columns.size());
    for (const auto& column : insert_columns) {
      if (column == "memory_snapshot") {
        row.emplace_back(std::monostate{});
        continue;
      }
      const Value& value = run[*column_index(read_columns, column)];
      if (column == "scope_sessions") {
        row.emplace_back(remap_id_list(value, recording_map));
      } else if (column == "parent_run_id") {
        const auto parent = as_integer(value);
        const auto mapped = parent ? merged.run_map.find(*parent) : merged.run_map.end();
        if (mapped != merged.run_map.end()) {
          row.emplace_back(mapped->second);
        } else {
          row.emplace_back(std::monostate{});
        }
      } else {
        row.push_back(value);
      }
    }
    TRY(store.insert_row(insert_sql, row));
    merged.run_map.insert_or_assign(*file_id, store.last_insert_rowid());
    merged.added.insert(*file_id);
    ++counters.answers_added;
  }
  return merged;
}

// The child rows of the runs this import added; rows of matched runs stay as the store has them.
Result<void> merge_run_children(HistoryFile& file, StoreWriter& store, std::string_view table,
                                const RunMerge& runs, const IdRemap& recording_map) {
  const Columns columns = TRY(shared_columns(file, store, table));
  const auto run_id_at = column_index(columns, "run_id");
  if (!run_id_at) return ok();
  const auto session_id_at = column_index(columns, "session_id");
  const auto stable_id_at = column_index(columns, "stable_id");
  const auto recording_ids_at = column_index(columns, "recording_ids");
  const std::string insert_sql = StoreWriter::insert_sql(table, columns, OnConflict::ignore);

  auto rows = TRY(file.all_rows(table, columns));
  Row row;
  while (TRY(rows.next(row))) {
    const auto run_id = as_integer(row[*run_id_at]);
    if (!run_id || !runs.added.contains(*run_id)) continue;
    row[*run_id_at] = runs.run_map.at(*run_id);
    if (session_id_at) {
      const auto file_recording = as_integer(row[*session_id_at]);
      const auto mapped = file_recording ? recording_map.find(*file_recording) : recording_map.end();
      if (mapped == recording_map.end()) continue;
      row[*session_id_at] = mapped->second;
      // Evidence must point at an utterance the store really has in that recording.
      if (stable_id_at && !TRY(utterance_exists(store, mapped->second, row[*stable_id_at]))) continue;
    }
    if (recording_ids_at) row[*recording_ids_at] = remap_id_list(row[*recording_ids_at], recording_map);
    TRY(store.insert_row(insert_sql, row));
  }
  return ok();
}

}  // namespace

Result<void> merge_templates(HistoryFile& file, StoreWriter& store, ImportCounters& counters) {
  for (std::string_view table : {"summary_templates", "summary_template_meetings"}) {
    const Columns columns = TRY(shared_columns(file, store, table));
    if (columns.empty()) continue;
    const bool counted = table == "summary_templates";
    const std::string insert_sql = StoreWriter::insert_sql(table, columns, OnConflict::ignore);
    auto rows = TRY(file.all_rows(table, columns));
    Row row;
    while (TRY(rows.next(row))) {
      const auto changed = TRY(store.insert_row(insert_sql, row));
      if (counted) counters.templates_added += static_cast<std::uint64_t>(changed);
    }
  }
  return ok();
}

Result<void> merge_research_runs(HistoryFile& file, StoreWriter& store, const IdRemap& recording_map,
                                 ImportCounters& counters) {
  const Columns columns = TRY(shared_columns(file, store, kResearchRunsTable));
  if (!column_index(columns, "id")) return ok();
  std::vector<std::int64_t> broken_before;
  for (auto table : kResearchChildTables) broken_before.push_back(TRY(broken_references(store, table)));
  const RunMerge runs = TRY(merge_runs(file, store, columns, recording_map, counters));
  for (auto table : kResearchChildTables) TRY(merge_run_children(file, store, table, runs, recording_map));
  for (std::size_t i = 0; i < kResearchChildTables.size(); ++i) {
    if (TRY(broken_references(store, kResearchChildTables[i])) > broken_before[i])
      return fail(file_refused("a research row of the file refers to a row that is not there"));
  }
  return ok();
}

}  // namespace corvalune::store::transfer
