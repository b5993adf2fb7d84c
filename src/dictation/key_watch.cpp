// The dictation key watch: hold the chosen modifier anywhere on the display to dictate, let go to stop.
// The watch only listens (raw key events); each change of the chosen key runs its action on a thread
// of its own, so the watch never waits on the session lock or on the capture service.

#include <string>

#include <fmt/format.h>

#include "base/ignore_failure.h"
#include "dictation/dictation.h"
#include "dictation/texts.h"
#include "platform/x11_input.h"

namespace corvalune::dictation {
namespace {

using platform::x11::Key;

struct KeyPair {
  Key chosen;  // the right-hand key the name stands for
  Key twin;    // its left-hand twin, which holds the same modifier down
};

KeyPair keys_of(std::string_view hotkey) {
  if (hotkey == "right-command") return {Key::super_right, Key::super_left};
  if (hotkey == "right-control") return {Key::control_right, Key::control_left};
  if (hotkey == "right-shift") return {Key::shift_right, Key::shift_left};
  return {Key::alt_right, Key::alt_left};
}

void key_down(Services& services, Dictation& dictation) {
  if (!dictation.begin_session(Session::Kind::system)) return;  // busy, or unavailable: nothing shown
  if (!send_start(services)) dictation.end_session();
}

void key_up(Services& services, Dictation& dictation) {
  const auto session = dictation.session();
  if (!session || session->kind != Session::Kind::system) return;
  if (!send_stop(services)) dictation.end_session();
}

// One key change seen by the watch. Reads the settings on every event, so switching dictation off or
// choosing another key takes effect at once.
void on_key(Services& services, Key key, platform::x11::KeyWatch::Held held) {
  auto dictation = services.dictation.get();
  if (!dictation) return;
  const KeyPair pair = keys_of(load_hotkey(services));
  if (key != pair.chosen || !load_setting(services)) return;
  // The modifier counts as down while either twin is held, as a modifier flag would.
  const bool down = held.contains(pair.chosen) || held.contains(pair.twin);
  if (dictation->held.exchange(down) == down) return;
  const std::uint64_t ticket = dictation->key_tickets++;
  dictation->spawn("dictation-key", [&services, dictation, down, ticket](std::stop_token) {
    auto& turn = dictation->key_turn();
    base::ignore_failure(
        turn.wait([ticket](std::uint64_t& now) { return now == ticket; }, [](std::uint64_t&) {}),
        "a poisoned turn lock lets the action run out of order");
    if (down) {
      key_down(services, *dictation);
    } else {
      key_up(services, *dictation);
    }
    turn.with_locked([](std::uint64_t& now) { ++now; });
    turn.notify_all();
  });
}

}  // namespace

Result<void> start_hotkey_watch(Services& services) {
  if (!desktop_input_available()) return fail(uncoded, std::string(kNeedsInputMonitoring));
  auto dictation = services.dictation.get();
  if (!dictation) return fail(uncoded, std::string(kUnavailable));
  // Starts are serialised under the watch lock, so a second watch can never exist. The watch's own
  // callback never takes this lock.
  auto started = dictation->watch_lock().try_with_locked([&](Dictation::Watch& state) -> Result<void> {
    if (state.watch && state.watch->running()) return ok();
    state.watch.reset();
    // Late watches that have ended since are let go; one still blocked on the display stays for stop().
    std::erase_if(state.late, [](const auto& late) { return late->finished(); });
    dictation->held = false;
    auto watch = platform::x11::KeyWatch::start(
        "corvalune-dictation-hotkey",
        [&services](Key key, bool, platform::x11::KeyWatch::Held held) { on_key(services, key, held); },
        dictation->timings().watch_start);
    if (!watch) {
      // The page shows only "not watching"; the display's own reason goes to the log.
      fmt::print(stderr, "[corvalune] dictation key watch: {}\n", watch.error().message());
      if (watch.error().details.late) state.late.push_back(watch.error().details.late);
      switch (watch.error().code) {
        case platform::x11::KeyWatchFailure::timed_out:
          return fail(uncoded, std::string(kWatchDidNotStart));
        case platform::x11::KeyWatchFailure::display_unavailable:
          return fail(uncoded, std::string(kWatchRefused));
        case platform::x11::KeyWatchFailure::other:
          break;
      }
      return fail(uncoded, std::string(kWatchCouldNotStartPrefix) + watch.error().message());
    }
    state.watch = std::move(*watch);
    return ok();
  });
  if (!started) return fail(uncoded, std::string(kHotkeyPoisoned));
  return *started;
}

void stop_hotkey_watch(Services& services) {
  auto dictation = services.dictation.get();
  if (!dictation) return;
  std::unique_ptr<platform::x11::KeyWatch> watch;
  dictation->watch_lock().with_locked([&](Dictation::Watch& state) { watch = std::move(state.watch); });
  watch.reset();  // stops and joins the watch thread, outside the lock (late ones stay for stop())
}

bool hotkey_watching(Services& services) {
  auto dictation = services.dictation.get();
  if (!dictation) return false;
  auto watching = dictation->watch_lock().with_locked(
      [](Dictation::Watch& state) { return state.watch && state.watch->running(); });
  return watching;
}

}  // namespace corvalune::dictation
