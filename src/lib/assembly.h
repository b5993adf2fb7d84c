#pragma once
// Turns the executable into the desktop application: takes the single-instance guard and the data
// folder's lock, creates the components' objects, builds the dispatcher with every module's commands and
// the application context, creates the shell and hands the main thread to its event loop.

#include <string>
#include <vector>

#include "base/environment_fwd.h"
#include "shell/shell.h"

namespace corvalune::lib {

// Runs the application until it exits; returns the process exit code. When another instance of the
// application is running, hands it `args` (a deep link, for example) and returns at once. `environment`
// is the process environment the entry read; the services keep it.
int run(shell::Backend backend, const base::Environment& environment, const std::vector<std::string>& args);

}  // namespace corvalune::lib
