#pragma once
// What the capture service bridge reaches outside itself, built by its first component (component.h) from
// the shared services: the shell and the window helpers, the store, the tray, the recording settings, and
// its own two state objects, which start-up creates once the store is open.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app_window/windows.h"
#include "base/data_folder.h"
#include "base/slot.h"
#include "recording_events/observer.h"
#include "shell/shell.h"
#include "speaker_attribution/speaker_attribution.h"

namespace corvalune::store {
class StoreHandle;
}
namespace corvalune::tray {
class TrayState;
}
namespace corvalune::ui_language {
class UiLanguageState;
}
namespace corvalune::recording_privacy {
class RecordingPrivacyState;
}
namespace corvalune::transcription_vocabulary {
class VocabularyState;
}
namespace corvalune::transcription_language_guide {
class TranscriptionLanguageGuideState;
}
namespace corvalune::model_download_source {
class ModelDownloadSourceState;
}

namespace corvalune::language_model {
class LanguageModelBridge;
}
namespace corvalune::search::embedding {
class Embedder;
}
namespace corvalune::telemetry {
class TelemetryManager;
}
namespace corvalune::translation {
struct Services;
}

namespace corvalune::sidecar {

class Sidecar;
class CaptureState;

// How a phone recording's import ended, for the phone link's inbox.
struct PhoneImportOutcome {
  enum class Kind { completed, failed, cancelled } kind = Kind::completed;
  std::string message;  // the failure message (failed only)
};

// The phone link's side of phone imports; each empty hook does nothing (and no phone import is paused).
struct PhoneImportHooks {
  std::function<void(const std::string& id, const PhoneImportOutcome& outcome)> finish_import;
  // Remembers `id` as paused for listening (OR-ing `listen_after` into an earlier pause of the same id);
  // whether the capture service must still be told to stop it. None: there is no phone link.
  std::function<std::optional<bool>(const std::string& id, bool listen_after)> pause_import;
};

struct Services {
  const shell::ShellRef& shell;
  // The process environment the program entry read: what the service inherits.
  const base::Environment& environment;
  // The data folder start-up resolved: the settings files, the diagnostics log, and the service's own
  // folder. Known before the service's state is restored.
  const base::DataFolder& data_folder;
  const app_window::Windows& windows;
  base::Slot<store::StoreHandle>& store;
  base::Slot<tray::TrayState>& tray;
  const base::Slot<ui_language::UiLanguageState>& ui_language;
  base::Slot<recording_privacy::RecordingPrivacyState>& recording_privacy;
  base::Slot<transcription_vocabulary::VocabularyState>& vocabulary;
  base::Slot<transcription_language_guide::TranscriptionLanguageGuideState>& language_guide;
  base::Slot<model_download_source::ModelDownloadSourceState>& download_source;
  base::Slot<Sidecar>& sidecar;
  base::Slot<CaptureState>& state;
  // The language model bridge: it takes the service's llm_ events, and writes its llm_ commands through
  // the link this bridge installs while the process runs.
  base::Slot<language_model::LanguageModelBridge>& language_model;
  // Transcript search's embedding: the sink to the running process is registered on it, the output
  // reader answers its requests, and they fail when the process goes.
  search::embedding::Embedder& embedder;
  // The search model check that runs beside every launch (and, as an observer, after a recording starts): installs the
  // search embedding model when it is missing, then restarts transcript search, on a thread its owner
  // keeps. Neither waits for it. Empty: no check.
  std::function<void()> start_search_model_check = {};
  // Whether the search model manager is downloading its model now. Empty: it never is.
  std::function<bool()> search_model_downloading = {};
  // Usage telemetry (its manager exists from assembly on); null: nothing is reported.
  const base::Slot<telemetry::TelemetryManager>* telemetry = nullptr;
  // Live translation: fed the live rows, resumed after a restart (it hears a recording start as an
  // observer). Set by feed_translation before the service starts; null: nothing is fed.
  translation::Services* translation = nullptr;
  // The subsystems that follow the recording's life, each subscribed by its own component before the
  // service starts, told in the order they subscribed. Empty: nobody.
  recording_events::RecordingObservers observers = {};
  // Dictation: each "dictation" event's state and text (members that are missing or not text read as
  // empty). Empty: dictation events are dropped.
  std::function<void(std::string_view state, std::string_view text)> dictation_event = {};
  // The phone link's import queue and inbox.
  PhoneImportHooks phone = {};
  // The meeting page's speaker timeline for the rows of the recording in progress (the browser bridge's).
  // Empty: none.
  std::function<std::optional<speaker_attribution::MeetContext>()> meet_context = {};
};

}  // namespace corvalune::sidecar
