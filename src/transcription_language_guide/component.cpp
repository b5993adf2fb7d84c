#include "transcription_language_guide/component.h"

#include "base/slot.h"
#include "transcription_language_guide/language_guide.h"
#include "store/store_handle.h"

namespace corvalune::transcription_language_guide {

Result<std::unique_ptr<CommandServices>> build_services(const base::ServiceRegistry& shared) {
  return std::unique_ptr<CommandServices>(
      new CommandServices{.state = *TRY(shared.find<base::Slot<TranscriptionLanguageGuideState>>()),
                          .store = *TRY(shared.find<base::Slot<store::StoreHandle>>())});
}

}  // namespace corvalune::transcription_language_guide
