// Dictation on a real X display (an Xvfb of its own): a small GTK text field has the keyboard focus and
// the clipboard holds some earlier text. The real key watch sees the right Alt key held (synthesised with
// XTest), which starts a dictation in the real capture-service stand-in; releasing it stops the
// dictation, and the stand-in's scripted final text must appear in the field, pasted through the
// clipboard. Afterwards the clipboard must hold the earlier text again. The application's windows live in
// the real GTK shell, so the dictation panel is a real GTK window: it must show while the key is held
// and never take the keyboard from the field. Then the field becomes a password field: dictated text
// must stay on the clipboard with the reason "secure_field", found through the accessibility bus that
// the private session bus (ctest runs this under dbus-run-session) starts for GTK. Before that, another
// client holds the keyboard grabbed as a password prompt does: the text stays on the clipboard with the
// reason "secure_input".
//
// Exit status 0 on success, 1 on a failure (with the reason on stderr), 77 when there is no display.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include <gtk/gtk.h>

#include "app_config/assets/asset_table.h"
#include "app_config/assets/serve.h"
#include "app_config/context.h"
#include "app_window/windows.h"
#include "base/clock.h"
#include "base/environment.h"
#include "dictation/dictation.h"
#include "dictation/texts.h"
#include "lib/command_registry.h"
#include "platform/accessibility_focus.h"
#include "platform/x11_input.h"
#include "shell/gtk_shell.h"
#include "standin_process/standin_process.h"
#include "storage_startup/gate.h"
#include "store/settings.h"
#include "store/store_handle.h"
#include "support/fake_shell.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "ui_language/ui_language.h"

// Last: their macros (None, True, Status) reach every header included after them.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace {

using namespace corvalune;
using namespace std::chrono_literals;

constexpr const char* kEarlierText = "Earlier clipboard text";

// What the main (GTK) thread shows the test thread, sampled every few milliseconds.
struct Sampled {
  std::mutex mutex;
  std::string field_text;
  std::atomic<bool> field_focused{false};
  // Set by the test once the field has the focus; from then on any loss of it is remembered.
  std::atomic<bool> watching_focus{false};
  std::atomic<bool> focus_lost{false};
  GtkWidget* window = nullptr;
  GtkWidget* entry = nullptr;
};

// Turns the field into a password field (or back) and empties it, on the GTK thread.
void set_password_field(Sampled& sampled, bool password) {
  // GLib queues the change under a lock the thread sanitizer does not see: the release and the acquire
  // make the handoff visible to it.
  struct Change {
    Sampled* sampled;
    bool password;
    std::atomic<bool> posted{false};
  };
  auto* posted = new Change{&sampled, password};
  posted->posted.store(true, std::memory_order_release);
  g_idle_add(
      +[](gpointer data) {
        auto* change = static_cast<Change*>(data);
        (void)change->posted.load(std::memory_order_acquire);
        gtk_entry_set_visibility(GTK_ENTRY(change->sampled->entry), !change->password);
        gtk_entry_set_text(GTK_ENTRY(change->sampled->entry), "");
        delete change;
        return G_SOURCE_REMOVE;
      },
      posted);
}

// The process's own session, as the program entry reads it.
base::Environment session_environment() {
  auto variable = [](const char* name) -> base::Variable {
    const char* value = std::getenv(name);
    return value ? base::Variable(value) : std::nullopt;
  };
  base::Environment environment;
  environment.set("XDG_RUNTIME_DIR", variable("XDG_RUNTIME_DIR"));
  environment.set("DBUS_SESSION_BUS_ADDRESS", variable("DBUS_SESSION_BUS_ADDRESS"));
  environment.set("AT_SPI_BUS_ADDRESS", variable("AT_SPI_BUS_ADDRESS"));
  return environment;
}

// Whether the display's input focus is the field's window. A keyboard grab (the dictation's probe for
// a prompt that holds the keyboard takes one for an instant) leaves the focus where it is, while the
// toolkit reports the window inactive for the grab's length: losing the focus is judged by the display.
bool display_focus_on(GtkWidget* window) {
  GdkWindow* own = gtk_widget_get_window(window);
  if (!own) return false;
  Window focus = None;
  int revert = 0;
  XGetInputFocus(GDK_DISPLAY_XDISPLAY(gdk_window_get_display(own)), &focus, &revert);
  return focus == GDK_WINDOW_XID(own);
}

gboolean sample(gpointer data) {
  auto* sampled = static_cast<Sampled*>(data);
  sampled->field_focused =
      gtk_window_is_active(GTK_WINDOW(sampled->window)) && gtk_widget_is_focus(sampled->entry);
  if (sampled->watching_focus && !(display_focus_on(sampled->window) && gtk_widget_is_focus(sampled->entry))) {
    sampled->focus_lost = true;
  }
  std::lock_guard lock(sampled->mutex);
  sampled->field_text = gtk_entry_get_text(GTK_ENTRY(sampled->entry));
  return G_SOURCE_CONTINUE;
}

int failure(const std::string& why) {
  std::fprintf(stderr, "dictation_x11_host: %s\n", why.c_str());
  return 1;
}

// The test itself, on its own thread while GTK's loop runs on the main thread.
int run_test(Sampled& sampled, shell::Shell& real_shell) {
  testing::TempDir temp;
  std::shared_ptr<store::StoreHandle> store(testing::open_store(temp.path()));
  if (!store || !store->is_open()) return failure("the store did not open");
  if (!store::save_setting(*store, dictation::kEnabledSetting, "on")) return failure("setting not written");

  shell::ShellRef shell;
  shell.set(&real_shell);
  storage_startup::Gate gate;
  base::Slot<ui_language::UiLanguageState> language;
  language.set(std::make_shared<ui_language::UiLanguageState>(ui_language::UiLanguagePreference::english));
  app_window::Windows windows{shell, gate, language};
  base::Slot<store::StoreHandle> store_slot;
  store_slot.set(store);
  base::Slot<dictation::Dictation> dictation_slot;
  dictation_slot.set(std::make_shared<dictation::Dictation>());
  // The clipboard's restore waits on this clock, so the paste is read before the earlier text returns.
  base::ManualClock clock(1'700'000'000'000);
  base::ScopedClockOverride installed(clock);

  auto standin = testing::start_ready(temp.path().string());
  if (!standin.process || !standin.ready) return failure("the capture stand-in did not start");
  testing::StandIn& service = *standin.process;
  dictation::Services services{shell,
                               windows,
                               store_slot,
                               language,
                               dictation_slot,
                               [&service](const nlohmann::json& command) -> Result<void> {
                                 service.send_json(command);
                                 return ok();
                               },
                               {},
                               {},
                               // A busy machine can hold one bus call past the reader's usual 200 ms, and a
                               // focus that is not read in time is pasted into (an unknown focus is not
                               // a secure field): the checks below are of what a field that was read
                               // brings about, so the reader here waits as long as the bus needs.
                               [] {
                                 return platform::read_accessible_focus(
                                     session_environment(),
                                     {.budget = std::chrono::seconds(20), .call_timeout = std::chrono::seconds(10)});
                               }};
  // The reader: every dictation event of the service goes to the session, as the capture bridge hands it.
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    while (reading) {
      if (auto event = service.next("dictation", nullptr, 100ms)) {
        dictation::apply_event(services, event->value("state", ""), event->value("text", ""));
      }
    }
  });
  auto finish = [&](int status) {
    dictation_slot.get()->stop();
    reading = false;
    reader.join();
    return status;
  };

  if (!testing::eventually([&] { return sampled.field_focused.load(); }, 20s)) {
    return finish(failure("the text field never got the keyboard focus"));
  }
  if (platform::x11::input_focus() != platform::x11::Focus::window) {
    return finish(failure("the display reports no focused window"));
  }
  if (auto watching = dictation::start_hotkey_watch(services); !watching) {
    return finish(failure("the key watch did not start: " + watching.error().text()));
  }
  if (!dictation::hotkey_watching(services)) return finish(failure("the state does not report the watch"));
  sampled.watching_focus = true;

  // Hold the right Alt key: the watch starts a system dictation, the service starts listening.
  if (auto pressed = platform::x11::send_key(platform::x11::Key::alt_right, true); !pressed) {
    return finish(failure("XTest could not press the key: " + pressed.error().text()));
  }
  auto session_is = [&](dictation::Session::Kind kind) {
    auto session = dictation_slot.get()->session();
    return session && session->kind == kind;
  };
  if (!testing::eventually([&] { return session_is(dictation::Session::Kind::system); }, 10s)) {
    return finish(failure("holding the key started no dictation"));
  }
  if (!testing::eventually([&] { return real_shell.is_visible(dictation::kPanelLabel); }, 20s)) {
    return finish(failure("the dictation panel did not show"));
  }

  // Let go: the service decodes and sends its final text, which is pasted into the field.
  (void)platform::x11::send_key(platform::x11::Key::alt_right, false);
  const std::string expected = "Scripted dictation from the capture stand-in (en).";
  const bool typed = testing::eventually(
      [&] {
        std::lock_guard lock(sampled.mutex);
        return sampled.field_text == expected;
      },
      20s);
  if (!typed) {
    std::lock_guard lock(sampled.mutex);
    return finish(failure("the field holds \"" + sampled.field_text + "\""));
  }
  if (!session_is(dictation::Session::Kind::idle)) return finish(failure("the session did not end"));
  if (!testing::eventually([&] { return !real_shell.is_visible(dictation::kPanelLabel); }, 10s)) {
    return finish(failure("the dictation panel stayed after the final text"));
  }
  if (sampled.focus_lost)
    return finish(failure("the text field lost the keyboard focus during the dictation"));

  // The earlier text comes back once the restore delay has passed. The field may show the pasted text
  // before the dictation has counted the delay from its keystroke, so the clock is moved on by the delay
  // at each look rather than once.
  auto clipboard = dictation_slot.get()->clipboard();
  if (!clipboard) return finish(failure("no clipboard: " + clipboard.error().text()));
  const bool restored = testing::eventually(
      [&] {
        clock.advance(400ms);
        auto text = (*clipboard)->read_text();
        return text && *text == kEarlierText;
      },
      10s);
  if (!restored) {
    auto text = (*clipboard)->read_text();
    return finish(failure("the clipboard holds \"" + text.value_or("(unreadable)") + "\""));
  }

  // Which key changes start and stop a dictation, with the service replaced by a recorder. Each case ends
  // with the changes that must send something, so a wrong send of an earlier change shows up before it.
  std::mutex sends_mutex;
  std::vector<std::string> sends;
  services.send = [&](const nlohmann::json& command) -> Result<void> {
    std::lock_guard lock(sends_mutex);
    sends.push_back(command.value("command", ""));
    return ok();
  };
  using platform::x11::Key;
  struct KeyCase {
    const char* what;
    const char* hotkey;
    const char* enabled;
    std::vector<std::pair<Key, bool>> changes;
    std::vector<std::string> expected;
  };
  const std::vector<std::string> start_stop = {"dictate_start", "dictate_stop"};
  const std::vector<KeyCase> key_cases = {
      {"the left twin alone does nothing",
       "right-option",
       "on",
       {{Key::alt_left, true}, {Key::alt_left, false}, {Key::alt_right, true}, {Key::alt_right, false}},
       start_stop},
      {"another key while held sends nothing more",
       "right-option",
       "on",
       {{Key::alt_right, true}, {Key::shift_right, true}, {Key::shift_right, false}, {Key::alt_right, false}},
       start_stop},
      {"the held left twin keeps the modifier down",
       "right-option",
       "on",
       {{Key::alt_left, true},
        {Key::alt_right, true},
        {Key::alt_right, false},
        {Key::alt_left, false},
        {Key::alt_right, true},
        {Key::alt_right, false}},
       start_stop},
      {"another chosen key counts at once",
       "right-shift",
       "on",
       {{Key::alt_right, true}, {Key::alt_right, false}, {Key::shift_right, true}, {Key::shift_right, false}},
       start_stop},
      {"switched off, keys are ignored",
       "right-option",
       "off",
       {{Key::alt_right, true}, {Key::alt_right, false}},
       {}},
  };
  // A second watch sees the same raw events as dictation's: once it has seen a case's last change, the
  // server has delivered them all to dictation's watch too.
  std::atomic<int> observed{0};
  auto observer = platform::x11::KeyWatch::start(
      "test-key-observer", [&observed](Key, bool, platform::x11::KeyWatch::Held) { ++observed; }, 5s);
  if (!observer) return finish(failure("no observing key watch: " + observer.error().message()));
  for (const KeyCase& c : key_cases) {
    dictation_slot.get()->end_session();
    {
      std::lock_guard lock(sends_mutex);
      sends.clear();
    }
    (void)store::save_setting(*store, dictation::kHotkeySetting, c.hotkey);
    (void)store::save_setting(*store, dictation::kEnabledSetting, c.enabled);
    const int observed_before = observed.load();
    for (const auto& [key, down] : c.changes) {
      if (auto sent = platform::x11::send_key(key, down); !sent)
        return finish(failure(c.what + (": " + sent.error().text())));
    }
    std::vector<std::string> wanted = c.expected;
    if (wanted.empty()) {
      // Nothing may come of the ignored keys: switched on again, the same key dictates once more. The
      // setting is read when dictation's watch handles a key, so it stays off until that watch has had
      // the ignored keys: delivered (the observer saw them) and a moment for its thread to read them.
      const auto all_changes = static_cast<int>(c.changes.size());
      (void)testing::eventually([&] { return observed.load() - observed_before >= all_changes; }, 10s);
      const bool quiet = !testing::eventually([&] {
        std::lock_guard lock(sends_mutex);
        return !sends.empty();
      }, 300ms);
      if (!quiet) return finish(failure(std::string(c.what) + ": a switched-off key dictated"));
      (void)store::save_setting(*store, dictation::kEnabledSetting, "on");
      (void)platform::x11::send_key(Key::alt_right, true);
      (void)platform::x11::send_key(Key::alt_right, false);
      wanted = start_stop;
    }
    auto recorded = [&] {
      std::lock_guard lock(sends_mutex);
      return sends;
    };
    (void)testing::eventually([&] { return recorded().size() >= wanted.size(); }, 10s);
    if (recorded() != wanted) {
      std::string got;
      for (const auto& name : recorded()) got += name + " ";
      return finish(failure(std::string(c.what) + ": sent " + got));
    }
  }

  // Someone copies after the paste: the restore must leave their content alone.
  auto ours = platform::x11::Clipboard::start("test-clipboard-a");
  auto theirs = platform::x11::Clipboard::start("test-clipboard-b");
  if (!ours || !theirs) return finish(failure("no second clipboard owner"));
  auto before = (*ours)->snapshot();
  auto put = (*ours)->set_text("Pasted text", true);
  if (!before || !put) return finish(failure("the clipboard could not be taken"));
  if (!(*theirs)->set_text("Copied meanwhile", false))
    return finish(failure("the other owner could not copy"));
  if ((*ours)->restore_if_unchanged(*put, *before) != Result<bool>(false)) {
    return finish(failure("a restore went over another program's copy"));
  }
  if ((*ours)->read_text() != Result<std::string>(std::string("Copied meanwhile"))) {
    return finish(failure("the other program's copy was lost"));
  }

  // A password field has the focus: the final text is only put on the clipboard, and nothing is typed.
  // The events go to a recording shell; the panel does not matter here.
  testing::FakeShell recording;
  shell::ShellRef recording_ref;
  recording_ref.set(&recording);
  app_window::Windows recording_windows{recording_ref, gate, language};
  dictation::Services recorded{recording_ref,
                               recording_windows,
                               store_slot,
                               language,
                               dictation_slot,
                               services.send,
                               {},
                               {},
                               services.accessible_focus};
  // The event the final text `text` gave: the last one emitted for it.
  auto final_event = [&](const std::string& text) -> std::optional<nlohmann::json> {
    dictation::apply_event(recorded, "ready", text);
    std::optional<nlohmann::json> last;
    for (const auto& emitted : recording.emitted()) {
      auto payload = nlohmann::json::parse(emitted.payload);
      if (emitted.event == dictation::kDictationEvent && payload.value("text", "") == text) last = payload;
    }
    return last;
  };
  // On a busy machine the bus may not tell in time what has the focus; the words are then copied and
  // nothing is typed ("no_text_field"), so the text is dictated again until the check could tell.
  const nlohmann::json undecided = {{"outcome", "copied"}, {"reason", "no_text_field"}};
  auto decided_event = [&](const std::string& text) {
    std::optional<nlohmann::json> event;
    (void)testing::eventually(
        [&] {
          event = final_event(text);
          return !event || event->value("insertion", nlohmann::json()) != undecided;
        },
        20s);
    return event;
  };
  auto focus_becomes = [&](platform::AccessibleFocus wanted) {
    return testing::eventually(
        [&] { return platform::read_accessible_focus(session_environment()) == wanted; }, 20s);
  };
  // A password prompt holds the keyboard grabbed, as pinentry does: the text is only put on the clipboard
  // with the reason "secure_input". The prompt is a client of its own on the same display.
  {
    Display* prompt = XOpenDisplay(nullptr);
    if (!prompt) return finish(failure("no second display connection for the prompt"));
    const int grabbed =
        XGrabKeyboard(prompt, DefaultRootWindow(prompt), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    XSync(prompt, False);
    if (grabbed != GrabSuccess) {
      XCloseDisplay(prompt);
      return finish(failure("the prompt could not grab the keyboard"));
    }
    const std::string held = "Words while a prompt holds the keyboard";
    const auto during = final_event(held);
    XUngrabKeyboard(prompt, CurrentTime);
    XCloseDisplay(prompt);
    const nlohmann::json copied = {{"outcome", "copied"}, {"reason", "secure_input"}};
    if (!during || during->value("insertion", nlohmann::json()) != copied)
      return finish(failure("dictation while a prompt holds the keyboard reported " +
                            (during ? during->dump() : "nothing")));
    if ((*clipboard)->read_text() != Result<std::string>(held))
      return finish(failure("the text dictated under the prompt is not on the clipboard"));
  }

  set_password_field(sampled, true);
  if (!focus_becomes(platform::AccessibleFocus::password_field))
    return finish(failure("the accessibility bus never reported the password field"));
  const std::string secret = "Secret dictated words";
  const auto refused = decided_event(secret);
  const nlohmann::json copied = {{"outcome", "copied"}, {"reason", "secure_field"}};
  if (!refused || refused->value("insertion", nlohmann::json()) != copied)
    return finish(
        failure("dictation into a password field reported " + (refused ? refused->dump() : "nothing")));
  if ((*clipboard)->read_text() != Result<std::string>(secret))
    return finish(failure("the password field's text is not on the clipboard"));
  // A bus that cannot tell in time what has the focus: the field may be the password field, so the words
  // are copied and not typed.
  {
    const auto focus_reader = recorded.accessible_focus;
    recorded.accessible_focus = [] { return platform::AccessibleFocus::unknown; };
    const std::string unsure = "Words while the bus cannot tell";
    const auto held_back = final_event(unsure);
    recorded.accessible_focus = focus_reader;
    if (!held_back || held_back->value("insertion", nlohmann::json()) != undecided)
      return finish(failure("dictation while the bus could not tell the field reported " +
                            (held_back ? held_back->dump() : "nothing")));
  }

  // Back to an ordinary field: the next text is pasted, and it is all the field holds, so no keystroke
  // for the secret text was ever typed.
  set_password_field(sampled, false);
  if (!focus_becomes(platform::AccessibleFocus::other))
    return finish(failure("the accessibility bus never reported the ordinary field"));
  const std::string visible = "Visible dictated words";
  const auto pasted = decided_event(visible);
  if (!pasted || pasted->value("insertion", nlohmann::json()) != nlohmann::json{{"outcome", "inserted"}})
    return finish(failure("dictation into the field reported " + (pasted ? pasted->dump() : "nothing")));
  const bool only_visible = testing::eventually(
      [&] {
        std::lock_guard lock(sampled.mutex);
        return sampled.field_text == visible;
      },
      20s);
  if (!only_visible) {
    std::lock_guard lock(sampled.mutex);
    return finish(failure("after the password field, the field holds \"" + sampled.field_text + "\""));
  }
  return finish(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY") || !gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "skipped: no X display\n");
    return 77;
  }
  // The application's shell with its own pages; its main window stays hidden so the field keeps the focus.
  shell::Shell* shell_ptr = nullptr;
  Sampled sampled;
  std::optional<std::thread> test;
  std::atomic<int> status{1};
  const std::string policy = app_config::content_security_policy(app_config::bridge_origins(std::nullopt));
  shell::ShellConfig config;
  config.main_window.label = "main";
  config.main_window.page = "dictation.html?lang=en";
  config.main_window.visible = false;
  config.main_window.focused = false;
  config.is_allowed = [](std::string_view command, std::string_view label) {
    return lib::command_permissions().is_allowed(command, label);
  };
  config.page_scripts = app_config::shell_scripts();
  config.serve_asset = [policy](std::string_view path) { return app_config::serve_asset(path, policy); };
  config.command_handler = [](command::CommandCall) { return false; };
  config.on_app_event = [&](const shell::AppEvent& event) {
    if (event.kind != shell::AppEvent::Kind::ready) return;
    test.emplace([&] {
      status = run_test(sampled, *shell_ptr);
      shell_ptr->request_exit(status);
    });
  };
  auto created = shell::make_gtk_shell(std::move(config));
  if (!created) {
    std::fprintf(stderr, "skipped: %s\n", created.error().text().c_str());
    return 77;
  }
  shell_ptr = created->get();

  sampled.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(sampled.window), 320, 60);
  sampled.entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(sampled.window), sampled.entry);
  g_signal_connect(sampled.window, "map-event", G_CALLBACK(+[](GtkWidget* window, GdkEvent*, gpointer entry) {
                     gtk_window_present(GTK_WINDOW(window));
                     gdk_window_focus(gtk_widget_get_window(window), GDK_CURRENT_TIME);
                     gtk_widget_grab_focus(GTK_WIDGET(entry));
                     return FALSE;
                   }),
                   sampled.entry);
  gtk_widget_show_all(sampled.window);
  // The earlier clipboard content, owned by this GTK program like any other application's.
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), kEarlierText, -1);
  g_timeout_add(10, sample, &sampled);

  const int code = shell_ptr->run();
  if (test) test->join();
  return code == 0 ? status.load() : code;
}
