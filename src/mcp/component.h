#pragma once
// The MCP service's part in the application's life: its record exists before the shell, its listener
// starts once the store is open (when MCP access is on), and it stops at exit.

#include <functional>

#include "base/component.h"
#include "base/slot.h"
#include "mcp/host.h"
#include "mcp/service.h"

namespace corvalune::mcp {

// What the component reaches: the service's slot, owned by the application, and the application as the
// listener sees it.
struct Lifecycle {
  base::Slot<McpService>& service;
  std::function<Host()> host;
};

Result<void> create_service(Lifecycle& lifecycle);
Result<void> start_service(Lifecycle& lifecycle, const base::StartContext&);
void stop_listener(Lifecycle& lifecycle);

inline constexpr base::ModuleComponent<Lifecycle> kComponent{.name = "mcp",
                                                             .needs = {"store"},
                                                             .create = create_service,
                                                             .steps = {{"start MCP service", start_service}},
                                                             .quiesce = stop_listener};

}  // namespace corvalune::mcp
