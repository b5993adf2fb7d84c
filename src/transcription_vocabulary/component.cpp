/*
 * Collects the state and store slots for the vocabulary commands, which look into them at each
 * call.
 */
#include "transcription_vocabulary/component.h"

#include "base/slot.h"
#include "transcription_vocabulary/vocabulary.h"
#include "store/store_handle.h"

namespace corvalune::transcription_vocabulary {

Result<std::unique_ptr<CommandServices>> build_services(const base::ServiceRegistry& shared) {
  // The extra parentheses keep the comma between the template arguments from splitting the TRY
  // macro's argument.
  auto [state, store] = TRY((shared.take<base::Slot<VocabularyState>, base::Slot<store::StoreHandle>>()));
  return std::unique_ptr<CommandServices>(new CommandServices{.state = state, .store = store});
}

}  // namespace corvalune::transcription_vocabulary
