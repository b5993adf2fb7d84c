#pragma once
// Memory enrichment's part in the application: it shares the enrichment of a finished recording (both
// passes, over the store and the language model), which the summaries' threads run after each summary
// attempt and in their catch-up. Nothing to start or stop.

#include <cstdint>
#include <memory>

#include "base/service_registry.h"
#include "base/slot.h"
#include "command/module.h"
#include "memory_enrichment/enrich.h"
#include "memory_enrichment/module_graph.h"
#include "summary/runs.h"

namespace corvalune::memory_enrichment {

// The passes' services and the enrichment shared over them, so the view does not move.
struct Shared {
  explicit Shared(Services passes);
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  Services services;
  summary::Enrichment enrichment;
};

Result<std::unique_ptr<Shared>> build_shared(const base::ServiceRegistry& shared);
void provide_enrichment(base::ServiceRegistry& shared, Shared& view);

inline constexpr command::Module<Shared> kModule{
    .component =
        {.name = graph::kGraph.name("memory_enrichment"),
         .holds =
             base::takes<base::Slot<store::StoreHandle>, base::Slot<language_model::LanguageModelBridge>>,
         .provides = base::provides<summary::Enrichment>},
    .build = build_shared,
    .provide = provide_enrichment};

}  // namespace corvalune::memory_enrichment
