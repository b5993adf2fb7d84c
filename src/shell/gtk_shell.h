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
// The module's entry: fills `out` with the shell made from `*config` (moved from). `config_size` is
// sizeof(ShellConfig) as the caller was built; a module of another build refuses.
using GtkShellModuleEntry = void (*)(std::size_t config_size, ShellConfig* config,
                                     Result<std::unique_ptr<Shell>>* out);

// Loads the module, opens the display and creates the main window of `config` (when it has a label).
// Fails when the module is missing or no display can be opened. Call from the thread that will run the
// event loop.
Result<std::unique_ptr<Shell>> make_gtk_shell(ShellConfig config);

}  // namespace corvalune::shell
