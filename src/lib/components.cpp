// The application's components, one registration line each. A module describes its component in its
// own folder (`kComponent` in its component.h) and its line binds that description to its view of the
// services; the components that join several modules are lib's own (lib/lib_components.h). The order in
// which they run is derived from what each component needs (lib/component.h); the listing order only
// decides between components that do not depend on each other.

#include "app_window/component.h"
#include "connected_import/component.h"
#include "dictation/component.h"
#include "discover/component.h"
#include "integrations/component.h"
#include "language_model/component.h"
#include "lib/component.h"
#include "lib/lib_components.h"
#include "lib/mcp_host.h"
#include "lib/services.h"
#include "mcp/component.h"
#include "phone_link/component.h"
#include "recording_privacy/component.h"
#include "search/model/component.h"
#include "summary/component.h"
#include "summary/live_component.h"
#include "telemetry/component.h"
#include "translation/component.h"
#include "tray/component.h"
#include "ui_language/component.h"
#include "updates/component.h"
#include "watermark/component.h"

namespace corvalune::lib {
namespace {

// What a component needs decides when it starts and stops. The rule of thumb for a need: a component needs
// what it calls while it runs and stops (the store it writes, the model it asks) and what it tells (the
// capture service needs the subsystems that follow a recording: they hear its end at exit).
// Built once at run time (a module's line reads which hooks it names).
const Component kComponents[] = {
    FromModule<[](Services& s) -> integrations::Services& { return s.integrations; },
               integrations::kComponent, create_integrations>::component(),
    FromModule<[](Services& s) {
      return summary::Lifecycle{.summaries = s.summaries,
                                .backlog_watch = s.summary_watch,
                                .search_ready = [&s] { return s.search_ready(); }};
    },
               summary::kComponent>::component(),
    FromModule<[](Services& s) -> summary::SummaryManager& { return s.live_assistance; },
               summary::kLiveComponent>::component(),
    storage_failure_component(),
    data_folder_component(),
    FromModule<[](Services& s) { return recording_privacy::Lifecycle{.sweep = s.debug_audio_sweep}; },
               recording_privacy::kComponent>::component(),
    search_index_component(),
    store_component(),
    settings_component(),
    FromModule<[](Services& s) -> phone_link::Services& { return s.phone; },
               phone_link::kComponent>::component(),
    FromModule<[](Services& s) -> language_model::Services& { return s.llm; }, language_model::kComponent,
               create_language_model>::component(),
    workflows_component(),
    workflow_runs_component(),
    automations_component(),
    FromModule<[](Services& s) {
      return telemetry::Lifecycle{.manager = s.telemetry, .store = s.store, .environment = s.environment};
    },
               telemetry::kComponent>::component(),
    FromModule<[](Services& s) {
      return mcp::Lifecycle{.service = s.mcp, .host = [&s] { return mcp_host(s); }};
    },
               mcp::kComponent>::component(),
    native_messaging_component(),
    native_meeting_presence_component(),
    capture_state_component(),
    FromModule<[](Services& s) -> translation::Services& { return s.live_translation; },
               translation::kComponent>::component(),
    FromModule<[](Services& s) {
      return tray::Lifecycle{.tray = s.tray, .shell = s.shell, .ui_language = s.ui_language};
    },
               tray::kComponent>::component(),
    FromModule<[](Services& s) {
      return ui_language::Lifecycle{.surfaces = [&s] { return s.language_surfaces(); },
                                    .system_language = s.system_language};
    },
               ui_language::kComponent>::component(),
    FromModule<[](Services& s) -> watermark::Services& { return s.watermark; },
               watermark::kComponent>::component(),
    autostart_component(),
    FromModule<[](Services& s) -> dictation::Services& { return s.dictation; },
               dictation::kComponent>::component(),
    FromModule<[](Services& s) -> updates::Services& { return s.update; }, updates::kComponent>::component(),
    FromModule<[](Services& s) {
      return app_window::Lifecycle{
          .shell = s.shell, .windows = s.windows, .startup_window = s.startup_window};
    },
               app_window::kComponent>::component(),
    FromModule<[](Services& s) -> connected_import::Services& { return s.imports; },
               connected_import::kComponent, create_connected_imports>::component(),
    meeting_continuity_component(),
    calendar_component(),
    meeting_reminders_component(),
    FromModule<[](Services& s) {
      return search::model::Lifecycle{
          .manager = s.search_model, .embedder = s.embedder, .environment = s.environment};
    },
               search::model::kComponent>::component(),
    sidecar_component(),
    FromModule<[](Services& s) {
      return discover::Lifecycle{.runs = s.discover_runs,
                                 .meeting_sources = [&s](store::StoreHandle& handle, std::int64_t recording) {
                                   return s.meeting_sources(handle, recording);
                                 }};
    },
               discover::kComponent>::component(),
};

}  // namespace

std::span<const Component> registered_components() {
  return kComponents;
}

}  // namespace corvalune::lib
