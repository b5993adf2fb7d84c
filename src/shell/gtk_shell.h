#pragma once
// The `gtk` backend of the shell: GTK 3 windows, each holding one WebKitGTK view of a page served from
// the application's own origin corvalune://localhost/, with the command bridge installed as a script
// message handler. Tray through Ayatana AppIndicator, notifications through libnotify.

#include <memory>

#include "base/result.h"
#include "shell/shell.h"

namespace corvalune::shell {

// Opens the display and creates the main window of `config` (when it has a label). Fails when no
// display can be opened. Call from the thread that will run the event loop.
Result<std::unique_ptr<Shell>> make_gtk_shell(ShellConfig config);

}  // namespace corvalune::shell
