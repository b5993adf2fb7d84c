/*
 * Collects the slots that the language guide commands work on from the shared registry, passing on
 * its error if that fails.
 */
#include "transcription_language_guide/component.h"

#include "base/slot.h"
#include "transcription_language_guide/language_guide.h"
#include "store/store_handle.h"

namespace corvalune::transcription_language_guide {

Result<std::unique_ptr<CommandServices>> build_services(const base::ServiceRegistry& shared) {
  auto [state, store] =
      TRY((shared.take<base::Slot<TranscriptionLanguageGuideState>, base::Slot<store::StoreHandle>>()));
  // CommandServices holds references, so both slots must outlive the object returned here.
  return std::unique_ptr<CommandServices>(new CommandServices{.state = state, .store = store});
}

}  // namespace corvalune::transcription_language_guide
