#pragma once
// The history file: one standalone SQLite database that carries the saved history from one
// installation to another. The export writes it; the import reads exactly this layout.
//
// Tables: `export_manifest` (key, value), `export_files` (kind, name, content), `export_settings`
// (key, value), and plain copies (no keys, constraints, indexes or triggers) of `sessions`,
// `utterances`, `session_labels`, `summary_templates`, `summary_template_meetings` and the research
// tables. The copies follow the store's schema at the time of export, so a reader addresses their
// columns by name and copies only the columns both sides know.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvalune::store::transfer {

inline constexpr std::string_view kFormat = "corvalune-history";
// The newest format this build reads and the one it writes.
inline constexpr std::int64_t kFormatVersion = 1;

inline constexpr std::string_view kDefaultFileName = "Corvalune history.corvalune";
inline constexpr std::string_view kFileExtension = "corvalune";
inline constexpr std::string_view kFilterName = "Corvalune history";
// Appended to the whole file name while the export builds the file.
inline constexpr std::string_view kPartialSuffix = ".partial";

// Side files of the data folder.
inline constexpr std::string_view kAgendaKind = "agenda";
inline constexpr std::string_view kVoiceProfilesKind = "voice_profiles";
inline constexpr std::string_view kVoiceProfilesName = "speaker-profiles.json";
// The one setting row a history file carries.
inline constexpr std::string_view kWorkflowSettingsKey = "workflows.settings";

// Discover answer runs and their child tables, parents first.
inline constexpr std::string_view kResearchRunsTable = "research_runs";
inline constexpr std::array<std::string_view, 5> kResearchChildTables = {
    "research_branches",         "research_evidence",         "research_branch_evidence",
    "research_answer_sentences", "research_controller_steps",
};

// Bounds on what the import reads from a file that came from outside. No value of a history file
// is larger than the voice-profile store it may carry, and no copied row holds more than that.
inline constexpr std::int64_t kMaxValueBytes = 16'777'216;
inline constexpr std::int64_t kMaxRowBytes = 16'777'216;

// One side file: an agenda, or the voice-profile store.
struct ExportFile {
  std::string kind;
  std::string name;
  std::vector<std::uint8_t> content;
  // The file's content exceeded what its kind allows; `content` is then empty.
  bool too_large = false;
};

using SettingRow = std::pair<std::string, std::string>;

struct ImportCounters {
  std::uint64_t recordings_added = 0;
  std::uint64_t recordings_present = 0;
  std::uint64_t answers_added = 0;
  std::uint64_t templates_added = 0;
};

// What a completed merge hands back for the steps that follow it.
struct HistoryFileImport {
  // Side files of the kinds the import uses, ordered by kind, then name.
  std::vector<ExportFile> files;
  // Setting rows ordered by key.
  std::vector<SettingRow> settings;
  ImportCounters counters;
};

}  // namespace corvalune::store::transfer
