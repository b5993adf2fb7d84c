#include "history_transfer/history_export.h"

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "agenda/agenda_paths.h"
#include "app_config/version.h"
#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/ignore_failure.h"
#include "base/json.h"
#include "base/text.h"
#include "base/with_context.h"
#include "history_transfer/file_io.h"
#include "history_transfer/services.h"
#include "shell/shell.h"
#include "store/schema.h"
#include "store/sql.h"
#include "store/store_handle.h"
#include "voice_profiles/voice_profile_paths.h"

namespace corvalune::history_transfer {
namespace {

namespace fs = std::filesystem;

// The platform the file was written on.
constexpr std::string_view kPlatform = "linux";

std::unexpected<HistoryError> export_failed(std::string_view cause) {
  fmt::print(stderr, "[corvalune] history export failed: {}\n", cause);
  return history_failure(HistoryFailure::export_failed);
}

// The tables and copies of the file, made inside SQLite without passing rows through here. Finished
// recordings only: a recording still being captured stays out, with its transcript and labels.
constexpr const char* kCopyScript = R"sql(
CREATE TABLE export.export_manifest(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE export.export_files(kind TEXT NOT NULL, name TEXT NOT NULL, content BLOB NOT NULL, PRIMARY KEY (kind, name));
CREATE TABLE export.export_settings(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE export.sessions AS SELECT * FROM main.sessions WHERE ended_at IS NOT NULL;
CREATE TABLE export.utterances AS SELECT * FROM main.utterances WHERE session_id IN (SELECT id FROM export.sessions);
CREATE TABLE export.session_labels AS SELECT * FROM main.session_labels WHERE session_id IN (SELECT id FROM export.sessions);
CREATE TABLE export.summary_templates AS SELECT * FROM main.summary_templates;
CREATE TABLE export.summary_template_meetings AS SELECT * FROM main.summary_template_meetings;
)sql";

Result<std::int64_t> count_rows(store::Connection& db, std::string_view sql) {
  auto statement = TRY(db.prepare(sql));
  if (!TRY(statement.step())) return std::int64_t{0};
  return std::max<std::int64_t>(statement.column_int64(0), 0);
}

// Inside the copy's transaction: the tables, their counts, and the rows of the manifest and the extras.
Result<ExportCounts> fill_export(store::Connection& db, const HistoryExtras& extras) {
  TRY(db.execute_batch(kCopyScript));
  std::string research = std::string("CREATE TABLE export.") +
                         std::string(store::transfer::kResearchRunsTable) + " AS SELECT * FROM main." +
                         std::string(store::transfer::kResearchRunsTable) + ";";
  for (auto table : store::transfer::kResearchChildTables) {
    research += fmt::format("CREATE TABLE export.{0} AS SELECT * FROM main.{0};", table);
  }
  TRY(db.execute_batch(research));

  ExportCounts counts;
  counts.recordings = static_cast<std::uint64_t>(TRY(count_rows(db, "SELECT COUNT(*) FROM export.sessions")));
  counts.answers =
      static_cast<std::uint64_t>(TRY(count_rows(db, "SELECT COUNT(*) FROM export.research_runs")));

  const std::pair<std::string_view, std::string> manifest[] = {
      {"format", std::string(store::transfer::kFormat)},
      {"format_version", std::to_string(store::transfer::kFormatVersion)},
      {"schema_version", std::to_string(store::schema::kCurrentVersion)},
      {"app_version", std::string(app_config::kAppVersion)},
      {"platform", std::string(kPlatform)},
      {"created_at", std::to_string(base::clock().unix_seconds())},
      {"recordings", std::to_string(counts.recordings)},
  };
  auto insert_manifest = TRY(db.prepare("INSERT INTO export.export_manifest(key, value) VALUES (?1, ?2)"));
  for (const auto& [key, value] : manifest) {
    insert_manifest.reset();
    TRY(insert_manifest.bind_all(key, value));
    TRY(insert_manifest.execute());
  }

  auto insert_file =
      TRY(db.prepare("INSERT OR REPLACE INTO export.export_files(kind, name, content) VALUES (?1, ?2, ?3)"));
  for (const auto& file : extras.files) {
    insert_file.reset();
    TRY(insert_file.bind_all(file.kind, file.name));
    // A null data pointer would bind NULL; an empty agenda file is still a file.
    static constexpr std::uint8_t kNothing = 0;
    TRY(insert_file.bind_blob(3, file.content.empty() ? std::span<const std::uint8_t>(&kNothing, 0)
                                                      : std::span<const std::uint8_t>(file.content)));
    TRY(insert_file.execute());
  }

  auto insert_setting =
      TRY(db.prepare("INSERT OR REPLACE INTO export.export_settings(key, value) VALUES (?1, ?2)"));
  for (const auto& [key, value] : extras.settings) {
    insert_setting.reset();
    TRY(insert_setting.bind_all(key, value));
    TRY(insert_setting.execute());
  }
  return counts;
}

// The database part of the export, from the ATTACH to the DETACH, under the store's connection
// lock. Every failure detaches the file again, so the store's connection is left as it was.
Result<ExportCounts, HistoryError> copy_into(store::StoreHandle& store, const fs::path& partial,
                                             const HistoryExtras& extras) {
  auto db = TRY(store.connection());
  if (auto attached = store::execute_with_text(*db, "ATTACH DATABASE ?1 AS export", partial.string());
      !attached) {
    return export_failed(attached.error().text());
  }
  auto detach_quietly = [&] {
    base::ignore_failure(db->execute_batch("DETACH DATABASE export"),
                         "clean-up after a failure that is already reported");
  };
  if (auto begun = db->execute_batch("BEGIN"); !begun) {
    auto error = export_failed(begun.error().text());
    detach_quietly();
    return error;
  }
  auto counts = fill_export(*db, extras);
  if (!counts) {
    base::ignore_failure(db->execute_batch("ROLLBACK"), "clean-up after a failure that is already reported");
    auto error = export_failed(counts.error().text());
    detach_quietly();
    return error;
  }
  if (auto committed = db->execute_batch("COMMIT"); !committed) {
    auto error = export_failed(committed.error().text());
    // A failed COMMIT can leave the transaction open; DETACH is refused inside one.
    db->rollback_quietly();
    detach_quietly();
    return error;
  }
  if (auto detached = db->execute_batch("DETACH DATABASE export"); !detached)
    return export_failed(detached.error().text());
  return counts;
}

// Everything up to the rename; the caller removes the partial file when this fails.
Result<ExportCounts, HistoryError> write_then_rename(store::StoreHandle& store, const fs::path& partial,
                                                     const fs::path& final_path,
                                                     const HistoryExtras& extras) {
  std::error_code error;
  fs::remove(partial, error);  // left by an interrupted export; a missing file is no error
  if (error) return export_failed(fmt::format("remove {}: {}", partial.string(), error.message()));

  // The attached database starts as this empty, owner-only file.
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return export_failed(
        fmt::format("create {}: {}", partial.string(), base::errno_text(errno)));
  }
  ::close(fd);
  if (!base::is_valid_utf8(partial.string())) return export_failed("the export path is not UTF-8");

  const ExportCounts counts = TRY(copy_into(store, partial, extras));

  fs::rename(partial, final_path, error);
  if (error) return export_failed(fmt::format("rename to {}: {}", final_path.string(), error.message()));
  return counts;
}

bool is_partial_history_name(const std::string& name) {
  const std::string tail = std::string(".") + std::string(store::transfer::kFileExtension) +
                           std::string(store::transfer::kPartialSuffix);
  return name.size() > tail.size() &&
         base::equals_ignoring_ascii_case(std::string_view(name).substr(name.size() - tail.size()), tail);
}

void remove_regular_file(const fs::path& path) {
  std::error_code error;
  if (fs::symlink_status(path, error).type() == fs::file_type::regular) fs::remove(path, error);
}

// Writes the record of the export under way (replacing the file in one step).
Result<void> record_pending(const fs::path& data_dir, const fs::path& partial) {
  const fs::path record = data_dir / kPendingExportFile;
  const fs::path staged = record.string() + ".new";
  return base::with_context(
      base::as_text(base::replace_file_through(staged, record, partial.string() + "\n", 0600)),
      fmt::format("record {}", record.string()));
}

}  // namespace

void remove_abandoned_export(const fs::path& data_dir) {
  const fs::path record = data_dir / kPendingExportFile;
  auto text = read_bounded(record, 64 * 1024, Links::refuse);
  if (!text) return;
  std::string path(text->begin(), text->end());
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  const fs::path partial(path);
  if (partial.is_absolute() && is_partial_history_name(partial.filename().string())) {
    remove_regular_file(partial);
    remove_regular_file(fs::path(path + "-journal"));
  }
  std::error_code error;
  fs::remove(record, error);
}

fs::path with_history_extension(const fs::path& chosen) {
  const std::string extension = chosen.filename().extension().string();
  if (extension.size() > 1 && base::equals_ignoring_ascii_case(std::string_view(extension).substr(1),
                                                               store::transfer::kFileExtension)) {
    return chosen;
  }
  fs::path result = chosen;
  result.replace_extension(std::string(store::transfer::kFileExtension));
  return result;
}

std::vector<ExportFile> collect_agenda_files(const fs::path& directory) {
  std::vector<ExportFile> files;
  std::error_code error;
  for (fs::directory_iterator entry(directory, error), end; !error && entry != end; entry.increment(error)) {
    std::string name = entry->path().filename().string();
    if (!agenda::is_agenda_file_name(name)) continue;
    // Opened without following a link, so a link to a file elsewhere is never copied.
    auto content = read_bounded(entry->path(), agenda::kMaxAgendaBytes, Links::refuse);
    if (!content) continue;
    files.push_back({std::string(store::transfer::kAgendaKind), std::move(name), std::move(*content), false});
  }
  return files;
}

std::optional<ExportFile> read_voice_profile_store(const fs::path& path) {
  auto content = read_bounded(path, voice_profiles::kMaxStoreBytes, Links::follow);
  if (!content) return std::nullopt;
  return ExportFile{std::string(store::transfer::kVoiceProfilesKind),
                    std::string(store::transfer::kVoiceProfilesName), std::move(*content), false};
}

Result<ExportCounts, HistoryError> write_history_file(store::StoreHandle& store, const fs::path& final_path,
                                                      const HistoryExtras& extras) {
  // An absolute path, so the ATTACH never reads it as a "file:" URI.
  std::error_code error;
  const fs::path target = fs::absolute(final_path, error);
  if (error) return export_failed(error.message());
  const fs::path partial(target.string() + std::string(store::transfer::kPartialSuffix));
  // What an earlier export left when it was killed goes first; this one is written down before its
  // partial file exists, so a kill at any later moment leaves nothing that is not recorded.
  const fs::path data_dir = store.database_path().parent_path();
  remove_abandoned_export(data_dir);
  if (auto recorded = record_pending(data_dir, partial); !recorded)
    return export_failed(recorded.error().text());
  auto written = write_then_rename(store, partial, target, extras);
  if (!written) {
    fs::remove(partial, error);
    fs::remove(fs::path(partial.string() + "-journal"), error);
  }
  fs::remove(data_dir / kPendingExportFile, error);
  return written;
}

void announce_working(Services& services, std::string_view action) {
  base::ignore_failure(services.shell().emit("corvalune://history-transfer",
                                             base::json::to_compact_string(nlohmann::json{{"working", action}}), "main"),
                       "the card then says it is working only when the answer arrives");
}

Result<std::string, HistoryError> export_history(Services& services, store::StoreHandle& store) {
  const std::vector<shell::FileFilter> filters = {
      {std::string(store::transfer::kFilterName), {std::string(store::transfer::kFileExtension)}}};
  const auto chosen = services.shell().save_file_dialog(store::transfer::kDefaultFileName, filters);
  if (!chosen) return std::string("null");
  if (!chosen->is_absolute()) return history_failure(HistoryFailure::export_failed);
  const fs::path final_path = with_history_extension(*chosen);
  announce_working(services, "export");

  HistoryExtras extras;
  if (store.is_open()) {
    const fs::path data_dir = store.database_path().parent_path();
    extras.files = collect_agenda_files(agenda::directory_path(data_dir));
    if (auto profiles = read_voice_profile_store(voice_profiles::store_path(data_dir))) {
      extras.files.push_back(std::move(*profiles));
    }
    if (auto workflows = services.workflows.get()) {
      if (auto settings = workflows->saved_settings()) {
        extras.settings.emplace_back(std::string(store::transfer::kWorkflowSettingsKey),
                                     std::move(*settings));
      }
    }
  }
  if (!store.is_open()) return history_failure(HistoryFailure::unavailable);

  const ExportCounts counts = TRY(write_history_file(store, final_path, extras));
  nlohmann::ordered_json report;
  report["path"] = final_path.string();
  report["recordings"] = counts.recordings;
  report["answers"] = counts.answers;
  return base::json::to_compact_string(report);
}

}  // namespace corvalune::history_transfer
