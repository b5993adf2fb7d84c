#include "history_transfer/component.h"

#include "shell/shell.h"
#include "store/store_handle.h"
#include "summary/runs.h"

namespace corvalune::history_transfer {

Result<std::unique_ptr<Lifecycle>> build_lifecycle(const base::ServiceRegistry& shared) {
  auto [shell, store, workflows, running] =
      TRY((shared.take<shell::ShellRef, base::Slot<store::StoreHandle>, base::Slot<WorkflowSettings>,
                       summary::RunningSummaries>()));
  auto lifecycle = std::make_unique<Lifecycle>(shell, store, workflows);
  lifecycle->commands.recordings_added = [&backlog = running.summaries] { backlog.start_summary_backlog(); };
  return lifecycle;
}

void provide_capture_control(base::ServiceRegistry& shared, Lifecycle& lifecycle) {
  shared.provide(lifecycle.capture);
}

Result<void> install_commands(command::Registrar& registrar, Lifecycle& lifecycle) {
  return install_history_commands(registrar, lifecycle.commands);
}

}  // namespace corvalune::history_transfer
