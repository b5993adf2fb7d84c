#include "mcp/component.h"

#include "base/environment.h"
#include "mcp/lifecycle.h"

namespace corvalune::mcp {

Result<std::unique_ptr<Lifecycle>> build_lifecycle(const base::ServiceRegistry& shared) {
  const HostSource* host = TRY(shared.find<HostSource>());
  auto [shell, store, service, environment] =
      TRY((shared.take<shell::ShellRef, base::Slot<store::StoreHandle>, base::Slot<McpService>,
                       base::Environment>()));
  return std::unique_ptr<Lifecycle>(new Lifecycle{CommandServices{.shell = shell,
                                                                  .store = store,
                                                                  .service = service,
                                                                  .host = [host] { return (*host)(); },
                                                                  .environment = environment}});
}

Result<void> create_service(Lifecycle& lifecycle) {
  lifecycle.services.service.set(TRY(McpService::create()));
  return ok();
}

Result<void> start_service(Lifecycle& lifecycle, const base::StartContext&) {
  setup_service(lifecycle.services.host());
  return ok();
}

void stop_listener(Lifecycle& lifecycle) {
  if (auto service = lifecycle.services.service.get()) stop_service(*service);
}

Result<void> install_commands(command::Registrar& registrar, Lifecycle& lifecycle) {
  return install_mcp_commands(registrar, lifecycle.services);
}

}  // namespace corvalune::mcp
