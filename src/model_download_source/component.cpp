#include "model_download_source/component.h"

#include "base/slot.h"
#include "model_download_source/model_download_source.h"
#include "store/store_handle.h"

namespace corvalune::model_download_source {

Result<std::unique_ptr<CommandServices>> build_services(const base::ServiceRegistry& shared) {
  auto [state, store, capture] = TRY(
      (shared.take<base::Slot<ModelDownloadSourceState>, base::Slot<store::StoreHandle>, CaptureHooks>()));
  return std::unique_ptr<CommandServices>(
      new CommandServices{.state = state, .store = store, .capture = capture});
}

}  // namespace corvalune::model_download_source
