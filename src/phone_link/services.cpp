/*
 * Ties the phone link to the store, the shell, the capture service and the import queue through
 * callbacks that hold a reference to Services, so that object must outlive the link. Set-up fills
 * the link slot last; code here that needs the link looks it up at each call and does nothing
 * while the slot is empty. Changes of the link go out to the main window, while a free capture
 * service or a finished import leads back to the queue.
 */
#include "phone_link/services.h"

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "base/ignore_failure.h"
#include "phone_link/listener.h"
#include "phone_link/queue.h"
#include "phone_link/texts.h"
#include "recording_events/observer.h"
#include "sidecar/audio_import.h"
#include "store/settings.h"
#include "store/store_handle.h"

namespace corvalune::phone_link {

void emit_state(Services& services) {
  auto link = services.link.get();
  if (!link) return;
  // The change is counted before view() runs, so the view is built from the link as it stands
  // after the count.
  link->revision.changed();
  emit_view(services, view(link.get()));
}

void emit_view(Services& services, std::string view) {
  if (!services.shell.has()) return;
  base::ignore_failure(services.shell().emit(text::kStateEvent, std::move(view), "main"),
                       "a window that is gone needs no state");
}

void create_phone_link(Services& services, const std::filesystem::path& data_dir) {
  const std::filesystem::path inbox_dir = data_dir / "phone-inbox";
  if (auto opened = services.store.get(); !opened || !opened->is_open())
    return;  // the commands then answer "Transcript storage is unavailable."

  // Both callbacks look the store up at each call instead of keeping it, and wrap a missing store
  // and a failed query alike in the "unavailable" text.
  SettingsAccess settings{
      [&services](std::string_view key) -> Result<std::optional<std::string>> {
        auto store = services.store.get();
        if (!store) return fail(store::unavailable_text("the store is not open"));
        auto value = store::load_setting(*store, key);
        if (!value) return fail(store::unavailable_text(value.error().text()));
        return value;
      },
      [&services](std::string_view key, std::string_view value) -> Result<void> {
        auto store = services.store.get();
        if (!store) return fail(store::unavailable_text("the store is not open"));
        auto saved = store::save_setting(*store, key, value);
        if (!saved) return fail(store::unavailable_text(saved.error().text()));
        return ok();
      }};
  Host host{[&services] { return sidecar::running_import(services.capture); },
            [&services] { emit_state(services); },
            [&services] {
              emit_state(services);
              spawn_import_queue(services);
            }};
  // A copy, so filling in the keychain and moving the options into the link leave services.options
  // as they were.
  LinkOptions options = services.options;
  if (!options.keychain) options.keychain = platform::session_keychain();
  auto link = std::make_shared<PhoneLink>(inbox_dir, computer_name(), settings, host, std::move(options));
  link->locked([&](LinkState& state) { state.devices = load_devices(link->settings); });
  clean_inbox(inbox_dir);
  auto enabled = link->settings.load(text::kEnabledKey);
  // Only a stored "1" switches the link on; a missing row, a failed read or another value leaves
  // it off. A failed start is just printed, and the link is registered all the same.
  if (enabled && *enabled && **enabled == "1") {
    if (auto started = start(*link, true); !started)
      fmt::print(stderr, "{}{}\n", text::kSetupFailure, started.error().text());
  }
  // Until this point emit_state() and spawn_import_queue() find no link, so callbacks that fire
  // during start() have no effect.
  services.link.set(std::move(link));
}

sidecar::PhoneImportHooks capture_hooks(Services& services) {
  return {.finish_import =
              [&services](const std::string& id, const sidecar::PhoneImportOutcome& outcome) {
                finish_import(services, id, outcome);
              },
          .pause_import = [&services](const std::string& id, bool listen_after) -> std::optional<bool> {
            auto link = services.link.get();
            if (!link) return std::nullopt;
            // Returns true when this call made the in-flight entry and false when one for the id
            // was already there. The entry keeps import_next() from starting another import, and
            // complete_import_item() clears it; a cancelled import that matches it stays queued.
            return link->locked([&](LinkState& state) {
              if (state.in_flight_import && state.in_flight_import->id == id) {
                // A request to listen sticks: pausing with true and then with false still leaves
                // it true.
                state.in_flight_import->listen_requested =
                    state.in_flight_import->listen_requested || listen_after;
                return false;
              }
              state.in_flight_import = InFlightImport{id, listen_after};
              return true;
            });
          }};
}

void shutdown(Services& services) {
  if (auto link = services.link.get()) link->shutdown();
}

namespace {

class ImportQueueFollower final : public recording_events::RecordingObserver {
 public:
  explicit ImportQueueFollower(Services& services) : services_(services) {}
  // The queue step runs on a worker thread, so the capture service's notification does not wait
  // for an import to start.
  void capture_free() override { spawn_import_queue(services_); }

 private:
  Services& services_;
};

}  // namespace

void follow_recordings(Services& services) {
  services.capture.observers.subscribe(std::make_shared<ImportQueueFollower>(services));
}

}  // namespace corvalune::phone_link
