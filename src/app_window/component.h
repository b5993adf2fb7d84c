#pragma once
// The main window's part in start-up: shortly after the interface language is applied, the main window
// is put into its full form and shown, from a short thread (joined at exit).

#include <memory>

#include "app_window/windows.h"
#include "base/component.h"
#include "base/thread.h"
#include "shell/shell.h"

namespace corvalune::app_window {

// What the component reaches (owned by the application).
struct Lifecycle {
  const shell::ShellRef& shell;
  Windows& windows;
  std::unique_ptr<base::NamedThread>& startup_window;
};

Result<void> start_startup_window_thread(Lifecycle& lifecycle, const base::StartContext&);
void stop_startup_window_thread(Lifecycle& lifecycle);

inline constexpr base::ModuleComponent<Lifecycle> kComponent{
    .name = "startup_window",
    .needs = {"ui_language"},
    .steps = {{"start start-up window", start_startup_window_thread}},
    .quiesce = stop_startup_window_thread};

}  // namespace corvalune::app_window
