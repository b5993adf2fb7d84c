#pragma once
// Discover's part in the application's life: the one research run asks the model and writes the store;
// at exit its worker ends at the cancel (the model request in flight is cancelled with it) and is joined
// in the second pass. Its view owns the run slot, what a run reaches and the commands' services, built
// here from the shared services; it shares the runs and the slot with the modules built after it.

#include <memory>

#include "base/component.h"
#include "base/data_folder.h"
#include "base/environment_fwd.h"
#include "base/service_registry.h"
#include "base/slot.h"
#include "command/module.h"
#include "discover/commands.h"
#include "discover/discover_manager.h"
#include "discover/documents/selected_context.h"
#include "discover/module_graph.h"
#include "discover/run/evidence.h"
#include "discover/runs.h"

namespace corvalune::language_model {
struct DiscoverProbe;
}

namespace corvalune::calendar {
class CalendarManager;
}
namespace corvalune::summary {
class Summaries;
struct RunningSummaries;
}  // namespace corvalune::summary

namespace corvalune::discover {

struct DiscussionRunner;

// The runs, the slot and the commands' services, and what they reach (owned by the application).
struct Lifecycle {
  Lifecycle(base::Slot<store::StoreHandle>& store,
            base::Slot<language_model::LanguageModelBridge>& language_model,
            const base::Environment& environment, const base::DataFolder& data_folder,
            const shell::ShellRef& shell, base::Slot<telemetry::TelemetryManager>& telemetry,
            summary::Summaries& summaries, base::Slot<calendar::CalendarManager>& calendar,
            const DialogueExcerpts& excerpts);
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  // Declared before the slot, so a view destroyed without the exit pass (a test) still joins the workers
  // in the slot's destructor while what they use is there.
  RunServices runs;
  DiscoverManager manager;
  CommandServices commands;
  // A meeting's documents and agenda as Discover freezes and re-checks them: the meeting workspace's
  // context.
  MeetingSourcesLoader meeting_sources;
};

Result<std::unique_ptr<Lifecycle>> build_lifecycle(const base::ServiceRegistry& shared);
void provide_runs(base::ServiceRegistry& shared, Lifecycle& lifecycle);
Result<void> create_runs(Lifecycle& lifecycle);
void cancel_run(Lifecycle& lifecycle);
void stop_runs(Lifecycle& lifecycle);
Result<void> install_commands(command::Registrar& registrar, Lifecycle& lifecycle);

inline constexpr command::Module<Lifecycle> kModule{
    .component =
        {.name = graph::kGraph.name("discover"),
         .takes = base::takes<base::Slot<store::StoreHandle>, base::Slot<language_model::LanguageModelBridge>,
                              base::Environment, base::DataFolder, shell::ShellRef,
                              base::Slot<telemetry::TelemetryManager>,
                              // A run writes missing summaries while the summaries' threads run.
                              summary::RunningSummaries, base::Slot<calendar::CalendarManager>,
                              DialogueExcerpts, DiscussionRunner, language_model::DiscoverProbe>,
         // It fills in the briefings' discussion runner and the language model's probe as its
         // view is built.
         .provides = base::provides<RunServices, DiscoverManager>,
         .create = create_runs,
         .quiesce = cancel_run,
         .stop = stop_runs},
    .build = build_lifecycle,
    .provide = provide_runs,
    .install = install_commands,
    .commands = kCommands};

}  // namespace corvalune::discover
