#pragma once
// The summaries' part in the application's life: once search has caught up, a watcher catches up the
// summaries of recordings still without one; at exit the watcher and the summary threads are told to
// stop first, and the threads are joined after the language model has answered their waits.

#include <memory>

#include "base/component.h"
#include "base/service_registry.h"
#include "base/thread.h"
#include "command/module.h"
#include "summary/module_graph.h"
#include "summary/runs.h"

namespace corvalune::recording_events {
class RecordingObservers;
}

namespace corvalune::summary {

class SummaryManager;

// The summaries (owned by the application) and the watcher's thread.
struct Lifecycle {
  Summaries& summaries;
  std::unique_ptr<base::NamedThread> backlog_watch = {};
};

Result<std::unique_ptr<Lifecycle>> build_lifecycle(const base::ServiceRegistry& shared);
// Live assistance and the summaries follow the capture service's recordings (subscribed as the view is
// built).
void follow_recordings(recording_events::RecordingObservers& recordings, Summaries& summaries,
                       SummaryManager& live);
Result<void> start_summary_backlog_watcher(Lifecycle& lifecycle, const base::StartContext&);
void request_summaries_stop(Lifecycle& lifecycle);
void stop_summaries(Lifecycle& lifecycle);

inline constexpr command::Module<Lifecycle> kModule{
    .component = {.name = graph::kGraph.name("summary"),
                  .takes = base::takes<Summaries, recording_events::RecordingObservers, SummaryManager>,
                  .needs = graph::kGraph.needs({"store", "language_model", "search_index"}),
                  .steps = {{"start summary backlog watcher", start_summary_backlog_watcher}},
                  .quiesce = request_summaries_stop,
                  .stop = stop_summaries},
    .build = build_lifecycle};

}  // namespace corvalune::summary
