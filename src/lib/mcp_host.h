#pragma once
// The MCP service's view of the running application, built from the services for each start of the
// listener.

#include "mcp/host.h"

namespace corvalune::calendar {
struct ManagerSource;
}

namespace corvalune::lib {

struct Services;

// The upcoming meetings come from the calendar's manager once it exists.
mcp::Host mcp_host(Services& services, const calendar::ManagerSource& calendar);

}  // namespace corvalune::lib
