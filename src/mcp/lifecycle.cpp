#include "mcp/lifecycle.h"

#include <fmt/format.h>

#include "mcp/listener.h"
#include "mcp/registry.h"
#include "mcp/service.h"
#include "store/settings.h"
#include "store/sqlite.h"
#include "store/store_handle.h"

namespace corvalune::mcp {

void setup_service(const Host& host) {
  if (!host.store || !host.store->is_open() || !host.service) return;
  if (auto db = host.store->connection()) {
    if (auto pruned = prune_revoked_clients(**db); !pruned) {
      fmt::print(stderr, "[corvalune] prune revoked MCP clients: {}\n", pruned.error().text());
    }
  }
  if (store::setting_or_none(*host.store, "mcp.enabled") != "1") return;
  // A listener that cannot start shows as "Error" on the settings page.
  if (auto started = spawn_listener(host); !started) {
    host.service->shared()->last_error.with_locked([&](auto& error) { error = started.error().text(); });
  }
}

void stop_service(McpService& service) {
  service.stop();
  join_listeners(service);
  // The requests were told to end above; their threads are joined here.
  service.request_threads().stop();
}

}  // namespace corvalune::mcp
