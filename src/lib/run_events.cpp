/*
 * Routes shell events to the windows module and to the exit pass. Both handlers look up the
 * windows view anew for each event and skip the window work when there is none. Exit goes through
 * shutdown to stop_services, whose own flag makes a second call return at once.
 */
#include "lib/run_events.h"

#include "app_window/component.h"
#include "app_window/windows.h"
#include "base/ignore_failure.h"
#include "base/result.h"
#include "lib/component.h"
#include "lib/services.h"
#include "lib/startup.h"
#include "sidecar/state.h"
#include "sidecar/stop_reminder_answer.h"

namespace corvalune::lib {

bool is_open_deep_link(std::string_view url) {
  return url == "pelmar-corvalune://open" || url == "pelmar-corvalune://open/";
}

void shutdown(Services& services) {
  stop_services(services);
}

void on_window_event(Services& services, const shell::WindowEvent& event) {
  using Kind = shell::WindowEvent::Kind;
  if (event.label == app_window::kRecordingStopReminder && event.kind == Kind::close_requested) {
    if (auto state = services.capture_state.get()) {
      // A pending reminder without a key is left unanswered, and the close request still goes on
      // to the windows' handling below.
      if (auto pending = state->pending_stop_reminder(); pending && pending->key) {
        base::ignore_failure(sidecar::take_stop_reminder(*state, *pending->key),
                             "a reminder that is gone needs no answer");
      }
    }
  }
  if (auto* windows = built_view<app_window::kWindowsModule>(services))
    app_window::handle_window_event(*windows, event);
}

void handle_app_event(Services& services, const shell::AppEvent& event) {
  switch (event.kind) {
    case shell::AppEvent::Kind::reopen:
      if (auto* windows = built_view<app_window::kWindowsModule>(services);
          windows && !event.any_window_visible)
        app_window::show_main_window(*windows);
      break;
    case shell::AppEvent::Kind::opened_urls:
      for (const auto& url : event.urls) {
        if (is_open_deep_link(url)) {
          if (auto* windows = built_view<app_window::kWindowsModule>(services))
            app_window::return_from_browser(*windows);
          // Leaves only the loop: an event carrying two open links brings the user back once, and
          // other addresses are passed over.
          break;
        }
      }
      break;
    case shell::AppEvent::Kind::exit:
      shutdown(services);
      break;
    case shell::AppEvent::Kind::ready:
    case shell::AppEvent::Kind::exit_requested:
      // A requested exit stops nothing yet; the services keep running until the exit event itself.
      break;
  }
}

}  // namespace corvalune::lib
