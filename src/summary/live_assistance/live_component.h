#pragma once
// Live assistance's part in the application's life: its worker follows the recording while one runs and
// asks the language model; at exit it stops taking work first and is joined in the second pass.

#include <memory>

#include "base/component.h"
#include "base/service_registry.h"
#include "command/module.h"
#include "summary/live_assistance/live.h"
#include "summary/module_graph.h"

namespace corvalune::summary {

// What the component reaches: live assistance, owned by the application.
struct LiveLifecycle {
  SummaryManager& live;
};

Result<std::unique_ptr<LiveLifecycle>> build_live_lifecycle(const base::ServiceRegistry& shared);
void request_live_stop(LiveLifecycle& lifecycle);
void stop_live(LiveLifecycle& lifecycle);

inline constexpr command::Module<LiveLifecycle> kLiveModule{
    .component = {.name = graph::kGraph.name("live_assistance"),
                  .takes = base::takes<SummaryManager>,
                  .needs = graph::kGraph.needs({"store", "language_model", "calendar"}),
                  .quiesce = request_live_stop,
                  .stop = stop_live},
    .build = build_live_lifecycle};

}  // namespace corvalune::summary
