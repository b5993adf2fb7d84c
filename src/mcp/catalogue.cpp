/*
 * Collects in one pass over wire::kToolNames the tools a grant may use; has_scope is asked only
 * where a scope is required.
 */
#include "mcp/catalogue.h"

namespace corvalune::mcp {

std::vector<std::string_view> scoped_tool_names(const AuthorizedGrant& grant) {
  std::vector<std::string_view> names;
  for (const std::string_view tool : wire::kToolNames) {
    if (tool == wire::kSearchHelp) continue;
    const auto scope = required_scope(tool);
    if (!scope || grant.has_scope(*scope)) names.push_back(tool);
  }
  return names;
}

}  // namespace corvalune::mcp
