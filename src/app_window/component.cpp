/*
 * Assembles the window services from the shared registry and shows the main window shortly after
 * start. A short-lived thread does the waiting, then hands the actual window change to the shell's
 * main thread. Lifecycle owns that thread, so stopping it goes through the same object that
 * started it.
 */
#include "app_window/component.h"

#include <chrono>

#include <fmt/format.h>

#include "base/ignore_failure.h"
#include "ui_language/component.h"

namespace corvalune::app_window {
namespace {

// Delay before the main window is put into its full form and shown.
constexpr auto kStartupWindowDelay = std::chrono::milliseconds(100);

}  // namespace

Result<std::unique_ptr<Windows>> build_windows(const base::ServiceRegistry& shared) {
  auto [shell, gate, language] =
      TRY((shared.take<shell::ShellRef, storage_startup::Gate, base::Slot<ui_language::UiLanguageState>>()));
  return std::unique_ptr<Windows>(new Windows{.shell = shell, .gate = gate, .language = language});
}

void provide_windows(base::ServiceRegistry& shared, Windows& windows) {
  shared.provide(windows);
}

Result<std::unique_ptr<Lifecycle>> build_lifecycle(const base::ServiceRegistry& shared) {
  auto [shell, windows, language] =
      TRY((shared.take<shell::ShellRef, Windows, ui_language::LanguageApplied>()));
  return std::unique_ptr<Lifecycle>(new Lifecycle{.shell = shell, .windows = windows, .language = language});
}

Result<void> start_startup_window_thread(Lifecycle& lifecycle, const base::StartContext&) {
  // The thread borrows shell and windows by reference, so both must outlive it.
  lifecycle.startup_window = std::make_unique<base::NamedThread>(
      "startup-window", [&shell = lifecycle.shell, &windows = lifecycle.windows](std::stop_token stop) {
        // A stop during the wait ends the thread before anything is posted.
        if (!base::sleep_unless_stopped(stop, kStartupWindowDelay)) return;
        // The posted task holds its own reference to windows and may run after this thread has
        // ended.
        base::ignore_failure(shell().post_to_main([&windows] {
          if (auto shown = set_main_window_mode(windows, false); !shown) {
            fmt::print(stderr, "[corvalune] show the main window: {}\n", shown.error().text());
          }
        }),
                             "after exit nobody shows the window");
      });
  return ok();
}

// Does nothing if the thread was never started or is already stopped. Requesting the stop first
// cuts the wait short before the join.
void stop_startup_window_thread(Lifecycle& lifecycle) {
  if (!lifecycle.startup_window) return;
  lifecycle.startup_window->request_stop();
  lifecycle.startup_window.reset();  // joins
}

}  // namespace corvalune::app_window
