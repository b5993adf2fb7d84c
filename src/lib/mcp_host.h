#pragma once
// The MCP service's view of the running application, built from the services for each start of the
// listener.

#include "mcp/host.h"

namespace corvalune::lib {

struct Services;

mcp::Host mcp_host(Services& services);

}  // namespace corvalune::lib
