#pragma once
// The application's end of the MCP socket: a unix-domain stream socket in a folder only the user can
// enter, served by one listener thread per start ("corvalune-mcp-listener"), at most four connections at
// once, one thread per connection and one worker per request (threads kept for reuse, request_threads.h).
//
// Beyond the folder and file modes, each connection's peer must run as this user. A connection takes one
// of the four sessions only once its request line has arrived (whole, within its own short deadline) and
// its client has proved its secret; before that it holds one of a few waiting places, and when those are
// all taken the oldest that has sent nothing is let go, so peers that connect and say nothing cannot keep
// a real client out (one whose line has begun to come keeps its place).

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
