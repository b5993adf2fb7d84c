#pragma once
// The services' life, from the application's components (lib/component.h): what assembly creates before
// the shell exists, the start-up steps that run when the event loop is ready, and, at exit, their undoing
// in the reverse order. A new subsystem adds its component's registration line (lib/components.cpp);
// where it runs follows from the types it takes, provides and tells.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"
#include "storage_startup/failure.h"
#include "store/open_error.h"

namespace corvalune::lib {

struct Services;

// The application's flag that prints the derived start order and each component's create and start time
// on standard error (lib::StartupProfile). It selects no special mode: the application starts as always.
inline constexpr std::string_view kStartupProfileFlag = "--corvalune-startup-profile";
// The same, followed by the graph of components and the typed edges that order them in Graphviz's DOT
// form (unprefixed, from "digraph startup {" to "}"), e.g. for `dot -Tsvg`.
inline constexpr std::string_view kStartupGraphFlag = "--corvalune-startup-profile=dot";

// Creates what each component builds before the shell exists, in start order. The caller runs the exit
// pass (stop_services) on an error.
Result<void> create_services(Services& services);

// Runs every component's start-up steps on the main thread. A storage failure sets the start-up gate and
// still succeeds; an error is a step that could not run (the tray, the connected imports' worker), and
// the caller runs the exit pass.
Result<void> setup_app(Services& services);

// At exit (once; later calls do nothing): every component in the reverse order of start-up, first asked to
// take no new work, then stopped.
void stop_services(Services& services);

// After the shell's loop has returned and before the shell is destroyed: every component's join, in the
// reverse order of start-up (the storage failure dialog's thread, which only the ended loop lets finish).
void join_after_loop(Services& services);

// Stops start-up on a storage failure (storage_startup::block_startup): the gate is set, the windows
// hidden, and the failure dialog ends the process once it is closed. An error (no thread for the dialog)
// ends start-up as a step that could not run.
Result<void> block_startup(Services& services, const std::string& failure,
                           std::optional<storage_startup::StorageFailureKind> known = std::nullopt);
// The same for the store's own open failure, which carries its kind and schema version.
Result<void> block_startup(Services& services, const store::OpenError& failure);

}  // namespace corvalune::lib
