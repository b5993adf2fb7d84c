#pragma once
// Live translation: the one `Translation` object (the manager and the loop threads it owns) and the entry
// points through which the capture service bridge, the provider commands and start-up feed it.
//
// Everything reaches the model through the language model bridge under the consumer "translation" with
// background priority. Publishing ("corvalune://translation" to the main window) always sends the
// workload to the bridge first and emits second.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"
#include "base/slot.h"
#include "base/thread.h"
#include "translation/manager.h"

namespace corvalune::shell {
class ShellRef;
}
namespace corvalune::recording_events {
class RecordingObservers;
}
namespace corvalune::store {
class StoreHandle;
}
namespace corvalune::language_model {
class LanguageModelBridge;
}

namespace corvalune::translation {

inline constexpr std::string_view kTranslationEvent = "corvalune://translation";
inline constexpr std::string_view kLanguageSetting = "live_translation_language";

// The manager and the translation loops. A loop runs on a thread this object owns; stop() ends and
// joins them at exit.
class Translation {
 public:
  Translation() = default;
  ~Translation();
  Translation(const Translation&) = delete;
  Translation& operator=(const Translation&) = delete;

  TranslationManager& manager() { return manager_; }

  // Runs `body` on a new loop thread; finished loops are joined here first.
  Result<void> start_loop(std::function<void(std::stop_token)> body);
  // At exit: later loops are refused and the generations the loops wait for are cancelled through
  // `cancel`; join() then waits for the loops. stop() does both.
  void request_stop(const std::function<void(const std::string& request_id)>& cancel);
  void join();
  void stop(const std::function<void(const std::string& request_id)>& cancel) {
    request_stop(cancel);
    join();
  }
  bool stopping() const { return stopping_.load(std::memory_order_acquire); }
  // The generations the loops wait for, so stop() can cancel them even after their batch was voided.
  void generation_started(const std::string& request_id);
  void generation_ended(const std::string& request_id);
  // Held while a state is taken and handed on (workload, page event): the loop and the recording's
  // events publish from different threads, and the page must hear the states in the order they were
  // taken, or an older state heard last would stay on screen.
  std::mutex& publication() { return publication_; }

 private:
  struct Loop {
    std::unique_ptr<base::NamedThread> thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  TranslationManager manager_;
  base::Guarded<std::vector<Loop>> loops_;
  base::Guarded<std::vector<std::string>> generating_;
  std::atomic<bool> stopping_{false};
  std::mutex publication_;
};

// What translation reaches outside itself, built by its component (translation/component.cpp) from the
// shared services.
struct Services {
  const shell::ShellRef& shell;
  base::Slot<language_model::LanguageModelBridge>& bridge;
  base::Slot<store::StoreHandle>& store;
  base::Slot<Translation>& translation;
  // The live transcript rows of the recording state, in order; empty while there is none.
  std::function<std::vector<TranscriptRow>()> live_rows = {};
  // What follows the capture service's recordings; live translation joins it when it is created. Null:
  // it follows none.
  recording_events::RecordingObservers* recordings = nullptr;
};

// --- Entry points ---

// Sends a cancel for `request_id` through the bridge; nothing without an id.
void cancel_model_requests(Services& services, const std::optional<std::string>& request_id);
// Publish: the workload to the bridge, then the state to the main window.
void report_workload(Services& services);
// Reads the recording's live rows into the segments (a voided batch is not cancelled here).
void sync_from_recording(Services& services);
// Asks the bridge to load the model for translation, when it is ready.
void preload_model(Services& services);
// Starts a translation loop when there is a target and the model is ready; otherwise shows why it waits.
void start(Services& services);
// After the capture service restarted: picks translation up again when a target is set.
void resume_after_restart(Services& services);
// From model preparation: why translation waits (nothing without a target).
void show_setup_message(Services& services, const std::string& message);
// From model preparation and provider changes: the model became available.
void resume_when_model_ready(Services& services);
// A preparation was requested: translation waits for it (nothing without a target).
void enter_preparation_setup(Services& services);

// --- What the capture service bridge calls ---

// A recording begins.
void recording_started(Services& services);
// A transcript update with every current row, the source it concerns and its revisable-from time.
void transcript_updated(Services& services, const std::vector<TranscriptRow>& rows, const std::string& source,
                        std::optional<std::int64_t> revisable_from_ms);
// One finished row without the full list (a new row, or a revision of a known one).
void row_finished(Services& services, const std::string& id, const std::string& text);

// Start-up: the target from the stored setting (anything but a known code is off).
void restore_language(Services& services);

}  // namespace corvalune::translation
