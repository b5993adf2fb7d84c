#include "mcp/component.h"

#include "mcp/lifecycle.h"

namespace corvalune::mcp {

Result<void> create_service(Lifecycle& lifecycle) {
  lifecycle.service.set(TRY(McpService::create()));
  return ok();
}

Result<void> start_service(Lifecycle& lifecycle, const base::StartContext&) {
  setup_service(lifecycle.host());
  return ok();
}

void stop_listener(Lifecycle& lifecycle) {
  if (auto service = lifecycle.service.get()) stop_service(*service);
}

}  // namespace corvalune::mcp
