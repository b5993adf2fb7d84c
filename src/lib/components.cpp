// The application's components and page commands. A module that describes itself whole (`kModule` in its
// component.h: its component, its view and its commands) has one entry in a list below, from which its
// component and its command line are both derived. The storage phase and the settings pass are lib's own
// components (lib/lib_components.h). The order in which they run is derived from the types each component
// takes, provides and tells (lib/component.h); the listing order only decides between components that
// none of these orders.

#include "agenda/component.h"
#include "app_window/component.h"
#include "calendar/component.h"
#include "connected_import/component.h"
#include "dictation/component.h"
#include "discover/component.h"
#include "discover/meeting_tools/component.h"
#include "history_transfer/component.h"
#include "integrations/component.h"
#include "integrations/providers/component.h"
#include "language_model/component.h"
#include "language_model/ollama/component.h"
#include "lib/command_registry.h"
#include "lib/inline_commands.h"
#include "lib/lib_components.h"
#include "lib/services.h"
#include "lib/shell_commands.h"
#include "mcp/component.h"
#include "meeting_continuity/component.h"
#include "meeting_workflows/component.h"
#include "meeting_workspace/component.h"
#include "memory_enrichment/component.h"
#include "model_download_source/component.h"
#include "native_meeting_presence/component.h"
#include "native_messaging/component.h"
#include "phone_link/component.h"
#include "recording_privacy/component.h"
#include "recordings/component.h"
#include "role_workflows/component.h"
#include "search/model/component.h"
#include "sidecar/component.h"
#include "start_at_login/component.h"
#include "storage_startup/component.h"
#include "summary/component.h"
#include "summary/live_assistance/live_component.h"
#include "support/component.h"
#include "telemetry/component.h"
#include "transcription_language_guide/component.h"
#include "transcription_vocabulary/component.h"
#include "translation/component.h"
#include "tray/component.h"
#include "ui_language/component.h"
#include "updates/component.h"
#include "watermark/component.h"

namespace corvalune::lib {
namespace {

// The views other modules take, each built by its module from what it takes: listed first, and taking
// only assembly's services and each other's, so they are all built before any other component is
// created. The recordings' and the summaries' command lines come first among the modules' lines.
using Shared =
    ModuleList<recordings::kModule, summary::kCommandsModule, app_window::kWindowsModule,
               sidecar::kServicesModule, calendar::kSourceModule, memory_enrichment::kModule,
               summary::kSharedModule, language_model::kDiscoverProbeModule, language_model::ollama::kModule,
               updates::kSurfacesModule, history_transfer::kSettingsModule>;
// The modules that describe themselves whole (command/module.h), one entry each: their components and
// their command lines both come from this list (the components before the lines below, the command lines
// after theirs). Where a module stands here does not decide when it starts: a module that takes what
// another provides starts after it wherever the two are listed.
using SelfDescribed =
    ModuleList<recording_privacy::kModule, telemetry::kModule, tray::kModule, watermark::kModule,
               search::model::kModule, integrations::kModule, integrations::providers::kModule,
               connected_import::kModule, app_window::kModule, summary::kModule, mcp::kModule,
               ui_language::kModule, transcription_vocabulary::kModule, transcription_language_guide::kModule,
               model_download_source::kModule, updates::kModule, summary::kLiveModule, agenda::kModule,
               meeting_workspace::kModule, meeting_continuity::kModule, calendar::kModule,
               calendar::kRemindersModule, role_workflows::kRunsModule, role_workflows::kAutomationsModule,
               meeting_workflows::kModule, native_messaging::kModule, native_meeting_presence::kModule,
               history_transfer::kModule, sidecar::kStateModule, support::kModule, language_model::kModule,
               translation::kModule, dictation::kModule, phone_link::kModule, discover::kModule,
               discover::meeting_tools::kModule, start_at_login::kModule>;
// The capture service is launched once everything that hears about a recording runs: it tells every
// component that takes its services or its followers' list, so it starts after them wherever it is
// listed; listed last, it also launches after the rest.
using LaunchedLast = ModuleList<sidecar::kModule>;

// The start-up stop after a storage failure, listed before the storage phase that calls it.
using StorageFailure = ModuleList<storage_startup::kModule>;

// What a component takes and tells decides when it starts and stops. The rule of thumb: a component takes
// what it calls while it runs and stops (the store it writes, the model it asks) and tells the types whose
// other takers it calls (the capture service tells the subsystems that follow a recording: they hear its
// end at exit).
// Built once at run time (a module's line reads which hooks it names).
const auto kComponents = joined(
    joined(joined(joined(Shared::components(), SelfDescribed::components()), StorageFailure::components()),
           std::to_array<Component>({
               data_folder_component(),
               search_index_component(),
               store_component(),
               settings_component(),
           })),
    LaunchedLast::components());

// Every module's page commands, in the order they are installed: each line names its installer and the
// rows of the commands it installs (its owner, whether it runs as a task, the windows that may call it),
// which the module declares beside its handlers.
constexpr auto kCommandInstalls =
    joined(std::to_array<CommandInstall>({
               {install_inline_commands, kInlineCommands},
               {install_shell_commands, kShellCommands},
           }),
           joined(joined(Shared::command_installs(), SelfDescribed::command_installs()),
                  LaunchedLast::command_installs()));

}  // namespace

std::span<const Component> registered_components() {
  return kComponents;
}

std::span<const CommandInstall> registered_command_installs() {
  return kCommandInstalls;
}

namespace {

// The one command table: the lines' rows joined at compile time, in the order of the lines.
constexpr auto kCommandTable =
    app_config::join_commands<app_config::count_commands(kCommandInstalls, &CommandInstall::rows)>(
        kCommandInstalls, &CommandInstall::rows);
static_assert(kCommandTable.names_are_unique(), "a command name is registered twice");

}  // namespace

std::span<const CommandInfo> registered_commands() {
  return kCommandTable.rows;
}

std::optional<std::size_t> command_index(std::string_view name) {
  return kCommandTable.index(name);
}

}  // namespace corvalune::lib
