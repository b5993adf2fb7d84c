#pragma once
// The camera watermark as the application registers it: once the settings are read, its state comes from
// its setting and the refresh loop renews the pulse twice a second while the mark is on; at exit the pulse
// is no longer renewed, and the camera drops the mark within the pulse's lifetime. Its view of the
// application is built here from the shared services, with its four commands beside it.

#include <memory>

#include "base/component.h"
#include "base/service_registry.h"
#include "command/module.h"
#include "watermark/commands.h"
#include "watermark/module_graph.h"
#include "watermark/state.h"

namespace corvalune::recording_events {
class RecordingNow;
}

namespace corvalune::watermark {

Result<std::unique_ptr<Services>> build_services(const base::ServiceRegistry& shared);
Result<void> load_state(Services& services, const base::StartContext&);
Result<void> start_refresh(Services& services, const base::StartContext&);
void stop_refresh(Services& services);

inline constexpr command::Module<Services> kModule{
    .component = {.name = graph::kGraph.name("watermark"),
                  .takes =
                      base::takes<recording_events::RecordingNow, shell::ShellRef,
                                  base::Slot<store::StoreHandle>, base::Slot<ui_language::UiLanguageState>>,
                  .steps = {{"read camera watermark setting", load_state},
                            {"start camera watermark refresh", start_refresh}},
                  .quiesce = stop_refresh},
    .build = build_services,
    .install = install_watermark_commands,
    .commands = kCommands};

}  // namespace corvalune::watermark
