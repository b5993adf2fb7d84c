#pragma once
// Discover's part in the application's life: the one research run asks the model and writes the store;
// at exit its worker ends at the cancel (the model request in flight is cancelled with it) and is joined
// in the second pass.

#include "base/component.h"
#include "discover/documents/selected_context.h"
#include "discover/module_graph.h"
#include "discover/runs.h"

namespace corvalune::discover {

// What the component reaches (owned by the application).
struct Lifecycle {
  RunServices& runs;
  // A meeting's documents and agenda as Discover freezes and re-checks them: the meeting workspace's
  // context.
  MeetingSourcesLoader meeting_sources;
};

Result<void> create_runs(Lifecycle& lifecycle);
void cancel_run(Lifecycle& lifecycle);
void stop_runs(Lifecycle& lifecycle);

inline constexpr base::ModuleComponent<Lifecycle> kComponent{
    .name = graph::kGraph.name("discover"),
    .needs = graph::kGraph.needs({"store", "language_model", "summary", "calendar", "telemetry"}),
    .create = create_runs,
    .quiesce = cancel_run,
    .stop = stop_runs};

}  // namespace corvalune::discover
