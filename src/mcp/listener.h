#pragma once
// The application's end of the MCP socket: a unix-domain stream socket in a folder only the user can
// enter, served by one listener thread per start ("corvalune-mcp-listener"), at most four connections at
// once, one thread per connection and one worker per request (threads kept for reuse, request_threads.h).
//
// Beyond the folder and file modes, each connection's peer must run as this user, and the request line
// must arrive whole within the receive deadline, so a slow peer holds its session for at most that long.

#include <optional>
#include <string>

#include "base/result.h"

#include "mcp/host.h"

namespace corvalune::mcp {

class McpService;

// Starts the listener unless one runs; "start MCP listener: " + the system error when its thread cannot
// be started.
Result<void> spawn_listener(const Host& host);

// Joins every listener thread started so far: at exit after the stop, and before a new start (an old
// listener ends within one poll once the generation has moved).
void join_listeners(McpService& service);

}  // namespace corvalune::mcp
