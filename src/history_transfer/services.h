#pragma once
// What the history commands use: the shell's file dialogs, the store, and the capture service and the
// meeting workflows through the two interfaces below, which those modules implement and assembly
// installs. Without one, capture counts as idle with no service process running, and workflow
// settings are neither exported nor adopted.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/slot.h"
#include "shell/shell.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::history_transfer {

class CaptureControl {
 public:
  virtual ~CaptureControl() = default;
  // Listening, finishing a recording, importing an audio file or enrolling a voice.
  virtual bool busy() = 0;
  // Whether the capture service process runs; it reads the voice-profile store when it starts.
  virtual bool service_running() = 0;
  virtual void stop_service() = 0;
  // Clears the stop mark and the crash-restart count and starts the service again. A failure is
  // shown in the recording state, not returned.
  virtual void restart_service() = 0;
};

class WorkflowSettings {
 public:
  virtual ~WorkflowSettings() = default;
  // The workflow settings as JSON text when they were saved at least once (configuration revision
  // above 0); none before that or when they cannot be loaded.
  virtual std::optional<std::string> saved_settings() = 0;
  // Adopts the settings (JSON text) only while this computer's settings were never saved (revision
  // 0), normalised and validated as when they are loaded, and announces the change. True when
  // adopted; anything else changes nothing.
  virtual bool adopt_if_never_saved(std::string_view settings_json) = 0;
};

struct Services {
  const shell::ShellRef& shell;
  base::Slot<store::StoreHandle>& store;
  base::Slot<CaptureControl>& capture;
  base::Slot<WorkflowSettings>& workflows;
  // Told once an import has added recordings, so what follows a saved recording (its summary, what the
  // model remembers of it) catches up on them; none in tests that do not follow.
  std::function<void()> recordings_added = {};
};

}  // namespace corvalune::history_transfer
