#pragma once
// The phone link's part in the application's life: its import queue follows the capture service's
// recordings from its creation, its managed link is created once the store is open, in the data folder,
// and shut down at exit.

#include "base/component.h"
#include "phone_link/module_graph.h"
#include "phone_link/services.h"

namespace corvalune::phone_link {

Result<void> follow_capture(Services& services);
Result<void> start_phone_link(Services& services, const base::StartContext& context);
void stop_phone_link(Services& services);

inline constexpr base::ModuleComponent<Services> kComponent{
    .name = graph::kGraph.name("phone_link"),
    .needs = graph::kGraph.needs({"store"}),
    .create = follow_capture,
    .steps = {{"create phone link", start_phone_link}},
    .quiesce = stop_phone_link};

}  // namespace corvalune::phone_link
