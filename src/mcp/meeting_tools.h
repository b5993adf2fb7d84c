#pragma once
// The tools "list_upcoming_meetings", "get_meeting" and "get_corvalune_status": the calendar's upcoming
// meetings (never their join links), one meeting with its newest visible recording, and what the
// application is doing now.

#include <nlohmann/json_fwd.hpp>

#include "mcp/host.h"
#include "mcp/recording_access.h"

namespace corvalune::mcp {

ToolResult<nlohmann::json> tool_list_upcoming_meetings(const Host& host, const AuthorizedGrant& grant,
                                                       const nlohmann::json& arguments);
ToolResult<nlohmann::json> tool_get_meeting(const Host& host, const AuthorizedGrant& grant,
                                            const nlohmann::json& arguments);
ToolResult<nlohmann::json> tool_status(const Host& host);

}  // namespace corvalune::mcp
