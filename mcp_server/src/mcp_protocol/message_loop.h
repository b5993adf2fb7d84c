#pragma once
// The stdio loop: one JSON-RPC message per input line, one compact reply line per answered message.

#include <cstdio>
#include <optional>
#include <string>

#include "mcp_protocol/dispatch.h"
#include "mcp_protocol/line_reader.h"

namespace corvalune::mcp_protocol {

// The reply text (compact JSON, without the newline) to one input line, or none. Over-long and
// unparseable lines get their -32700 reply here; everything else goes to dispatch_message.
std::optional<std::string> handle_line(ServerState& state, const Line& line);

// Reads messages from `input` until its end, or until a reply after which the server stops, writing each
// reply to `output` and flushing it. Returns the exit status: 0, or 1 after a read, write or flush
// failure (reported on standard error).
int run_server(int input, std::FILE* output);

}  // namespace corvalune::mcp_protocol
