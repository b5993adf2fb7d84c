#pragma once
// The update offer's part in the application's life: the manager exists before the shell, the check starts
// once the store is open (an earlier dismissal is read before the first check can publish an offer), and at
// exit the check, which may be waiting on the network, stops.

#include "base/component.h"
#include "updates/module_graph.h"
#include "updates/update_manager.h"

namespace corvalune::updates {

Result<void> create_manager(Services& services);
Result<void> start_update_check(Services& services, const base::StartContext&);
void stop_update_check(Services& services);

inline constexpr base::ModuleComponent<Services> kComponent{
    .name = graph::kGraph.name("updates"),
    .needs = graph::kGraph.needs({"store", "tray"}),
    .create = create_manager,
    .steps = {{"start update check", start_update_check}},
    .quiesce = stop_update_check};

}  // namespace corvalune::updates
