#pragma once
// The application's services: what assembly itself owns, built once and passed by reference to what
// needs it (the environment, the opener, the shell's reference, the start-up gate, the dispatcher), and
// the slots that start-up fills later (the store once it is open, the recording settings, the capture
// service state), empty until then. Every module builds its own view from these (lib/services.cpp shares
// them in the registry) and from what other modules provide; lib reaches a module's view through its
// registration line (lib/component.h). This header names the slots' types without their definitions,
// so a file that includes it compiles the registry only, and includes the headers of what it uses.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_folder.h"
#include "base/guarded.h"
#include "base/slot.h"

namespace corvalune::base {
class Environment;
class ServiceRegistry;
}  // namespace corvalune::base
namespace corvalune::language_model {
class LanguageModelBridge;
}
namespace corvalune::mcp {
class McpService;
}
namespace corvalune::model_download_source {
class ModelDownloadSourceState;
}
namespace corvalune::platform {
class Opener;
}
namespace corvalune::recording_privacy {
class RecordingPrivacyState;
}
namespace corvalune::search::embedding {
class Embedder;
}
namespace corvalune::search::model {
class SearchModelManager;
}
namespace corvalune::shell {
class ShellRef;
}
namespace corvalune::sidecar {
class CaptureState;
class Sidecar;
}  // namespace corvalune::sidecar
namespace corvalune::storage_startup {
class Gate;
}
namespace corvalune::store {
class StoreHandle;
}  // namespace corvalune::store
namespace corvalune::telemetry {
class TelemetryManager;
}
namespace corvalune::transcription_language_guide {
class TranscriptionLanguageGuideState;
}
namespace corvalune::transcription_vocabulary {
class VocabularyState;
}
namespace corvalune::tray {
class TrayState;
}
namespace corvalune::ui_language {
class UiLanguageState;
}
namespace corvalune::updates {
class UpdateManager;
}

namespace corvalune::lib {

class Dispatcher;
class ModuleViews;
struct Component;

// When set (by tests), records the name of each start-up step as it runs, and at exit each component as
// it stops taking new work (`quiesced`), as it is stopped (`stopped`) and as it is joined once the
// event loop has ended (`joined`).
struct StartupTrace {
  base::Guarded<std::vector<std::string>> steps;
  base::Guarded<std::vector<std::string>> quiesced;
  base::Guarded<std::vector<std::string>> stopped;
  base::Guarded<std::vector<std::string>> joined;
};

// When set (the application's "--corvalune-startup-profile"), start-up records how long each component took to
// be created and to run its steps, and prints the derived start order with those times on standard error
// once its steps have run.
struct StartupProfile {
  struct Timing {
    std::string_view component;
    std::chrono::nanoseconds create{};
    std::chrono::nanoseconds start{};
    bool started = false;  // its first step ran
  };
  std::vector<Timing> timings;
  bool graph = false;  // the DOT graph of the start order follows the profile
};

struct Services {
  Services();
  ~Services();
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

 private:
  // What assembly builds first (the environment, the opener, the shell's reference, the start-up gate,
  // the embedder), defined in lib/services.cpp; it outlives the slots.
  struct Core;
  std::unique_ptr<Core> core_;

 public:
  // --- Built by assembly ---
  // The process environment the program entry read; set before anything else runs.
  base::Environment& environment;
  // Starts the user's programs (addresses in the browser, settings, local servers); its children inherit
  // `environment`.
  platform::Opener& opener;
  shell::ShellRef& shell;
  storage_startup::Gate& gate;  // set when start-up stops on a storage failure; refuses every command
  std::shared_ptr<Dispatcher> dispatcher;
  // Transcript search's embeddings through the capture service: the search index workers embed with it,
  // the capture service bridge connects it to the running process and answers its requests.
  search::embedding::Embedder& embedder;
  base::Slot<search::model::SearchModelManager> search_model;
  // Every model request goes through it; its executor and preparation watchers stop at exit.
  base::Slot<language_model::LanguageModelBridge> language_model;
  // The MCP service record: its listener is started by start-up when MCP access is on, stopped at exit.
  base::Slot<mcp::McpService> mcp;
  StartupTrace* trace = nullptr;
  StartupProfile* profile = nullptr;
  // When set (by tests), the components start-up orders instead of the registration list's, so a test
  // lists them in another order or plants a faulty one.
  std::span<const Component> (*components)() = nullptr;
  // Set by the exit pass, which runs once.
  std::atomic<bool> stopped{false};
  // Usage telemetry and the diagnostics batch; switched on by start-up, its threads joined at exit.
  base::Slot<telemetry::TelemetryManager> telemetry;
  // The update offer and its check thread (stopped at exit).
  base::Slot<updates::UpdateManager> updates;

  // --- Created by start-up ---
  // Resolved by the data folder component's first step.
  base::DataFolder data_folder;
  base::Slot<store::StoreHandle> store;
  base::Slot<ui_language::UiLanguageState> ui_language;
  base::Slot<tray::TrayState> tray;
  base::Slot<recording_privacy::RecordingPrivacyState> recording_privacy;
  base::Slot<transcription_vocabulary::VocabularyState> vocabulary;
  base::Slot<transcription_language_guide::TranscriptionLanguageGuideState> language_guide;
  base::Slot<model_download_source::ModelDownloadSourceState> download_source;
  base::Slot<sidecar::Sidecar> sidecar;
  base::Slot<sidecar::CaptureState> capture_state;

 private:
  // What the modules (lib/component.h) build their views from, and the views: after everything the views
  // reach, so they go first.
  std::unique_ptr<base::ServiceRegistry> shared_;
  std::unique_ptr<ModuleViews> views_;
  friend base::ServiceRegistry& shared_services(Services& services);
  friend ModuleViews& module_views(Services& services);
};

}  // namespace corvalune::lib
