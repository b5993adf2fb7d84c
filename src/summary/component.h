#pragma once
// The summaries' part in the application's life. The summaries of saved recordings (with the memory
// enrichment their threads run) and live assistance are built first and shared with the modules that
// reach them; the summary commands are installed over them. Once search has caught up, a watcher catches
// up the summaries of recordings still without one; at exit the watcher and the summary threads are told
// to stop first, and the threads are joined after the language model has answered their waits.

#include <memory>

#include "base/component.h"
#include "base/data_folder.h"
#include "base/service_registry.h"
#include "base/slot.h"
#include "base/thread.h"
#include "command/module.h"
#include "shell/shell.h"
#include "summary/commands.h"
#include "summary/live_assistance/live.h"
#include "summary/module_graph.h"
#include "summary/runs.h"

namespace corvalune::recording_events {
class RecordingObservers;
class RecordingNow;
}  // namespace corvalune::recording_events
namespace corvalune::language_model {
class LanguageModelBridge;
}
namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::summary {

// The summaries and live assistance, built before every module that reaches them. The summaries' backlog
// gives way to a recording being captured and waits for transcript search; each finished recording is
// enriched for memory by their threads. Live assistance follows the expected items of the meeting's agenda
// file; what its passes read besides is handed over by its own component (live_component.h).
struct Shared {
  Shared(Services summaries_services, LiveServices live_services)
      : summaries(std::move(summaries_services)), live(std::move(live_services)) {}
  Summaries summaries;
  SummaryManager live;
};

Result<std::unique_ptr<Shared>> build_shared(const base::ServiceRegistry& shared);
void provide_shared(base::ServiceRegistry& shared, Shared& view);

inline constexpr command::Module<Shared> kSharedModule{
    .component =
        {.name = graph::kGraph.name("summaries"),
         .takes = base::takes<shell::ShellRef, recording_events::RecordingNow, Enrichment, base::DataFolder>,
         .holds =
             base::takes<base::Slot<store::StoreHandle>, base::Slot<language_model::LanguageModelBridge>>,
         .provides = base::provides<Summaries, SummaryManager>},
    .build = build_shared,
    .provide = provide_shared};

// The summary commands, over the summaries, live assistance and the drafts' sources the meeting workspace
// provides.
Result<std::unique_ptr<CommandServices>> build_command_services(const base::ServiceRegistry& shared);

inline constexpr command::Module<CommandServices> kCommandsModule{
    .component = {.name = graph::kGraph.name("summary_commands"),
                  .takes = base::takes<Summaries, SummaryManager, DraftSources>,
                  .holds = base::takes<base::Slot<store::StoreHandle>>},
    .build = build_command_services,
    .install = install_summary_commands,
    .commands = kCommands};

// The summaries (owned by the application), what the watcher listens to and the watcher's thread. The
// summaries' threads write the store and ask the model, so this component takes both slots: it starts
// after they are filled and joins the threads before either goes.
struct Lifecycle {
  Summaries& summaries;
  // The watcher is woken by both: search falling behind or catching up, the model's status changing.
  base::Slot<store::StoreHandle>& store;
  base::Slot<language_model::LanguageModelBridge>& language_model;
  RunningSummaries running{summaries};
  std::unique_ptr<base::NamedThread> backlog_watch = {};
};

Result<std::unique_ptr<Lifecycle>> build_lifecycle(const base::ServiceRegistry& shared);
// Shares the summaries as running, for what starts summary work.
void provide_running(base::ServiceRegistry& shared, Lifecycle& lifecycle);
// The summaries follow the capture service's recordings (subscribed as the view is built).
void follow_recordings(recording_events::RecordingObservers& recordings, Summaries& summaries);
Result<void> start_summary_backlog_watcher(Lifecycle& lifecycle, const base::StartContext&);
void request_summaries_stop(Lifecycle& lifecycle);
void stop_summaries(Lifecycle& lifecycle);

inline constexpr command::Module<Lifecycle> kModule{
    .component =
        {.name = graph::kGraph.name("summary"),
         .takes = base::takes<Summaries, recording_events::RecordingObservers, base::Slot<store::StoreHandle>,
                              base::Slot<language_model::LanguageModelBridge>>,
         .provides = base::provides<RunningSummaries>,
         .steps = {{"start summary backlog watcher", start_summary_backlog_watcher}},
         .quiesce = request_summaries_stop,
         .stop = stop_summaries},
    .build = build_lifecycle,
    .provide = provide_running};

}  // namespace corvalune::summary
