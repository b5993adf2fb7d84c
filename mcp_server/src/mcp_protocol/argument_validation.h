#pragma once
// The per-tool argument rules are shared with the application, which checks them again (mcp/wire).

#include "mcp/wire/argument_validation.h"
#include "mcp_protocol/application_error.h"

namespace corvalune::mcp_protocol {

using mcp::wire::validate_tool_arguments;

}  // namespace corvalune::mcp_protocol
