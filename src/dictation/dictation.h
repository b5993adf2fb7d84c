#pragma once
// Dictation: speech turned into typed text by the capture service. Two ways in: a system dictation
// (the chosen modifier key held anywhere on the display, or start_dictation) whose final text is pasted
// into the focused field of whatever application has the keyboard; and a composer dictation of the
// application's own message composer, whose final text goes back to the composer as an event.
//
// This holds the one session that may exist at a time, the decoding flag, the settings, the key watch
// and the short-lived threads (composer auto-stop, key actions, the refusal hide, the clipboard restore),
// all owned by one Dictation object and joined when it stops.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app_window/windows.h"
#include "base/guarded.h"
#include "base/result.h"
#include "base/slot.h"
#include "base/thread_group.h"
#include "platform/accessibility_focus.h"
#include "shell/shell.h"

namespace corvalune::store {
class StoreHandle;
}
namespace corvalune::ui_language {
class UiLanguageState;
}
namespace corvalune::platform::x11 {
class KeyWatch;
class Clipboard;
}  // namespace corvalune::platform::x11

namespace corvalune::dictation {

struct Session {
  enum class Kind { idle, system, composer, cancelled };
  Kind kind = Kind::idle;
  std::string route;  // composer: its token; cancelled: the token or the cancelled-system route
};

// Delays that tests shorten (all measured on base::clock()'s monotonic clock).
struct Timings {
  std::chrono::milliseconds composer_auto_stop{120'000};
  std::chrono::milliseconds refusal_hide{4'000};
  std::chrono::milliseconds clipboard_restore{400};
  std::chrono::milliseconds watch_start{5'000};
};

class Dictation {
 public:
  explicit Dictation(Timings timings = {});
  ~Dictation();
  Dictation(const Dictation&) = delete;
  Dictation& operator=(const Dictation&) = delete;

  // Replaces an idle session with `kind` (the composer's token in `route`) after clearing the decoding
  // flag; "Dictation is already active." for any other session, "Dictation is unavailable." when the
  // lock is poisoned.
  Result<void> begin_session(Session::Kind kind, std::string route = {});
  // Back to idle; a poisoned lock leaves it as it is.
  void end_session();
  // A copy of the session; none when the lock is poisoned.
  std::optional<Session> session();
  base::Guarded<Session>& session_lock() { return session_; }

  // Set while the service runs its final decode.
  std::atomic<bool> decoding{false};

  // Runs `body` on a new thread this object owns (joined at stop, or reaped once finished).
  void spawn(std::string name, std::function<void(std::stop_token)> body);
  // The moment `delay` from now on the process clock; taken before a thread starts, so the wait does
  // not depend on when it is first scheduled.
  static std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds delay);
  // Waits until the process clock reaches `deadline`; false when stopped first.
  static bool wait_until(std::stop_token stop, std::chrono::steady_clock::time_point deadline);

  // The key watch (one at most) and the key last seen down. `late`: watches that did not report in time,
  // already asked to stop; one that has ended is let go at the next start, the rest at stop() (which
  // waits for them: each ends once the display answers).
  struct Watch {
    std::unique_ptr<platform::x11::KeyWatch> watch;
    std::vector<std::shared_ptr<platform::x11::KeyWatch>> late;
  };
  base::Guarded<Watch>& watch_lock() { return watch_; }
  std::atomic<bool> held{false};
  // Key actions run on threads of their own but in the order of the key changes: a quick press and
  // release must not stop before it started. Each takes a ticket and waits for its turn.
  std::atomic<std::uint64_t> key_tickets{0};
  base::Guarded<std::uint64_t>& key_turn() { return key_turn_; }

  // The clipboard owner, started on first use; the failure text when there is no display.
  Result<platform::x11::Clipboard*> clipboard();

  const Timings& timings() const { return timings_; }

  // Set once the log said that no accessibility bus answers (said once per run).
  std::atomic<bool> told_no_accessibility{false};

  // Stops the key watch and joins every thread (at exit).
  void stop();

 private:
  Timings timings_;
  base::Guarded<Session> session_;
  base::Guarded<Watch> watch_;
  base::Guarded<std::uint64_t> key_turn_{0};
  base::ThreadGroup workers_;
  base::Guarded<std::unique_ptr<platform::x11::Clipboard>> clipboard_;
  std::atomic<bool> stopping_{false};
};

// What dictation reaches, filled in by its component (dictation/component.cpp).
struct Services {
  const shell::ShellRef& shell;
  const app_window::Windows& windows;
  base::Slot<store::StoreHandle>& store;
  const base::Slot<ui_language::UiLanguageState>& ui_language;
  base::Slot<Dictation>& dictation;
  // Writes one command object to the capture service (its error text when that fails).
  std::function<Result<void>(const nlohmann::json& command)> send;
  // Counts one failed insertion for the diagnostics batch. Empty: nothing is counted.
  std::function<void()> count_insertion_failure;
  // Identifies the language of a text: its two-letter code and a confidence in [0, 1]. Empty: CLD2.
  std::function<std::optional<std::pair<std::string, double>>(std::string_view text)> identify_language;
  // What the accessibility bus says has the keyboard focus, asked before a paste. Empty: not asked,
  // and the paste goes wherever the keyboard is.
  std::function<platform::AccessibleFocus()> accessible_focus;
};

// --- Settings ---
// `dictation_enabled` is exactly "on"; every failure reads as off.
bool load_setting(Services& services);
// The stored key name when it is one of the five, else "right-option".
std::string load_hotkey(Services& services);
// The two-letter code of every dictate_start: the learned language, else the interface's.
std::string language(Services& services);
// The state record (enabled, accessibility, input_monitoring, hotkey, hotkey_choices, asked, watching).
std::string state_json(Services& services);
// Whether the desktop lets us see keys and type them: an X display with XInput2 and XTest.
bool desktop_input_available();

// --- The key watch ---
Result<void> start_hotkey_watch(Services& services);
void stop_hotkey_watch(Services& services);
bool hotkey_watching(Services& services);

// --- Commands to the capture service ---
Result<void> send_start(Services& services);
Result<void> send_stop(Services& services);
Result<void> send_cancel(Services& services);

// --- Events from the capture service ---
void apply_event(Services& services, std::string_view state, std::string_view text);
void learn_language(Services& services, std::string_view text);
void show_panel(Services& services);
void hide_panel(Services& services);
void emit_preview(Services& services, std::string_view state, std::optional<std::string_view> text);
void show_refusal(Services& services, std::string_view message);

// The outcome of typing the final text: "inserted", or "copied" with its reason.
struct Insertion {
  std::string outcome;
  std::optional<std::string> reason;
};
Result<Insertion> insert_text(Services& services, const std::string& text);

// The main window closes or loses focus: a composer dictation is cancelled.
void on_main_window_left(Services& services);

}  // namespace corvalune::dictation
