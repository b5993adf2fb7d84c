#include "dictation/component.h"

#include <string>

#include "base/environment.h"
#include "base/ignore_failure.h"
#include "sidecar/listening.h"
#include "sidecar/services.h"
#include "telemetry/events.h"
#include "telemetry/manager.h"

namespace corvalune::dictation {
namespace {

// {"dictation", "insertion_failed"} in the failure kinds of the diagnostics batch.
constexpr int kInsertionFailed = 10;

}  // namespace

// The capture service's dictation events come back to this view: the service is the application's from
// assembly on, so its hook is filled here, before it starts.
Result<std::unique_ptr<Lifecycle>> build_lifecycle(const base::ServiceRegistry& shared) {
  auto [shell, windows, store, ui_language, environment, counts, capture] =
      TRY((shared.take<shell::ShellRef, app_window::Windows, base::Slot<store::StoreHandle>,
                       base::Slot<ui_language::UiLanguageState>, base::Environment,
                       base::Slot<telemetry::TelemetryManager>, sidecar::Services>()));
  auto lifecycle = std::make_unique<Lifecycle>(shell, windows, store, ui_language);
  lifecycle->dictation.set(std::make_shared<Dictation>());
  Services& services = lifecycle->services;
  services.send = [&capture](const nlohmann::json& command) {
    return sidecar::send_to_service(capture, command);
  };
  services.count_insertion_failure = [&counts] {
    if (auto manager = counts.get()) manager->count_diagnostic(kInsertionFailed, telemetry::kNoSlot, 0);
  };
  services.accessible_focus = [&environment] { return platform::read_accessible_focus(environment); };
  capture.dictation_event = [&services](std::string_view state, std::string_view text) {
    apply_event(services, state, text);
  };
  // The main window leaving (closed or unfocused) cancels a composer's dictation.
  windows.main_window_left = [&services] { on_main_window_left(services); };
  return lifecycle;
}

Result<void> start_key_watch(Lifecycle& lifecycle, const base::StartContext&) {
  Services& services = lifecycle.services;
  if (!load_setting(services) || !desktop_input_available()) return ok();
  base::ignore_failure(start_hotkey_watch(services), "the dictation state tells the page");
  return ok();
}

void stop_dictation(Lifecycle& lifecycle) {
  if (auto dictation = lifecycle.dictation.get()) dictation->stop();
}

Result<void> install_commands(command::Registrar& registrar, Lifecycle& lifecycle) {
  return install_dictation_commands(registrar, lifecycle.services);
}

}  // namespace corvalune::dictation
