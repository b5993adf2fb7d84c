#include "memory_enrichment/enrich.h"

#include <utility>

#include "language_model/bridge.h"
#include "language_model/client.h"
#include "language_model/model.h"
#include "language_model/outcome.h"
#include "memory/acts/pass.h"
#include "store/store_handle.h"

namespace corvalune::memory_enrichment {
namespace {

constexpr std::string_view kNoModel = "The language model is not available.";

// The enrichment's client as the speech-acts pass asks it. A failed generation is retried by the pass;
// no model to answer ends the pass as a cancel does, as it ends the facts pass (the pass alone would
// record the window failed and go on to the next).
class ActsModel final : public language_model::Model {
 public:
  explicit ActsModel(const language_model::ModelClient& client) : client_(client) {}

  language_model::ModelOutcome generate(std::string_view label,
                                        const language_model::ModelPrompt& prompt) override {
    auto outcome = language_model::generate(client_, std::string(label), prompt);
    if (outcome.kind == language_model::ModelOutcome::Kind::unavailable)
      return language_model::ModelOutcome::cancelled();
    return outcome;
  }

 private:
  const language_model::ModelClient& client_;
};

Result<EnrichmentCounts> both_passes(store::StoreHandle& store, const language_model::ModelClient& client,
                                     std::int64_t recording_id) {
  EnrichmentCounts counts = TRY(extract_facts(store, client, recording_id));
  ActsModel model(client);
  const auto acts = TRY(memory::acts::classify_speech_acts(store, model, recording_id));
  counts.windows_complete += acts.windows_completed;
  counts.windows_capped += acts.windows_capped;
  counts.windows_failed += acts.windows_failed;
  counts.windows_oversize += acts.windows_oversize;
  counts.windows_skipped += acts.windows_skipped;
  counts.model_requests += acts.model_calls;
  return counts;
}

}  // namespace

Result<EnrichmentCounts> enrich_recording(const Services& services, std::int64_t recording_id) {
  const auto store = TRY(store::require_open(services.store, store::kNotOpen));
  auto bridge = services.language_model.get();
  if (!bridge) return fail(uncoded, std::string(kNoModel));
  const language_model::ModelClient client{std::move(bridge), language_model::kConsumerMemoryEnrichment, true};
  TRY(language_model::preload_consumer(client));
  auto counts = both_passes(*store, client, recording_id);
  language_model::release_consumer(client);
  return counts;
}

}  // namespace corvalune::memory_enrichment
