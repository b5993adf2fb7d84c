#pragma once
// Telemetry's part in the application's life: the manager exists before the shell; at start it is switched
// on and the application's opening is its first event; at exit its deliveries, which may be waiting on the
// network, stop.

#include <memory>

#include "base/component.h"
#include "base/environment_fwd.h"
#include "base/service_registry.h"
#include "base/slot.h"
#include "command/module.h"
#include "telemetry/manager.h"
#include "telemetry/module_graph.h"

namespace corvalune::recording_events {
class RecordingObservers;
}

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::telemetry {

// What the component reaches (all of it owned by the application).
struct Lifecycle {
  base::Slot<TelemetryManager>& manager;
  base::Slot<store::StoreHandle>& store;
  const base::Environment& environment;
};

Result<std::unique_ptr<Lifecycle>> build_lifecycle(const base::ServiceRegistry& shared);
Result<void> create_manager(Lifecycle& lifecycle);
Result<void> start_telemetry(Lifecycle& lifecycle, const base::StartContext&);
void stop_telemetry(Lifecycle& lifecycle);

inline constexpr command::Module<Lifecycle> kModule{
    .component = {.name = graph::kGraph.name("telemetry"),
                  .takes = base::takes<base::Slot<TelemetryManager>, base::Slot<store::StoreHandle>,
                                       base::Environment, recording_events::RecordingObservers>,
                  .provides = base::provides<base::Slot<TelemetryManager>>,
                  .create = create_manager,
                  .steps = {{"start telemetry", start_telemetry}},
                  .quiesce = stop_telemetry},
    .build = build_lifecycle};

}  // namespace corvalune::telemetry
