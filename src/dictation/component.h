#pragma once
// Dictation's part in the application's life: with dictation switched on and keyboard access to the
// display, the key watch starts once (a watch that cannot start shows as not watching in the dictation
// state); at exit the key watch and dictation's short threads end before the capture service they write to.

#include "base/component.h"
#include "dictation/dictation.h"
#include "dictation/module_graph.h"

namespace corvalune::dictation {

Result<void> start_key_watch(Services& services, const base::StartContext&);
void stop_dictation(Services& services);

inline constexpr base::ModuleComponent<Services> kComponent{
    .name = graph::kGraph.name("dictation"),
    .needs = graph::kGraph.needs({"settings"}),
    .steps = {{"start dictation key watch", start_key_watch}},
    .quiesce = stop_dictation};

}  // namespace corvalune::dictation
