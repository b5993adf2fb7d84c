#pragma once
// The connected imports' part in the application's life: assembly creates them (their host reaches the
// shell, the store, the summaries and the browser), start-up spawns their worker, and at exit the worker
// and the sign-ins end their waits at once and are joined in the second pass.

#include "base/component.h"
#include "connected_import/commands.h"

namespace corvalune::connected_import {

Result<void> start_imports(Services& services, const base::StartContext&);
void request_imports_stop(Services& services);
void join_imports(Services& services);

inline constexpr base::ModuleComponent<Services> kComponent{
    .name = "connected_import",
    .needs = {"store", "summary", "integrations"},
    .steps = {{"start connected imports", start_imports}},
    .quiesce = request_imports_stop,
    .stop = join_imports};

}  // namespace corvalune::connected_import
