#include "history_transfer/history_import.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "history_transfer/history_export.h"
#include "history_transfer/history_file/history_file.h"
#include "history_transfer/history_file/history_import.h"
#include "history_transfer/services.h"
#include "history_transfer/side_file_stage.h"
#include "shell/shell.h"
#include "store/store_handle.h"

namespace corvalune::history_transfer {
namespace {

// The file's workflow settings replace this computer's only while those were never saved.
bool adopt_workflow_settings(Services& services, const std::vector<store::transfer::SettingRow>& settings) {
  auto workflows = services.workflows.get();
  if (!workflows) return false;
  for (const auto& [key, value] : settings) {
    if (key == store::transfer::kWorkflowSettingsKey) return workflows->adopt_if_never_saved(value);
  }
  return false;
}

}  // namespace

Result<std::string, HistoryError> import_history(Services& services, store::StoreHandle& store) {
  const auto capture = services.capture.get();
  auto capture_busy = [&] { return capture && capture->busy(); };

  // Nothing starts while capture is busy.
  if (capture_busy()) return history_failure(HistoryFailure::busy);
  // The file chooser, waited for on this task.
  const auto chosen = services.shell().open_file_dialog(shell::FileFilter{
      std::string(store::transfer::kFilterName), {std::string(store::transfer::kFileExtension)}});
  if (!chosen) return std::string("null");
  if (!chosen->is_absolute()) return history_failure(HistoryFailure::file_invalid);
  // Capture may have started while the chooser was open.
  if (capture_busy()) return history_failure(HistoryFailure::busy);
  // The store must have opened at start-up.
  if (!store.is_open()) return history_failure(HistoryFailure::unavailable);
  announce_working(services, "import");

  // The merge; the side files are staged before it commits and moved into place after.
  SideFileStage side_files(store.database_path().parent_path());
  auto merged = store::transfer::import_history_file(
      store, *chosen,
      [&](const store::transfer::HistoryFileImport& file) { return side_files.prepare(file); });
  if (!merged) return fail(from_transfer(std::move(merged).error()));
  const auto& imported = *merged;
  // Then what only adds: agendas, voice profiles and the workflow settings.
  const std::uint64_t agendas_added = side_files.install_agendas();
  const std::uint64_t voice_profiles_added = side_files.install_voice_profiles(capture.get());
  const bool workflows_adopted = adopt_workflow_settings(services, imported.settings);
  if (imported.counters.recordings_added > 0 && services.recordings_added) services.recordings_added();

  nlohmann::ordered_json report;
  report["recordings_added"] = imported.counters.recordings_added;
  report["recordings_present"] = imported.counters.recordings_present;
  report["answers_added"] = imported.counters.answers_added;
  report["templates_added"] = imported.counters.templates_added;
  report["agendas_added"] = agendas_added;
  report["voice_profiles_added"] = voice_profiles_added;
  report["workflows_adopted"] = workflows_adopted;
  return base::json::to_compact_string(report);
}

}  // namespace corvalune::history_transfer
