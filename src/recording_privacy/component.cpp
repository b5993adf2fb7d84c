/*
 * Ties the troubleshooting-audio commands and the retention sweep to the application's component
 * steps. The built lifecycle holds references to the shared slots and data folder, so these must
 * outlive it.
 */
#include "recording_privacy/component.h"

#include "base/slot.h"
#include "recording_privacy/recording_privacy.h"
#include "store/store_handle.h"

namespace corvalune::recording_privacy {

Result<std::unique_ptr<Lifecycle>> build_lifecycle(const base::ServiceRegistry& shared) {
  auto [state, store, data_folder] =
      TRY((shared.take<base::Slot<RecordingPrivacyState>, base::Slot<store::StoreHandle>, base::DataFolder>()));
  return std::unique_ptr<Lifecycle>(
      new Lifecycle{.commands = {.state = state, .store = store}, .data_folder = data_folder});
}

Result<void> install_commands(command::Registrar& registrar, Lifecycle& lifecycle) {
  return install_privacy_commands(registrar, lifecycle.commands);
}

// Succeeds even when no sweep thread could be created; the sweep is then null, which is why
// stop_sweep tests it.
Result<void> start_sweep(Lifecycle& lifecycle, const base::StartContext&) {
  lifecycle.sweep = debug_audio::start_retention_sweep(lifecycle.data_folder.path / debug_audio::kFolderName);
  return ok();
}

void stop_sweep(Lifecycle& lifecycle) {
  if (lifecycle.sweep) lifecycle.sweep->stop();
}

}  // namespace corvalune::recording_privacy
