#pragma once
// The start-up stop's part in the application's life: the stop after a storage failure (what start-up
// calls when the data folder or the store cannot be used) owns the failure dialog's thread, which only
// the ended event loop lets finish, so it is joined after the loop.

#include <memory>

#include "base/component.h"
#include "base/environment.h"
#include "base/service_registry.h"
#include "base/thread.h"
#include "command/module.h"
#include "shell/shell.h"
#include "storage_startup/gate.h"
#include "storage_startup/module_graph.h"
#include "storage_startup/startup_stop.h"

namespace corvalune::storage_startup {

// The stop's targets and the dialog's thread they keep.
struct FailureStop {
  FailureStop(const shell::ShellRef& shell, Gate& gate, const base::Environment& environment)
      : targets{shell, gate, dialog_thread, environment} {}
  std::unique_ptr<base::NamedThread> dialog_thread;
  StopTargets targets;
};

inline Result<std::unique_ptr<FailureStop>> build_failure_stop(const base::ServiceRegistry& shared) {
  auto [shell, gate, environment] = TRY((shared.take<shell::ShellRef, Gate, base::Environment>()));
  return std::make_unique<FailureStop>(shell, gate, environment);
}

inline void join_failure_dialog(FailureStop& stop) {
  if (stop.dialog_thread) stop.dialog_thread->join();
}

// What stops start-up on a storage failure: the storage phase, which calls it, starts after it.
inline void provide_failure_stop(base::ServiceRegistry& shared, FailureStop& stop) {
  shared.provide(stop);
}

inline constexpr command::Module<FailureStop> kModule{
    .component = {.name = graph::kGraph.name("storage_failure"),
                  .takes = base::takes<shell::ShellRef, Gate, base::Environment>,
                  .provides = base::provides<FailureStop>,
                  .join = join_failure_dialog},
    .build = build_failure_stop,
    .provide = provide_failure_stop};

}  // namespace corvalune::storage_startup
