#pragma once
// Which catalogue tools a client may see and call: a tool without a required scope always, one with a
// scope when the client's grant holds it; "search_help" never (the server answers it by itself).

#include <optional>
#include <string_view>
#include <vector>

#include "mcp/registry.h"
#include "mcp/wire/tools.h"

namespace corvalune::mcp {

using wire::required_scope;

// The names in catalogue order.
std::vector<std::string_view> scoped_tool_names(const AuthorizedGrant& grant);

}  // namespace corvalune::mcp
