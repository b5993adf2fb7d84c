#pragma once
// Live assistance's part in the application's life: its worker follows the recording while one runs and
// asks the language model; at exit it stops taking work first and is joined in the second pass.

#include "base/component.h"
#include "summary/live.h"
#include "summary/module_graph.h"

namespace corvalune::summary {

void request_live_stop(SummaryManager& live);
void stop_live(SummaryManager& live);

inline constexpr base::ModuleComponent<SummaryManager> kLiveComponent{
    .name = graph::kGraph.name("live_assistance"),
    .needs = graph::kGraph.needs({"store", "language_model", "calendar"}),
    .quiesce = request_live_stop,
    .stop = stop_live};

}  // namespace corvalune::summary
