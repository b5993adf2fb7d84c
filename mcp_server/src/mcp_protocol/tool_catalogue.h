#pragma once
// The nine read-only tools: their order, names and full definitions (description, input and output JSON
// Schemas, annotations). The schemas describe the arguments to the MCP client; the rules actually
// enforced are in argument_validation.h.

#include <array>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>

#include "mcp/wire/tools.h"

namespace corvalune::mcp_protocol {

// Catalogue order, which is also the order of every tools list, and the tool the server answers itself
// (every client may use it): shared with the application.
using mcp::wire::kSearchHelp;
using mcp::wire::kToolNames;

// The definition of one catalogue tool; only called with catalogue names.
nlohmann::json tool_schema(std::string_view name);

// The definitions of the catalogue tools named in `names`, in catalogue order; other names and repeats
// add nothing.
nlohmann::json tool_schemas(std::span<const std::string> names);

// All nine definitions.
nlohmann::json all_tool_schemas();

}  // namespace corvalune::mcp_protocol
