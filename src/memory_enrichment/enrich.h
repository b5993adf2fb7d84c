#pragma once
// Memory enrichment of one finished recording: the model is reserved for the consumer "memory-enrichment"
// at background priority, the facts pass runs, then the speech-acts pass, and the model is released.
// Called after every end-of-recording summary attempt and by the summary backlog's catch-up; both log a
// failure themselves (this module writes nothing to the log).

#include <cstdint>

#include "base/result.h"
#include "base/slot.h"
#include "memory_enrichment/facts.h"

namespace corvalune::store {
class StoreHandle;
}
namespace corvalune::language_model {
class LanguageModelBridge;
}

namespace corvalune::memory_enrichment {

struct Services {
  base::Slot<store::StoreHandle>& store;
  base::Slot<language_model::LanguageModelBridge>& language_model;
};

// Runs both passes over the recording. The counters are the facts pass's with the acts pass's window
// counters added; facts learned are the facts pass's alone.
Result<EnrichmentCounts> enrich_recording(const Services& services, std::int64_t recording_id);

}  // namespace corvalune::memory_enrichment
