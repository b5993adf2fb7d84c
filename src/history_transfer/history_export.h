#pragma once
// Writing the saved history into a history file (the layout is in
// history_transfer/history_file/history_format.h).
//
// The file is built under the final name with ".partial" appended and takes its final name by a
// rename after the copy has committed, so the final path only ever holds a complete file, and an
// earlier file there survives every failed export. On failure the partial file is removed.
//
// An export that is killed cannot remove its partial file (nor SQLite's "-journal" beside it), so the
// partial file's path is written down in the data folder (kPendingExportFile) before the file is made,
// and struck off when the export ends. The next export, whatever its name, and the next start remove
// what such a record names.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "history_transfer/failure.h"
#include "history_transfer/history_file/history_format.h"
#include "history_transfer/services.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::history_transfer {

using store::transfer::ExportFile;

// What the file carries besides the store's tables.
struct HistoryExtras {
  std::vector<ExportFile> files;
  std::vector<store::transfer::SettingRow> settings;
};

struct ExportCounts {
  std::uint64_t recordings = 0;  // rows of the file's `sessions`
  std::uint64_t answers = 0;     // rows of the file's `research_runs`
};

// The chosen path with the extension "corvalune": kept when the name already has it (in any ASCII
// case), otherwise replacing the name's extension or added to a name without one.
std::filesystem::path with_history_extension(const std::filesystem::path& chosen);

// The agenda files of the folder (one level, in listing order): regular files, not followed
// through a symbolic link, with an agenda file name and at most 256 KiB. Anything unreadable is
// left out.
std::vector<ExportFile> collect_agenda_files(const std::filesystem::path& directory);

// The voice-profile store as a side file; none when it is missing, unreadable or over 16 MiB.
std::optional<ExportFile> read_voice_profile_store(const std::filesystem::path& path);

// Copies the finished recordings (with their utterances and labels), the summary templates and the
// research tables into a new history file at `final_path`, with the manifest and the extras, while
// holding the store's connection lock. Errors: export_failed (the cause on standard error) or the
// store's poisoned-lock text.
Result<ExportCounts, HistoryError> write_history_file(store::StoreHandle& store,
                                                      const std::filesystem::path& final_path,
                                                      const HistoryExtras& extras);

// The record of the export under way, in the data folder: the absolute path of its partial file.
inline constexpr std::string_view kPendingExportFile = "history-export.pending";

// Removes the partial file (and its journal) that an interrupted export recorded in `data_dir`, then
// the record. Only a regular file whose name ends in ".corvalune.partial" (any case) is removed.
void remove_abandoned_export(const std::filesystem::path& data_dir);

// Tells the main window that the file dialog of `action` ("export" or "import") returned a file and the
// work on it begins ("corvalune://history-transfer" {"working": action}), so the card says it is working
// only once a file was chosen.
void announce_working(Services& services, std::string_view action);

// The body of `export_history`: shows the save dialog, gathers the extras and writes the file. The
// reply as JSON text: null when the dialog was cancelled, else {"path", "recordings", "answers"}.
// Errors: unavailable, export_failed, the poisoned-lock text.
Result<std::string, HistoryError> export_history(Services& services, store::StoreHandle& store);

}  // namespace corvalune::history_transfer
