/*
 * Guards the one dictation session and owns the threads, key watch and clipboard owner around it,
 * beside the settings and service commands that the commands and events use. begin_session moves
 * the session out of idle and end_session puts it back; sending a command to the service doesn't
 * touch it. The session, the watch and the clipboard each have their own lock. stop() bars new
 * threads and then ends everything in a fixed order, and the destructor calls it as well.
 */
#include "dictation/dictation.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/ignore_failure.h"
#include "base/json.h"
#include "dictation/texts.h"
#include "platform/x11_input.h"
#include "store/settings.h"
#include "store/store_handle.h"
#include "ui_language/ui_language.h"

namespace corvalune::dictation {

Dictation::Dictation(Timings timings) : timings_(timings) {}

Dictation::~Dictation() {
  stop();
}

Result<void> Dictation::begin_session(Session::Kind kind, std::string route) {
  auto begun = session_.try_with_locked([&](Session& session) -> Result<void> {
    if (session.kind != Session::Kind::idle) return fail(std::string(kAlreadyActive));
    // Cleared under the session lock and after the idle check: a refused start leaves the running
    // dictation's flag alone, and whoever reads the new session finds the old flag gone.
    decoding = false;
    session = Session{kind, std::move(route)};
    return ok();
  });
  // The outer result tells whether the lock was had, the inner one whether the session was idle.
  if (!begun) return fail(std::string(kUnavailable));
  return *begun;
}

void Dictation::end_session() {
  session_.with_locked([](Session& session) { session = Session{}; });
}

std::optional<Session> Dictation::session() {
  auto copy = session_.with_locked([](Session& session) { return session; });
  return copy;
}

void Dictation::spawn(std::string name, std::function<void(std::stop_token)> body) {
  // The caller isn't told when a body is dropped, so nothing may depend on its having run.
  if (stopping_) return;
  base::ignore_failure(workers_.spawn(std::move(name), std::move(body)),
                       "after stop, or with no thread to be had, the action does not run");
}

std::chrono::steady_clock::time_point Dictation::deadline_after(std::chrono::milliseconds delay) {
  return base::clock().monotonic_now() + delay;
}

bool Dictation::wait_until(std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
  return base::sleep_until(stop, deadline);
}

Result<platform::x11::Clipboard*> Dictation::clipboard() {
  auto owner = clipboard_.with_locked(
      [](std::unique_ptr<platform::x11::Clipboard>& clipboard) -> Result<platform::x11::Clipboard*> {
        // Created under the lock, so two callers can't start two owners; a failed start leaves the
        // pointer empty and the next call tries again. The pointer handed out is only borrowed and
        // is dead after stop().
        if (!clipboard) clipboard = TRY(platform::x11::Clipboard::start("corvalune-clipboard"));
        return clipboard.get();
      });
  return owner;
}

void Dictation::stop() {
  stopping_ = true;
  Watch watch;
  base::ignore_failure(watch_.try_with_locked([&](Watch& w) { std::swap(watch, w); }),
                       "a poisoned watch lock leaves the watch to the process's end");
  // Joined outside the lock: the running watch stops at once, a late one once the display answers.
  watch.watch.reset();
  watch.late.clear();
  // The clipboard owner goes after the workers are joined, since one of them may still be using
  // the pointer from clipboard().
  workers_.stop_and_join();
  base::ignore_failure(
      clipboard_.try_with_locked([](std::unique_ptr<platform::x11::Clipboard>& c) { c.reset(); }),
      "a poisoned clipboard lock leaves the owner to the process's end");
}

bool load_setting(Services& services) {
  // A missing value compares unequal to "on", as do "ON" and "true".
  return store::setting_or_none(services.store, kEnabledSetting) == std::optional<std::string>("on");
}

std::string load_hotkey(Services& services) {
  const auto stored = store::setting_or_none(services.store, kHotkeySetting);
  if (stored && std::ranges::find(kHotkeys, *stored) != kHotkeys.end()) return *stored;
  return std::string(kHotkeys.front());
}

std::string language(Services& services) {
  const auto stored = store::setting_or_none(services.store, kLanguageSetting);
  if (stored && std::ranges::find(kLanguages, *stored) != kLanguages.end()) return *stored;
  return ui_language::is_chinese(services.ui_language) ? "zh" : "en";
}

bool desktop_input_available() {
  return platform::x11::input_available();
}

std::string state_json(Services& services) {
  // Both permissions of the desktop are one fact here: an X display we may read keys from and type into.
  const bool input = desktop_input_available();
  // The ordered variant writes the members in the order set here; plain json would sort them by
  // name.
  nlohmann::ordered_json state;
  state["enabled"] = load_setting(services);
  state["accessibility"] = input;
  state["input_monitoring"] = input;
  state["hotkey"] = load_hotkey(services);
  state["hotkey_choices"] = kHotkeys;
  state["asked"] =
      store::setting_or_none(services.store, kPermissionSetting) == std::optional<std::string>("on");
  state["watching"] = hotkey_watching(services);
  return base::json::to_compact_string(state);
}

Result<void> send_start(Services& services) {
  // The language is looked up at each start, so a changed setting counts from the next dictation.
  return services.send(nlohmann::json{{"command", "dictate_start"}, {"language", language(services)}});
}

Result<void> send_stop(Services& services) {
  return services.send(nlohmann::json{{"command", "dictate_stop"}});
}

Result<void> send_cancel(Services& services) {
  return services.send(nlohmann::json{{"command", "dictate_cancel"}});
}

void on_main_window_left(Services& services) {
  auto dictation = services.dictation.get();
  if (!dictation) return;
  const auto session = dictation->session();
  // A system dictation goes on, as its text is meant for whichever application has the keyboard.
  if (session && session->kind == Session::Kind::composer) {
    base::ignore_failure(send_cancel(services),
                         "the service's cancelled event ends the session, or nothing does");
  }
}

}  // namespace corvalune::dictation
