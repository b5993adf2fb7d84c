#include "sidecar/component.h"

#include <chrono>

#include "base/environment.h"
#include "search/model/manager.h"
#include "sidecar/capture_control.h"
#include "sidecar/event_end.h"
#include "sidecar/listening.h"
#include "sidecar/service_lifecycle.h"
#include "sidecar/translation_feed.h"

namespace corvalune::sidecar {

namespace {

// The search model's check beside each launch (on a thread its manager keeps), and whether it downloads
// now: a change of download source waits for it.
void follow_search_model(Services& capture, base::Slot<search::model::SearchModelManager>& manager,
                         search::model::Services checks) {
  capture.start_search_model_check = [&manager, checks]() mutable {
    if (auto running = manager.get()) running->start_check(checks);
  };
  capture.search_model_downloading = [&manager] {
    auto running = manager.get();
    return running && running->state().downloading;
  };
}

}  // namespace

Result<std::unique_ptr<SharedServices>> build_shared_services(const base::ServiceRegistry& shared) {
  auto [shell, environment, data_folder, windows, store, tray, ui_language, recording_privacy, vocabulary,
        language_guide] =
      TRY((shared.take<shell::ShellRef, base::Environment, base::DataFolder, app_window::Windows,
                       base::Slot<store::StoreHandle>, base::Slot<tray::TrayState>,
                       base::Slot<ui_language::UiLanguageState>,
                       base::Slot<recording_privacy::RecordingPrivacyState>,
                       base::Slot<transcription_vocabulary::VocabularyState>,
                       base::Slot<transcription_language_guide::TranscriptionLanguageGuideState>>()));
  auto [download_source, sidecar, state, language_model, embedder, telemetry] =
      TRY((shared.take<base::Slot<model_download_source::ModelDownloadSourceState>, base::Slot<Sidecar>,
                       base::Slot<CaptureState>, base::Slot<language_model::LanguageModelBridge>,
                       search::embedding::Embedder, base::Slot<telemetry::TelemetryManager>>()));
  // The view does not move once made: the recording's answer reads the services it holds.
  auto made = std::unique_ptr<SharedServices>(
      new SharedServices{.capture = {.shell = shell,
                                     .environment = environment,
                                     .data_folder = data_folder,
                                     .windows = windows,
                                     .store = store,
                                     .tray = tray,
                                     .ui_language = ui_language,
                                     .recording_privacy = recording_privacy,
                                     .vocabulary = vocabulary,
                                     .language_guide = language_guide,
                                     .download_source = download_source,
                                     .sidecar = sidecar,
                                     .state = state,
                                     .language_model = language_model,
                                     .embedder = embedder,
                                     .telemetry = &telemetry},
                         .recording_now = recording_events::RecordingNow({})});
  made->recording_now =
      recording_events::RecordingNow([&capture = made->capture] { return listening_now(capture); });
  return made;
}

void provide_shared_services(base::ServiceRegistry& shared, SharedServices& services) {
  shared.provide(services.capture);
  // What follows the capture service's recordings: each follower subscribes from its own component.
  shared.provide(services.capture.observers);
  shared.provide(services.recording_now);
}

Result<std::unique_ptr<StateLifecycle>> build_state_lifecycle(const base::ServiceRegistry& shared) {
  auto [capture, control, download_source] =
      TRY((shared.take<Services, base::Slot<history_transfer::CaptureControl>,
                       model_download_source::CaptureHooks>()));
  auto [search_model, shell, store, download_state, environment] =
      TRY((shared.take<base::Slot<search::model::SearchModelManager>, shell::ShellRef,
                       base::Slot<store::StoreHandle>,
                       base::Slot<model_download_source::ModelDownloadSourceState>, base::Environment>()));
  download_source = download_source_hooks(capture);
  follow_search_model(
      capture, search_model,
      {.shell = shell, .store = store, .download_source = download_state, .environment = environment});
  return std::unique_ptr<StateLifecycle>(new StateLifecycle{.capture = capture, .control = control});
}

Result<void> restore_state(StateLifecycle& lifecycle, const base::StartContext&) {
  register_capture_service(lifecycle.capture);
  lifecycle.control.set(capture_control(lifecycle.capture));
  return ok();
}

// Live translation, which the service feeds from its events, shared its services when its view was built.
Result<std::unique_ptr<Lifecycle>> build_lifecycle(const base::ServiceRegistry& shared) {
  auto [capture, followers, translation] =
      TRY((shared.take<Services, recording_events::RecordingObservers, translation::Services>()));
  feed_translation(capture, translation);
  return std::unique_ptr<Lifecycle>(new Lifecycle{.capture = capture, .followers = followers});
}

Result<void> launch_service(Lifecycle& lifecycle, const base::StartContext&) {
  launch_capture_service(lifecycle.capture);
  lifecycle.end_watch = start_unwritten_end_watch(lifecycle.capture, std::chrono::seconds(1));
  return ok();
}

// A running recording is stopped the normal way and its final transcript stored (a bounded wait); then
// the process is killed. A recording the service did not finish in time is closed by the store's own stop,
// which comes after this one, so no late line of the process writes into it.
void stop_service(Lifecycle& lifecycle) {
  if (lifecycle.end_watch) {
    lifecycle.end_watch->request_stop();
    lifecycle.end_watch.reset();  // joins
  }
  end_recording_for_exit(lifecycle.capture);
  stop_capture_service_for_exit(lifecycle.capture);
}

Result<void> install_commands(command::Registrar& registrar, Lifecycle& lifecycle) {
  TRY(install_recording_settings_commands(registrar, lifecycle.capture));
  return install_recording_control_commands(registrar, lifecycle.capture);
}

}  // namespace corvalune::sidecar
