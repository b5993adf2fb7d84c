#pragma once
// The line reader and the line limit are the socket's, shared with the application (mcp/wire).

#include "mcp/wire/line_reader.h"

namespace corvalune::mcp_protocol {

using mcp::wire::kMaxLineBytes;
using mcp::wire::Line;
using mcp::wire::LineReader;

}  // namespace corvalune::mcp_protocol
