#include "history_transfer/history_file/history_import.h"

#include <limits>

#include <fmt/format.h>

#include "base/ignore_failure.h"
#include "history_transfer/history_file/attached_file.h"
#include "history_transfer/history_file/history_file.h"
#include "history_transfer/history_file/merge.h"
#include "history_transfer/history_file/store_writer.h"
#include "store/store_handle.h"

namespace corvalune::store::transfer {
namespace {

// Only a history file of a version this build knows is read any further.
Result<void> check_format(HistoryFile& file) {
  const auto format = TRY(file.manifest_value("format"));
  if (format != kFormat) return transfer_failure(TransferFailure::file_invalid);
  const auto version_text = TRY(file.manifest_value("format_version"));
  const auto version = version_text ? parse_format_version(*version_text) : std::nullopt;
  if (!version || *version <= 0) return transfer_failure(TransferFailure::file_invalid);
  if (*version > kFormatVersion) return transfer_failure(TransferFailure::file_newer);
  return ok();
}

// The merges, then the side files and settings, inside the open transaction.
Result<HistoryFileImport> merge_file(HistoryFile& file, StoreWriter& store, AttachedFile* attached) {
  HistoryFileImport result;
  TRY(check_file_consistency(file, store));
  const IdRemap recording_map = TRY(merge_recordings(file, store, result.counters, attached));
  TRY(merge_templates(file, store, result.counters));
  TRY(merge_research_runs(file, store, recording_map, result.counters));
  result.files = TRY(file.read_export_files());
  result.settings = TRY(file.read_export_settings());
  return result;
}

// Sets a connection setting for as long as the import holds the connection, and gives the
// connection its own value back afterwards. Set and restored outside the transaction: SQLite refuses
// some of these changes inside one.
class ScopedPragma {
 public:
  ScopedPragma(store::Connection& db, std::string_view name, std::int64_t value) : db_(db), name_(name) {
    std::optional<std::int64_t> current;
    if (auto read = db_.prepare(fmt::format("PRAGMA {}", name_)); read && read->step().value_or(false)) {
      current = read->column_int64(0);
    }
    if (current && db_.execute_batch(fmt::format("PRAGMA {} = {}", name_, value))) previous_ = current;
  }
  ~ScopedPragma() {
    if (previous_)
      base::ignore_failure(db_.execute_batch(fmt::format("PRAGMA {} = {}", name_, *previous_)),
                           "the connection is closed after the import anyway");
  }
  ScopedPragma(const ScopedPragma&) = delete;
  ScopedPragma& operator=(const ScopedPragma&) = delete;

 private:
  store::Connection& db_;
  std::string_view name_;
  std::optional<std::int64_t> previous_;
};

// Statement journals of the import's inserts stay in memory instead of a temporary file.
constexpr std::int64_t kTempStoreMemory = 2;
// The page cache while the import runs, in KiB (SQLite's negative form): the inserts touch the pages of
// every index of the transcript table at once, and with the default 2 MiB they are written out and read
// back many times over before the commit. A fixed size, so memory stays flat however large the file.
constexpr std::int64_t kImportPageCacheKib = -32768;

}  // namespace

std::optional<std::int64_t> parse_format_version(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulated as a negative number, so the most negative value fits too.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

Result<HistoryFileImport> import_history_file(store::StoreHandle& store, const std::filesystem::path& path,
                                              const BeforeCommit& before_commit) {
  auto merged = [&]() -> Result<HistoryFileImport> {
    // The gate keeps every writer of a recording's rows out until the import has finished.
    auto gate = TRY(store.write_gate());
    // A merge may change saved rows, and an earlier import's rows are then indexed first.
    TRY(store.finish_full_text(gate));
    const auto in_progress =
        store.in_progress().recording.with_locked([](auto& recording) { return recording; });
    if (in_progress) return transfer_failure(TransferFailure::recording_open);

    auto file = TRY(HistoryFile::open(path));
    TRY(check_format(file));
    TRY(file.refuse_schema_code());

    auto db = TRY(store.connection());
    // The import writes every reference of the rows it adds itself (a transcript row to the recording
    // just inserted, ids through the import's maps), so SQLite's per-row check of each would only cost:
    // a parent lookup and a statement journal for every transcript row. The rows whose references come
    // from the file are checked once they are in (merge_research_runs).
    const ScopedPragma foreign_keys(*db, "foreign_keys", 0);
    const ScopedPragma temp_store(*db, "temp_store", kTempStoreMemory);
    const ScopedPragma page_cache(*db, "cache_size", kImportPageCacheKib);
    // Transcripts are copied through the attached file when it attaches; otherwise every row is read
    // through the file's own connection. Detached after the writer's statements are finalised.
    auto attached = AttachedFile::attach(*db, file);
    if (!attached) {
      // The reason may name the file: only that it happened is logged.
      fmt::print(stderr, "[corvalune] history import reads the file row by row: it could not be attached\n");
    }
    AttachedFile* copy_through = attached ? attached->get() : nullptr;
    // Declared after the lock, so its cached statements are finalised while the lock is still held.
    StoreWriter writer(*db);
    TRY(writer.execute("BEGIN IMMEDIATE"));
    auto result = [&]() -> Result<HistoryFileImport> {
      auto imported = TRY(merge_file(file, writer, copy_through));
      if (before_commit) TRY(before_commit(imported));
      TRY(writer.execute("COMMIT"));
      return imported;
    }();
    if (!result) {
      db->rollback_quietly();
      return result;
    }
    // The new transcript rows' full-text rows are built once the import has returned (full_text.h).
    if (result->counters.recordings_added > 0) store.build_full_text_in_background(gate);
    return result;
  }();
  return merged;
}

}  // namespace corvalune::store::transfer
