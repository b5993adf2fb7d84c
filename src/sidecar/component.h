#pragma once
// The capture service as the application registers it, in three components. Its services (what the
// bridge reaches outside itself, and the list of what follows a recording) are built first from the
// shared slots and shared with every module that reaches the capture service. Its state: once the settings
// are read, the service's handle and recording state are restored, and what other modules ask of it is
// filled in (the history commands' control of the process, the model download source's questions, the
// search model's check beside each launch).
// Its process: it tells every component that follows a recording or fills a hook of the services, so it
// is launched once they all run and they all hear its events; at exit a running recording is ended while
// they still run, then the process is stopped. The commands of
// the recording and of its settings are installed from the process's view.

#include <array>
#include <cstddef>
#include <memory>

#include "base/component.h"
#include "base/service_registry.h"
#include "base/slot.h"
#include "base/thread.h"
#include "command/module.h"
#include "history_transfer/services.h"
#include "model_download_source/commands.h"
#include "recording_events/recording_now.h"
#include "sidecar/module_graph.h"
#include "sidecar/recording_control_commands.h"
#include "sidecar/recording_settings/recording_settings.h"
#include "sidecar/services.h"

namespace corvalune::search::model {
class SearchModelManager;
}
namespace corvalune::search::embedding {
class Embedder;
}

namespace corvalune::sidecar {

// The capture service's services, and whether it captures a recording now (for the modules that follow
// recordings without reaching it).
struct SharedServices {
  Services capture;
  recording_events::RecordingNow recording_now;
};

Result<std::unique_ptr<SharedServices>> build_shared_services(const base::ServiceRegistry& shared);
void provide_shared_services(base::ServiceRegistry& shared, SharedServices& services);

inline constexpr command::Module<SharedServices> kServicesModule{
    .component =
        {.name = graph::kGraph.name("capture_services"),
         .takes = base::takes<shell::ShellRef, base::Environment, base::DataFolder, app_window::Windows,
                              search::embedding::Embedder>,
         // Filled by the store, the language model, telemetry, the tray, the settings and the capture
         // state, which reach the capture service or whose states it reads once they are filled.
         .holds = base::takes<base::Slot<Sidecar>, base::Slot<CaptureState>, base::Slot<store::StoreHandle>,
                              base::Slot<language_model::LanguageModelBridge>,
                              base::Slot<telemetry::TelemetryManager>, base::Slot<tray::TrayState>,
                              base::Slot<ui_language::UiLanguageState>,
                              base::Slot<recording_privacy::RecordingPrivacyState>,
                              base::Slot<transcription_vocabulary::VocabularyState>,
                              base::Slot<transcription_language_guide::TranscriptionLanguageGuideState>,
                              base::Slot<model_download_source::ModelDownloadSourceState>>,
         .provides =
             base::provides<Services, recording_events::RecordingObservers, recording_events::RecordingNow>},
    .build = build_shared_services,
    .provide = provide_shared_services};

// The capture service's services (shared by its first component) and the history commands' slot for its
// control, which it fills once its state is restored.
struct StateLifecycle {
  Services& capture;
  base::Slot<history_transfer::CaptureControl>& control;
};

Result<std::unique_ptr<StateLifecycle>> build_state_lifecycle(const base::ServiceRegistry& shared);
Result<void> restore_state(StateLifecycle& lifecycle, const base::StartContext&);

inline constexpr command::Module<StateLifecycle> kStateModule{
    .component =
        {.name = graph::kGraph.name("capture_state"),
         .takes =
             base::takes<Services, base::Slot<history_transfer::CaptureControl>,
                         model_download_source::CaptureHooks, base::Slot<search::model::SearchModelManager>,
                         shell::ShellRef, base::Slot<store::StoreHandle>,
                         base::Slot<model_download_source::ModelDownloadSourceState>, base::Environment>,
         // It fills the service's and the recording state's slots as it restores them.
         .provides = base::provides<base::Slot<Sidecar>, base::Slot<CaptureState>>,
         .steps = {{"restore capture service state", restore_state}}},
    .build = build_state_lifecycle};

// The process's view: the services, whose followers and hooks it tells, and the watch that finishes a
// recording whose end the store could not write at its Stop.
struct Lifecycle {
  Services& capture;
  // The services' own list of followers (`capture.observers`), as the followers take it.
  recording_events::RecordingObservers& followers;
  std::unique_ptr<base::NamedThread> end_watch = {};
};

Result<std::unique_ptr<Lifecycle>> build_lifecycle(const base::ServiceRegistry& shared);
Result<void> launch_service(Lifecycle& lifecycle, const base::StartContext&);
void stop_service(Lifecycle& lifecycle);
Result<void> install_commands(command::Registrar& registrar, Lifecycle& lifecycle);

// The recording settings' commands, then the recording's.
inline constexpr auto kCommands = [] {
  std::array<command::CommandInfo,
             std::size(kRecordingControlCommands) + std::size(kRecordingSettingsCommands)>
      rows{};
  std::size_t at = 0;
  for (const auto& row : kRecordingSettingsCommands) rows[at++] = row;
  for (const auto& row : kRecordingControlCommands) rows[at++] = row;
  return rows;
}();

inline constexpr command::Module<Lifecycle> kModule{
    .component = {.name = graph::kGraph.name("sidecar"),
                  .takes = base::takes<Services, recording_events::RecordingObservers, translation::Services>,
                  // Everything that follows a recording or fills a hook of the services takes one of
                  // them: it launches once they all run, and at exit it ends the recording while they
                  // still run, so they hear its end.
                  .tells = base::takes<Services, recording_events::RecordingObservers>,
                  .steps = {{"launch capture service", launch_service}},
                  .stop = stop_service},
    .build = build_lifecycle,
    .install = install_commands,
    .commands = kCommands};

}  // namespace corvalune::sidecar
