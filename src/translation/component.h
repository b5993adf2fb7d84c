#pragma once
// Live translation's part in the application's life: its manager exists before the shell, the chosen
// language is restored at start, and at exit its generations are cancelled while the language model bridge
// still runs (a loop that was about to send hears the bridge's stop instead); the loops are joined once
// the bridge has answered every waiter.

#include "base/component.h"
#include "translation/module_graph.h"
#include "translation/translation.h"

namespace corvalune::translation {

Result<void> create_translation(Services& services);
// Live translation starts over with each recording of the capture service (subscribed by its creation).
void follow_recordings(recording_events::RecordingObservers& recordings, Services& services);
Result<void> restore_translation(Services& services, const base::StartContext&);
void request_translation_stop(Services& services);
void join_translation(Services& services);

inline constexpr base::ModuleComponent<Services> kComponent{
    .name = graph::kGraph.name("translation"),
    .needs = graph::kGraph.needs({"store", "language_model"}),
    .create = create_translation,
    .steps = {{"restore live translation", restore_translation}},
    .quiesce = request_translation_stop,
    .stop = join_translation};

}  // namespace corvalune::translation
