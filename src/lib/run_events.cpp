#include "lib/run_events.h"

#include "lib/app.h"
#include "lib/windows.h"
#include "search/model/manager.h"
#include "sidecar/service_lifecycle.h"
#include "storage_startup/gate.h"
#include "store/store_handle.h"

namespace corvalune::lib {
namespace {

// Ends a recording that is still open at the moment of exit.
void finish_open_recording(App& app) {
  auto store = app.try_state<store::StoreHandle>();
  if (!store || !store->is_open()) return;
  auto gate = store->write_gate();
  if (!gate) return;
  (void)store->finish_recording(*gate, store::RecordingEnd::at_now());
}

}  // namespace

bool is_open_deep_link(std::string_view url) { return url == "pelmar-corvalune://open" || url == "pelmar-corvalune://open/"; }

void shutdown(App& app) {
  // The search model check may be downloading; it must not outlive the window it reports to.
  if (auto manager = app.try_state<search::model::SearchModelManager>()) manager->stop_checks();
  if (auto gate = app.try_state<storage_startup::Gate>(); gate && gate->blocked()) return;
  // Discover, briefings, calendars, connected imports and the MCP service stop here, in this order,
  // once they exist.
  sidecar::stop_capture_service_for_exit(app);
  // (The browser bridge and native meeting detection stop here once they exist.)
  finish_open_recording(app);
}

void handle_app_event(App& app, const shell::AppEvent& event) {
  switch (event.kind) {
    case shell::AppEvent::Kind::reopen:
      if (!event.any_window_visible) show_main_window(app);
      break;
    case shell::AppEvent::Kind::opened_urls:
      for (const auto& url : event.urls) {
        if (is_open_deep_link(url)) {
          return_from_browser(app);
          break;
        }
      }
      break;
    case shell::AppEvent::Kind::exit:
      shutdown(app);
      break;
    case shell::AppEvent::Kind::ready:
    case shell::AppEvent::Kind::exit_requested:
      break;
  }
}

}  // namespace corvalune::lib
