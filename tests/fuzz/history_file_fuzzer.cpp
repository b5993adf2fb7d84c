// History-file validation: each input is the whole file a user chose to import. It goes through the
// read-only open and the checks the import makes (format, version, no schema code), then through the
// readers the merge uses, table by table; nothing is ever merged into a store.

#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "fuzz/scratch_folder.h"
#include "history_transfer/history_file/history_file.h"
#include "history_transfer/history_file/history_format.h"
#include "history_transfer/history_file/history_import.h"

namespace {

using namespace corvalune::store::transfer;

std::filesystem::path* file_path = nullptr;

// The import's own check of the manifest.
bool format_readable(HistoryFile& file) {
  const auto format = file.manifest_value("format");
  if (!format || *format != kFormat) return false;
  const auto version_text = file.manifest_value("format_version");
  if (!version_text || !*version_text) return false;
  const auto version = parse_format_version(**version_text);
  return version && *version > 0 && *version <= kFormatVersion;
}

// Reads a bounded number of rows, as the merge would stream them.
void drain(corvalune::store::transfer::Result<RowReader> rows) {
  if (!rows) return;
  Row row;
  for (int i = 0; i < 64; ++i) {
    auto more = rows->next(row);
    if (!more || !*more) return;
  }
}

void read_table(HistoryFile& file, std::string_view table) {
  const auto exists = file.table_exists(table);
  if (!exists || !*exists) return;
  const auto columns = file.table_columns(table);
  if (!columns) return;
  drain(file.all_rows(table, *columns));
  drain(file.rows_by_id(table, *columns));
}

void read_sessions_of(HistoryFile& file, std::string_view table) {
  const auto exists = file.table_exists(table);
  if (!exists || !*exists) return;
  const auto columns = file.table_columns(table);
  if (!columns) return;
  auto rows = file.rows_by_session(table, *columns);
  if (!rows) return;
  for (std::int64_t session : {1, 2, -1}) {
    if (!rows->start(session)) return;
    Row row;
    for (int i = 0; i < 64; ++i) {
      auto more = rows->next(row);
      if (!more || !*more) break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  const std::filesystem::path& made = corvalune::fuzz::scratch_folder("history");
  file_path = new std::filesystem::path(made / "input.corvalune");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream out(*file_path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto file = HistoryFile::open(*file_path);
  if (!file || !format_readable(*file) || !file->refuse_schema_code()) return 0;
  for (std::string_view table : {"sessions", "summary_templates", "summary_template_meetings", "research_runs"}) {
    read_table(*file, table);
  }
  for (std::string_view table : kResearchChildTables) read_table(*file, table);
  read_sessions_of(*file, "utterances");
  read_sessions_of(*file, "session_labels");
  (void)file->read_export_files();
  (void)file->read_export_settings();
  return 0;
}
