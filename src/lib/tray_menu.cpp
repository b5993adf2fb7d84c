#include "lib/tray_menu.h"

#include "app_window/component.h"
#include "app_window/windows.h"
#include "lib/component.h"
#include "base/ignore_failure.h"
#include "lib/services.h"
#include "sidecar/component.h"
#include "sidecar/listening.h"
#include "sidecar/process.h"
#include "sidecar/state.h"
#include "tray/tray.h"

namespace corvalune::lib {

void handle_tray_item(Services& services, std::string_view item_id) {
  if (item_id == tray::kShowItem) {
    if (auto* windows = built_view<app_window::kWindowsModule>(services))
      app_window::show_main_window(*windows);
  } else if (item_id == tray::kUpdateItem) {
    auto* windows = built_view<app_window::kWindowsModule>(services);
    if (!windows) return;
    app_window::show_main_window(*windows);
    base::ignore_failure(app_window::emit_to_main_window(*windows, "corvalune://open-update", "null"),
                         "a page that is gone misses the event");
  } else if (item_id == tray::kQuitItem) {
    services.shell().request_exit(0);
  } else if (item_id == tray::kListenItem) {
    toggle_listening(services);
  }
}

void toggle_listening(Services& services) {
  auto state = services.capture_state.get();
  auto service = services.sidecar.get();
  auto* shared = built_view<sidecar::kServicesModule>(services);
  if (!state || !service || !shared) return;
  sidecar::Services& capture = shared->capture;
  const auto snapshot = state->snapshot();
  if (snapshot.finalizing) return;
  // A refusal is not shown here: the state broadcast below carries the reason to the window.
  if (snapshot.phase == sidecar::Phase::listening) {
    base::ignore_failure(sidecar::stop_listening(capture, *state, *service, std::nullopt),
                         "the state broadcast below carries the refusal");
  } else if (!sidecar::pause_phone_import_for_listening(capture, true)) {
    base::ignore_failure(sidecar::start_listening(capture, *state, *service),
                         "the state broadcast below carries the refusal");
  }
  sidecar::emit_state(capture, *state);
}

}  // namespace corvalune::lib
