#pragma once
// The tool "list_recordings": the client's finished recordings, newest first, filtered by date, title,
// calendar context and speaker, one signed-cursor page at a time.

#include <nlohmann/json_fwd.hpp>

#include "mcp/recording_access.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::mcp {

class McpService;

ToolResult<nlohmann::json> tool_list_recordings(store::StoreHandle& store, const McpService& service,
                                                const AuthorizedGrant& grant, const nlohmann::json& arguments);

}  // namespace corvalune::mcp
