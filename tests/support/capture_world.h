#pragma once
// The capture service's services as the application holds them, for a program that drives the service's
// reader or the model bridge without the application: the slots start-up fills later stay empty until
// the program sets them, and the shell's reference points at whatever shell the program gives it.

#include "app_window/windows.h"
#include "base/data_folder.h"
#include "base/environment.h"
#include "base/slot.h"
#include "platform/app_paths.h"
#include "search/embedding/embed.h"
#include "shell/shell.h"
#include "sidecar/process.h"
#include "sidecar/services.h"
#include "sidecar/state.h"
#include "storage_startup/gate.h"
#include "store/store_handle.h"
#include "translation/translation.h"
#include "ui_language/ui_language.h"

namespace corvalune::testing {

struct CaptureWorld {
  // The data folder is the one `process_environment` names, as start-up would resolve it.
  explicit CaptureWorld(const base::Environment& process_environment)
      : environment(process_environment),
        data_folder{platform::app_data_dir(process_environment).value_or(std::filesystem::path())} {}
  CaptureWorld(const CaptureWorld&) = delete;
  CaptureWorld& operator=(const CaptureWorld&) = delete;

  const base::Environment& environment;
  const base::DataFolder data_folder;
  shell::ShellRef shell_ref;
  storage_startup::Gate gate;
  base::Slot<store::StoreHandle> store;
  base::Slot<tray::TrayState> tray;
  base::Slot<ui_language::UiLanguageState> ui_language;
  base::Slot<recording_privacy::RecordingPrivacyState> recording_privacy;
  base::Slot<transcription_vocabulary::VocabularyState> vocabulary;
  base::Slot<transcription_language_guide::TranscriptionLanguageGuideState> language_guide;
  base::Slot<model_download_source::ModelDownloadSourceState> download_source;
  base::Slot<sidecar::Sidecar> sidecar;
  base::Slot<sidecar::CaptureState> state;
  base::Slot<language_model::LanguageModelBridge> language_model;
  base::Slot<translation::Translation> translation;
  search::embedding::Embedder embedder;
  app_window::Windows windows{.shell = shell_ref, .gate = gate, .language = ui_language};
  translation::Services live_translation{
      .shell = shell_ref, .bridge = language_model, .store = store, .translation = translation};
  sidecar::Services capture{.shell = shell_ref,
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
                            .translation = &live_translation};
};

}  // namespace corvalune::testing
