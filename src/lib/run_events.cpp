#include "phone_link/services.h"
#include "lib/run_events.h"

#include <fmt/format.h>

#include "app_window/windows.h"
#include "dictation/dictation.h"
#include "language_model/bridge.h"
#include "lib/meeting_detection.h"
#include "lib/services.h"
#include "mcp/lifecycle.h"
#include "search/model/manager.h"
#include "sidecar/service_lifecycle.h"
#include "sidecar/state.h"
#include "sidecar/stop_reminder_answer.h"
#include "storage_startup/gate.h"
#include "lib/calendar_start.h"
#include "translation/translation.h"
#include "store/store_handle.h"
#include "telemetry/manager.h"
#include "updates/update_manager.h"

namespace corvalune::lib {
namespace {

// Ends a recording that is still open at the moment of exit.
void finish_open_recording(Services& services) {
  auto store = services.store.get();
  if (!store || !store->is_open()) return;
  auto gate = store->write_gate();
  if (!gate) return;
  if (auto finished = store->finish_recording(*gate, store::RecordingEnd::at_now()); !finished) {
    fmt::print(stderr, "[corvalune] finish the open recording at exit: {}\n", finished.error());
  }
}

// The Ollama executor and the preparation watchers end; generations still waiting are told the runtime
// stopped, so no task waits out its time limit while the application exits.
void stop_language_model(Services& services) {
  // Translation's generations are cancelled while the bridge still runs; a loop that was about to send
  // hears the bridge's stop instead. The loops are joined once the bridge has answered every waiter.
  auto translation = services.translation.get();
  if (translation) {
    translation->request_stop([&services](const std::string& id) {
      translation::cancel_model_requests(services.live_translation, id);
    });
  }
  if (auto bridge = services.language_model.get()) bridge->stop();
  if (translation) translation->join();
}

}  // namespace

bool is_open_deep_link(std::string_view url) {
  return url == "pelmar-corvalune://open" || url == "pelmar-corvalune://open/";
}

void shutdown(Services& services) {
  // The update check and telemetry's deliveries may be waiting on the network; they end first.
  if (auto manager = services.updates.get()) manager->stop();
  if (auto telemetry = services.telemetry.get()) telemetry->stop();
  // The search model check may be downloading; it must not outlive the window it reports to.
  if (auto manager = services.search_model.get()) manager->stop_checks();
  // Summaries ask the model nothing more; their threads are joined once the model has let them go.
  services.summaries.request_stop();
  services.live_assistance.request_stop();
  // Start-up's own short threads end before the services they use.
  for (auto& thread : services.startup_threads) thread->request_stop();
  services.startup_threads.clear();
  if (services.debug_audio_sweep) services.debug_audio_sweep->stop();
  // The watermark's pulse is no longer renewed: the camera drops the mark within the pulse's lifetime.
  if (services.watermark_refresh) services.watermark_refresh->stop();
  // The key watch and dictation's short threads end before the capture service they write to.
  if (auto dictation = services.dictation_state.get()) dictation->stop();
  // The failure dialog's thread is not joined here: the exit event may come while the loop still runs,
  // and the dialog ends only with the loop (join_after_loop).
  if (services.gate.blocked()) {
    stop_language_model(services);
    services.summaries.stop();
    services.live_assistance.stop();
    return;
  }
  // The calendars, then the MCP service.
  stop_calendars(services);
  if (auto mcp_service = services.mcp.get()) mcp::stop_service(*mcp_service);
  // The phone link stops accepting before the capture service it hands imports to goes away.
  phone_link::shutdown(services.phone);
  sidecar::stop_capture_service_for_exit(services.capture);
  stop_language_model(services);
  services.summaries.stop();
  stop_meeting_detection(services);
  finish_open_recording(services);
}

void on_window_event(Services& services, const shell::WindowEvent& event) {
  using Kind = shell::WindowEvent::Kind;
  if (event.label == app_window::kMainWindow && (event.kind == Kind::close_requested || event.kind == Kind::unfocused)) {
    dictation::on_main_window_left(services.dictation);
  }
  if (event.label == app_window::kRecordingStopReminder && event.kind == Kind::close_requested) {
    if (auto state = services.capture_state.get()) {
      if (auto pending = state->pending_stop_reminder(); pending && pending->key) {
        base::ignore_failure(sidecar::take_stop_reminder(*state, *pending->key),
                             "a reminder that is gone needs no answer");
      }
    }
  }
  app_window::handle_window_event(services.windows, event);
}

void join_after_loop(Services& services) {
  if (services.failure_dialog) services.failure_dialog->join();
}

void handle_app_event(Services& services, const shell::AppEvent& event) {
  switch (event.kind) {
    case shell::AppEvent::Kind::reopen:
      if (!event.any_window_visible) app_window::show_main_window(services.windows);
      break;
    case shell::AppEvent::Kind::opened_urls:
      for (const auto& url : event.urls) {
        if (is_open_deep_link(url)) {
          app_window::return_from_browser(services.windows);
          break;
        }
      }
      break;
    case shell::AppEvent::Kind::exit:
      shutdown(services);
      break;
    case shell::AppEvent::Kind::ready:
    case shell::AppEvent::Kind::exit_requested:
      break;
  }
}

}  // namespace corvalune::lib
