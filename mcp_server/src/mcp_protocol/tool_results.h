#pragma once
// The MCP tool result of a tools/call, for success and failure alike: a tool's failure is a result with
// "isError" true, never a JSON-RPC error.

#include <nlohmann/json_fwd.hpp>

#include "mcp_protocol/application_error.h"

namespace corvalune::mcp_protocol {

// {"content": [{"type": "text", "text": compact value}], "isError": false, "structuredContent": value}
nlohmann::json tool_success_result(const nlohmann::json& value);

// The same shape around the error object, with "isError" true.
nlohmann::json tool_error_result(const ApplicationError& error);

}  // namespace corvalune::mcp_protocol
