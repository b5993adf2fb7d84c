#pragma once
// The workflow managers in the application's life, each its own component (lib/lib_components.h): the
// meeting workflows (with the follow-up reminder queue), the queue of role-workflow runs, and the
// automations that queue runs. Created by assembly, started once the store is open, stopped at exit
// before the language model and the store go.

namespace corvalune::lib {

struct Services;

// The follow-up reminder queue and the meeting workflows, whose detection asks the language model.
void create_meeting_workflows(Services& services);
// The run queue; it reaches the store, the language model and telemetry through their slots.
void create_workflow_runs(Services& services);
// Once the store is open: the meeting workflows' settings and their history transfer.
void start_meeting_workflows(Services& services);
// A first start of the queue (runs queued before the last exit).
void start_workflow_runs(Services& services);
// The meeting and schedule automations, which queue runs.
void start_automations(Services& services);

}  // namespace corvalune::lib
