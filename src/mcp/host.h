#pragma once
// What the MCP request threads reach of the application: the store and the service record, held shared so
// that a request still running when the application exits never touches a destroyed object.

#include <memory>

#include "base/environment_fwd.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::mcp {

class McpService;
struct AppView;

struct Host {
  std::shared_ptr<store::StoreHandle> store;  // null when start-up has not opened one
  std::shared_ptr<McpService> service;
  std::shared_ptr<const AppView> app;  // null: no calendar, agenda or recording state
  // The process environment: where the socket goes (CORVALUNE_MCP_SOCKET, XDG_RUNTIME_DIR, HOME) and the
  // assistants' commands (PATH and the overrides). Null: an empty environment.
  std::shared_ptr<const base::Environment> environment;
};

}  // namespace corvalune::mcp
