#include "transcription_vocabulary/component.h"

#include "base/slot.h"
#include "transcription_vocabulary/vocabulary.h"
#include "store/store_handle.h"

namespace corvalune::transcription_vocabulary {

Result<std::unique_ptr<CommandServices>> build_services(const base::ServiceRegistry& shared) {
  return std::unique_ptr<CommandServices>(
      new CommandServices{.state = *TRY(shared.find<base::Slot<VocabularyState>>()),
                          .store = *TRY(shared.find<base::Slot<store::StoreHandle>>())});
}

}  // namespace corvalune::transcription_vocabulary
