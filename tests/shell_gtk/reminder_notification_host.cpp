// The meeting reminder's desktop notification through the GTK shell and libnotify, on a session bus of
// its own (ctest runs this under dbus-run-session and an Xvfb of its own):
//   reminder_notification_host <fake_notification_server>
// The application's reminder code runs on the real GTK shell, except that the shell refuses to create
// the reminder panel, so the reminder falls back to a notification. The fake notification service on
// the bus (tests/shell_gtk/fake_notification_server.cpp) records what it is sent: the reminder's title,
// body and accept button. A press on that button, sent back over the bus as a notification service
// sends it, must accept the meeting: its join link goes to the browser and the reminder is settled.
// Exit 0 when all holds, 1 on a failure (each printed), 77 when a display or a session bus is missing.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "app_config/assets/asset_table.h"
#include "base/clock.h"
#include "calendar/component.h"
#include "calendar/manager.h"
#include "calendar/reminder_watch.h"
#include "integrations/component.h"
#include "lib/component.h"
#include "lib/services.h"
#include "meeting_continuity/component.h"
#include "shell/gtk_shell.h"
#include "sidecar/state.h"
#include "ui_language/ui_language.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using corvalune::Result;
namespace shell = corvalune::shell;

constexpr int kSkip = 77;
constexpr std::string_view kJoinLink = "https://zoom.us/j/5550005";

// The GTK shell as the application has it, except that the meeting reminder panel cannot be created.
class PanelRefusingShell final : public shell::Shell {
 public:
  explicit PanelRefusingShell(shell::Shell& real) : real_(real) {}

  int run() override { return real_.run(); }
  void request_exit(int code) override { real_.request_exit(code); }
  Result<void> post_to_main(std::function<void()> task) override {
    return real_.post_to_main(std::move(task));
  }
  Result<void> create_window(const shell::WindowOptions& options) override {
    if (options.label == "meeting-reminder") return corvalune::fail(corvalune::uncoded, "the panel is refused in this test");
    return real_.create_window(options);
  }
  bool has_window(std::string_view label) const override { return real_.has_window(label); }
  bool is_visible(std::string_view label) const override { return real_.is_visible(label); }
  Result<void> show_window(std::string_view label) override { return real_.show_window(label); }
  Result<void> hide_window(std::string_view label) override { return real_.hide_window(label); }
  Result<void> focus_window(std::string_view label) override { return real_.focus_window(label); }
  Result<void> unminimize_window(std::string_view label) override { return real_.unminimize_window(label); }
  Result<void> close_window(std::string_view label) override { return real_.close_window(label); }
  Result<void> set_window_title(std::string_view label, std::string_view title) override {
    return real_.set_window_title(label, title);
  }
  Result<void> set_window_size(std::string_view label, int width, int height) override {
    return real_.set_window_size(label, width, height);
  }
  Result<void> set_window_position(std::string_view label, int x, int y) override {
    return real_.set_window_position(label, x, y);
  }
  Result<void> center_window(std::string_view label) override { return real_.center_window(label); }
  Result<void> set_always_on_top(std::string_view label, bool on_top) override {
    return real_.set_always_on_top(label, on_top);
  }
  Result<void> set_visible_on_all_workspaces(std::string_view label, bool all) override {
    return real_.set_visible_on_all_workspaces(label, all);
  }
  Result<void> set_focusable(std::string_view label, bool focusable) override {
    return real_.set_focusable(label, focusable);
  }
  std::vector<shell::Monitor> monitors() const override { return real_.monitors(); }
  std::optional<std::pair<int, int>> pointer_position() const override { return real_.pointer_position(); }
  std::optional<shell::WindowBounds> window_bounds(std::string_view label) const override {
    return real_.window_bounds(label);
  }
  Result<void> emit(std::string_view event, std::string payload_json,
                    std::optional<std::string_view> label) override {
    return real_.emit(event, std::move(payload_json), label);
  }
  Result<void> set_tray(const shell::TrayModel& tray) override { return real_.set_tray(tray); }
  shell::TrayModel tray() const override { return real_.tray(); }
  Result<void> notify(const shell::Notification& notification) override { return real_.notify(notification); }
  Result<bool> request_notification_permission() override { return real_.request_notification_permission(); }
  std::optional<std::filesystem::path> open_file_dialog(const shell::FileFilter& filter) override {
    return real_.open_file_dialog(filter);
  }
  std::optional<std::filesystem::path> save_file_dialog(
      std::string_view default_name, const std::vector<shell::FileFilter>& filters) override {
    return real_.save_file_dialog(default_name, filters);
  }
  void show_message_dialog(const shell::MessageDialog& dialog) override { real_.show_message_dialog(dialog); }
  std::optional<std::string> page_address() const override { return real_.page_address(); }
  void message_dialog(std::string_view title, std::string_view message) override {
    real_.message_dialog(title, message);
  }
  Result<void> open_url(std::string_view url) override { return real_.open_url(url); }
  Result<void> enable_autostart() override { return real_.enable_autostart(); }
  Result<void> disable_autostart() override { return real_.disable_autostart(); }
  Result<bool> autostart_enabled() const override { return real_.autostart_enabled(); }
  std::string_view backend_name() const override { return real_.backend_name(); }

 private:
  shell::Shell& real_;
};

// Waits (in short slices) until `probe` answers, for at most 20 s.
template <class F>
auto poll_until(F probe) -> decltype(probe()) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (true) {
    if (auto value = probe()) return value;
    if (std::chrono::steady_clock::now() > deadline) return {};
    std::this_thread::sleep_for(50ms);
  }
}

// One call to the fake notification service's test interface; none when it does not answer.
std::optional<std::string> fake_call(GDBusConnection* bus, const char* method, GVariant* parameters) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                  "org.corvalune.FakeNotifications", method, parameters, nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!reply) {
    g_error_free(error);
    return std::nullopt;
  }
  std::string text;
  if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(s)"))) {
    const gchar* value = nullptr;
    g_variant_get(reply, "(&s)", &value);
    text = value;
  }
  g_variant_unref(reply);
  return text;
}

struct Application {
  corvalune::lib::Services services;
  corvalune::calendar::Lifecycle* view = nullptr;
  std::shared_ptr<corvalune::calendar::CalendarManager> calendar;
  std::mutex opened_mutex;
  std::vector<std::string> opened;

  bool link_opened() {
    std::lock_guard lock(opened_mutex);
    return opened == std::vector<std::string>{std::string(kJoinLink)};
  }
  corvalune::calendar::CalendarState state() {
    return calendar->state().with_locked([](corvalune::calendar::CalendarState& s) { return s; });
  }
};

void check(Application& app, GDBusConnection* bus, std::vector<std::string>& failures) {
  namespace calendar = corvalune::calendar;
  if (!poll_until([&] { return fake_call(bus, "Sent", nullptr); })) {
    failures.push_back("the fake notification service did not come up on the bus");
    return;
  }
  // A meeting that started a minute ago is due, and the reminder is presented.
  const std::int64_t now = corvalune::base::clock().unix_millis();
  calendar::CalendarMeeting meeting;
  meeting.key = "notified-1";
  meeting.title = "Budget review <b>Q3</b>";
  meeting.start_ms = now - 60'000;
  meeting.end_ms = now + 30 * 60'000;
  meeting.join_url = std::string(kJoinLink);
  meeting.join_available = true;
  app.calendar->state().with_locked([&](calendar::CalendarState& state) {
    state.connected = true;
    state.upcoming = {meeting};
  });
  if (!app.calendar->take_due(now)) {
    failures.push_back("the meeting was not due");
    return;
  }
  corvalune::calendar::present_meeting_reminder(*app.view, meeting);

  // The notification reaches the service on the bus with the reminder's title, body and button.
  auto sent = poll_until([&]() -> std::optional<nlohmann::json> {
    auto text = fake_call(bus, "Sent", nullptr);
    if (!text) return std::nullopt;
    auto list = nlohmann::json::parse(*text, nullptr, false);
    if (!list.is_array() || list.empty()) return std::nullopt;
    return list;
  });
  if (!sent) {
    failures.push_back("no notification was sent on the session bus");
    return;
  }
  if (sent->size() != 1) failures.push_back(fmt::format("{} notifications were sent, not 1", sent->size()));
  const nlohmann::json& note = sent->front();
  if (note.value("summary", "") != "Meeting starting now")
    failures.push_back("the title is " + note.value("summary", std::string("(none)")));
  const std::string body = note.value("body", "");
  if (!body.starts_with("Budget review <b>Q3</b>\n") ||
      !body.ends_with(" · Join now and start listening?\nTell everyone and get permission before recording."))
    failures.push_back("the body is " + body);
  const nlohmann::json actions = {"default", "Meeting starting now", "calendar-accept", "Join & Listen"};
  if (note.value("actions", nlohmann::json()) != actions)
    failures.push_back("the actions are " + note.value("actions", nlohmann::json()).dump());
  // The main window shows the reminder instead of the panel, and says why.
  auto waiting = poll_until([&] {
    const auto state = app.state();
    return state.prompt_in_app &&
                   state.status ==
                       "Reminder popup unavailable · opened Corvalune and sent a system notification"
               ? std::optional(true)
               : std::nullopt;
  });
  if (!waiting) failures.push_back("the main window does not show the reminder: " + app.state().status);

  // The person presses the accept button: the meeting is joined and the reminder settled.
  const guint32 id = note.value("id", 0u);
  if (!fake_call(bus, "Press", g_variant_new("(us)", id, "calendar-accept"))) {
    failures.push_back("the button could not be pressed");
    return;
  }
  if (!poll_until(
          [&] { return app.link_opened() && !app.state().pending ? std::optional(true) : std::nullopt; })) {
    failures.push_back("the accept button did not reach the reminder: " + app.state().status);
    return;
  }
  // Listening starts after the link opens; the status says so once it has.
  const std::string listening = "Meeting opened · waiting for capture confirmation";
  if (!poll_until([&] { return app.state().status == listening ? std::optional(true) : std::nullopt; }))
    failures.push_back("after the accept the status is " + app.state().status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fmt::print(stderr, "usage: reminder_notification_host <fake_notification_server>\n");
    return 2;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    fmt::print("skipped: no session bus: {}\n", error->message);
    return kSkip;
  }

  Application app;
  std::optional<std::jthread> checker;
  shell::ShellConfig config;
  config.main_window.label = "main";
  config.main_window.title = "Corvalune";
  config.main_window.width = 880;
  config.main_window.height = 680;
  config.is_allowed = [](std::string_view, std::string_view) { return false; };
  config.serve_asset = [](std::string_view) {
    shell::AssetResponse response;
    response.content_type = "text/html; charset=utf-8";
    response.body = "<!doctype html><html><body><p>Corvalune</p></body></html>";
    return response;
  };
  config.page_scripts = corvalune::app_config::shell_scripts();
  config.command_handler = [](corvalune::command::CommandCall) { return false; };

  auto made = shell::make_gtk_shell(std::move(config));
  if (!made) {
    if (made.error().text().starts_with("no display")) {
      fmt::print("skipped: {}\n", made.error().text());
      return kSkip;
    }
    fmt::print(stderr, "FAILED: {}\n", made.error().text());
    return 1;
  }
  std::unique_ptr<shell::Shell> gtk = std::move(*made);
  PanelRefusingShell refusing(*gtk);

  // The calendar's view, built after the integrations' and the briefings' as start-up builds it.
  if (auto integrations = corvalune::lib::ModuleLine<corvalune::integrations::kModule>::view(app.services);
      !integrations) {
    fmt::print(stderr, "FAILED: the integrations' view: {}\n", integrations.error().text());
    return 1;
  }
  if (auto briefings = corvalune::lib::ModuleLine<corvalune::meeting_continuity::kModule>::view(app.services);
      !briefings) {
    fmt::print(stderr, "FAILED: the briefings' view: {}\n", briefings.error().text());
    return 1;
  }
  auto view = corvalune::lib::ModuleLine<corvalune::calendar::kModule>::view(app.services);
  if (!view) {
    fmt::print(stderr, "FAILED: the calendar's view: {}\n", view.error().text());
    return 1;
  }
  app.view = *view;

  // The fake notification service, a program of its own on this bus.
  pid_t server = 0;
  char* server_argv[] = {argv[1], nullptr};
  if (posix_spawn(&server, argv[1], nullptr, nullptr, server_argv, environ) != 0) {
    fmt::print(stderr, "FAILED: could not start {}\n", argv[1]);
    return 1;
  }

  auto& services = app.services;
  services.shell.set(&refusing);
  services.ui_language.set(std::make_shared<corvalune::ui_language::UiLanguageState>(
      corvalune::ui_language::UiLanguagePreference::english));
  auto capture = std::make_shared<corvalune::sidecar::CaptureState>();
  capture->with_record([](corvalune::sidecar::CaptureStateRecord& record) {
    record.phase = corvalune::sidecar::Phase::ready;
  });
  services.capture_state.set(capture);
  corvalune::calendar::Hooks hooks;
  hooks.publish = [](std::string_view, const std::string&) {};
  hooks.local_service_present = [] { return false; };
  hooks.open_link = [&app](const std::string& url) -> Result<void> {
    std::lock_guard lock(app.opened_mutex);
    app.opened.push_back(url);
    return corvalune::ok();
  };
  hooks.start_listening = [] { return Result<bool>(true); };
  hooks.is_recording = [] { return false; };
  char data_dir[] = "/tmp/corvalune-notification-XXXXXX";
  if (!mkdtemp(data_dir)) return 1;
  app.calendar = std::make_shared<corvalune::calendar::CalendarManager>(data_dir, std::move(hooks));
  app.view->manager.set(app.calendar);

  int status = 1;
  std::vector<std::string> failures;
  // The checks run on a worker while the main loop turns: the panel, the notification and its answer
  // all go through the main thread.
  (void)refusing.post_to_main([&] {
    checker.emplace([&] {
      check(app, bus, failures);
      refusing.request_exit(failures.empty() ? 0 : 1);
    });
  });
  status = refusing.run();
  checker.reset();
  for (const auto& failure : failures) fmt::print(stderr, "FAILED: {}\n", failure);
  if (failures.empty() && status == 0) fmt::print("reminder notification host: all checks passed\n");

  services.shell.set(nullptr);
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  std::filesystem::remove_all(data_dir);
  g_object_unref(bus);
  return failures.empty() ? status : 1;
}
