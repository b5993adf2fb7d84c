#pragma once
// The MCP service's place in start-up and exit.

#include "mcp/host.h"

namespace corvalune::mcp {

// At the service's place in start-up (the store is open): deletes revoked clients, then starts the
// listener when "mcp.enabled" is exactly "1". Nothing when the store is not open.
void setup_service(const Host& host);

// At exit: stops the listener and every request in flight, and joins the listener threads.
void stop_service(McpService& service);

}  // namespace corvalune::mcp
