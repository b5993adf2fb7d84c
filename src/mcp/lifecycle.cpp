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
    base::ignore_failure(prune_revoked_clients(**db), "a revoked client refuses every request until the next start");
  }
  const auto enabled = store::load_setting(*host.store, "mcp.enabled");
  if (!enabled || !*enabled || **enabled != "1") return;
  if (auto started = spawn_listener(host); !started) fmt::print(stderr, "[corvalune] {}\n", started.error());
}

void stop_service(McpService& service) {
  service.stop();
  join_listeners(service);
}

}  // namespace corvalune::mcp
