/*
 * Binds the enrichment of a recording to the store and model slots and offers it as a callable.
 */
#include "memory_enrichment/component.h"

namespace corvalune::memory_enrichment {

// The callable captures this, so the object must keep its address and outlive every caller;
// build_shared puts it on the heap for that.
Shared::Shared(Services passes)
    : services(passes),
      enrichment{.enrich_recording = [this](std::int64_t recording) -> Result<std::uint64_t> {
        // The windows the run recorded (0: no progress).
        const auto counts = TRY(enrich_recording(services, recording));
        return counts.windows_recorded();
      }} {}

Result<std::unique_ptr<Shared>> build_shared(const base::ServiceRegistry& shared) {
  auto [store, language_model] =
      TRY((shared.take<base::Slot<store::StoreHandle>, base::Slot<language_model::LanguageModelBridge>>()));
  return std::make_unique<Shared>(Services{.store = store, .language_model = language_model});
}

void provide_enrichment(base::ServiceRegistry& shared, Shared& view) {
  shared.provide(view.enrichment);
}

}  // namespace corvalune::memory_enrichment
