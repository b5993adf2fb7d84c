#pragma once
// The language model bridge's part in the application's life: assembly creates the bridge (its failure
// records and diagnostics reach the rest of the application), start-up restores the provider and Ollama
// model chosen in Settings (derived and stored on a first start), and at exit the first pass stops the
// bridge: every generation still waiting is told the runtime stopped, so what waits on one (summaries,
// translation, workflow runs) is joined in the second pass without waiting out its time limit.

#include "base/component.h"
#include "language_model/commands.h"
#include "language_model/module_graph.h"

namespace corvalune::language_model {

Result<void> restore_provider_selection(Services& services, const base::StartContext&);
void stop_bridge(Services& services);

inline constexpr base::ModuleComponent<Services> kComponent{
    .name = graph::kGraph.name("language_model"),
    .needs = graph::kGraph.needs({"store"}),
    .steps = {{"restore local model selection", restore_provider_selection}},
    .quiesce = stop_bridge};

}  // namespace corvalune::language_model
