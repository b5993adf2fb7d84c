#pragma once
// The two workflow managers in the application's life: created by assembly, the meeting workflows' settings
// loaded and the queue of role-workflow runs started once the store is open, and the run thread stopped
// at exit before the language model and the store go.

namespace corvalune::lib {

struct Services;

// Both managers; the run queue reaches the store, the language model and telemetry through their slots.
void create_workflow_managers(Services& services);
// Once the store is open: the meeting workflows' settings, their history transfer, and a first start of
// the queue (runs queued before the last exit).
void start_workflows(Services& services);
// No new run starts; the active one stops at its next check and is left to the recovery at the next start.
void quiesce_workflows(Services& services);
// Joins the run thread.
void stop_workflows(Services& services);

}  // namespace corvalune::lib
