/*
 * Takes the shell, telemetry slot and environment from the shared registry and bundles them for
 * the support commands; if the take fails, no Services is made.
 */
#include "support/component.h"

#include "base/environment.h"
#include "telemetry/manager.h"

namespace corvalune::support {

Result<std::unique_ptr<Services>> build_services(const base::ServiceRegistry& shared) {
  auto [shell, telemetry, environment] =
      TRY((shared.take<shell::ShellRef, base::Slot<telemetry::TelemetryManager>, base::Environment>()));
  return std::unique_ptr<Services>(
      new Services{.shell = shell, .telemetry = telemetry, .environment = environment});
}

}  // namespace corvalune::support
