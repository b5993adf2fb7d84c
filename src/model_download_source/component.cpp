#include "model_download_source/component.h"

#include "base/slot.h"
#include "model_download_source/model_download_source.h"
#include "store/store_handle.h"

namespace corvalune::model_download_source {

Result<std::unique_ptr<CommandServices>> build_services(const base::ServiceRegistry& shared) {
  return std::unique_ptr<CommandServices>(
      new CommandServices{.state = *TRY(shared.find<base::Slot<ModelDownloadSourceState>>()),
                          .store = *TRY(shared.find<base::Slot<store::StoreHandle>>()),
                          .capture = *TRY(shared.find<CaptureHooks>())});
}

}  // namespace corvalune::model_download_source
