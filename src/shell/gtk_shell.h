#pragma once
// The `gtk` backend of the shell: GTK 3 windows, each holding one WebKitGTK view of a page served from
// the application's own origin corvalune://localhost/, with the command bridge installed as a script
// message handler. Tray through Ayatana AppIndicator, notifications through libnotify.
//
// The backend is a module of its own (libcorvalune_shell_gtk.so beside the program), loaded only when
// the GTK shell is chosen: a process serving the pages to a browser never maps GTK or WebKit.

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "shell/shell.h"

namespace corvalune::shell {

inline constexpr std::string_view kGtkShellModuleFile = "libcorvalune_shell_gtk.so";
inline constexpr std::string_view kGtkShellModuleEntry = "corvalune_shell_gtk_create_v1";
inline constexpr std::string_view kGtkShellModulePrepare = "corvalune_shell_gtk_prepare_v1";
// The module's entry: fills `out` with the shell made from `*config` (moved from). `config_size` is
// sizeof(ShellConfig) as the caller was built; a module of another build refuses.
using GtkShellModuleEntry = void (*)(std::size_t config_size, ShellConfig* config,
                                     Result<std::unique_ptr<Shell>>* out);
// The module's second entry: opens the display (see prepare_gtk_shell).
using GtkShellModulePrepare = void (*)();

// Loads the module and opens the display ahead of make_gtk_shell, while the process still has one
// thread: on a software renderer the GL check runs in a forked child and GL is kept out of this process
// through the environment, neither of which is sound once other threads run. make_gtk_shell then uses
// the display opened here. A module that cannot be loaded is left for make_gtk_shell to report. Call
// from the thread that will run the event loop.
void prepare_gtk_shell();

// Loads the module, opens the display and creates the main window of `config` (when it has a label).
// Fails when the module is missing or no display can be opened. Call from the thread that will run the
// event loop.
Result<std::unique_ptr<Shell>> make_gtk_shell(ShellConfig config);

}  // namespace corvalune::shell
