#pragma once
// Live assistance's part in the application's life: it follows the capture service's recording (paced by
// the live transcript, off when the recording ends, its model preloaded after a restart), and its worker
// reads the store and the calendar's meeting now and asks the language model; this component subscribes it
// and hands it those, so it starts after each is there, and at exit it stops taking work first and is
// joined in the second pass, before any of them goes.

#include <memory>

#include "base/component.h"
#include "base/service_registry.h"
#include "base/slot.h"
#include "command/module.h"
#include "summary/live_assistance/live.h"
#include "summary/module_graph.h"

namespace corvalune::store {
class StoreHandle;
}
namespace corvalune::language_model {
class LanguageModelBridge;
}
namespace corvalune::recording_events {
class RecordingObservers;
}

namespace corvalune::summary {

// What the component reaches: live assistance, owned by the application.
struct LiveLifecycle {
  SummaryManager& live;
};

Result<std::unique_ptr<LiveLifecycle>> build_live_lifecycle(const base::ServiceRegistry& shared);
// Live assistance follows the capture service's recordings (subscribed as the view is built).
void follow_live_recording(recording_events::RecordingObservers& recordings, SummaryManager& live);
void request_live_stop(LiveLifecycle& lifecycle);
void stop_live(LiveLifecycle& lifecycle);

inline constexpr command::Module<LiveLifecycle> kLiveModule{
    .component =
        {.name = graph::kGraph.name("live_assistance"),
         .takes =
             base::takes<SummaryManager, recording_events::RecordingObservers, base::Slot<store::StoreHandle>,
                         base::Slot<language_model::LanguageModelBridge>, CurrentMeeting>,
         .quiesce = request_live_stop,
         .stop = stop_live},
    .build = build_live_lifecycle};

}  // namespace corvalune::summary
