#pragma once
// What the MCP settings page shows: the service's state with every client and the recordings a client
// can be given, and the audit log. Times are RFC 3339 UTC with whole seconds; grant dates are local
// calendar dates.

#include <cstdint>
#include <string>

#include "base/result.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::mcp {

class McpService;

// The McpStateView as JSON text.
Result<std::string> load_state(store::StoreHandle& store, const McpService& service);

// The newest audit rows (after removing those older than 30 days) as a JSON array text; `limit` is
// already the effective one.
Result<std::string> audit_log_view(store::StoreHandle& store, std::uint32_t limit);

Result<void> clear_audit_log(store::StoreHandle& store);

}  // namespace corvalune::mcp
