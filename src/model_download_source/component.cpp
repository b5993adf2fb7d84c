/*
 * Connects the download source commands to the application's shared slots and exposes the hooks
 * through which the capture service takes part in a change.
 */
#include "model_download_source/component.h"

#include "base/slot.h"
#include "model_download_source/model_download_source.h"
#include "store/store_handle.h"

namespace corvalune::model_download_source {

Result<std::unique_ptr<Lifecycle>> build_lifecycle(const base::ServiceRegistry& shared) {
  auto [state, store] =
      TRY((shared.take<base::Slot<ModelDownloadSourceState>, base::Slot<store::StoreHandle>>()));
  // Built on the heap and not moved afterwards: commands.capture refers to the sibling member
  // capture, so hooks filled in later through the registry are the ones the commands call.
  return std::make_unique<Lifecycle>(state, store);
}

void provide_capture_hooks(base::ServiceRegistry& shared, Lifecycle& lifecycle) {
  shared.provide(lifecycle.capture);
}

Result<void> install_module_commands(command::Registrar& registrar, Lifecycle& lifecycle) {
  return install_commands(registrar, lifecycle.commands);
}

}  // namespace corvalune::model_download_source
