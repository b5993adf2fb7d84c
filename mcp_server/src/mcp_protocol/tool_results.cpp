#include "mcp_protocol/tool_results.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace corvalune::mcp_protocol {
namespace {

nlohmann::json tool_result(const nlohmann::json& value, bool is_error) {
  // Keys sorted (nlohmann::json is a sorted map), UTF-8 written as is.
  return {{"content",
           nlohmann::json::array({{{"type", "text"}, {"text", base::json::to_compact_string(value)}}})},
          {"structuredContent", value},
          {"isError", is_error}};
}

}  // namespace

nlohmann::json tool_success_result(const nlohmann::json& value) {
  return tool_result(value, false);
}

nlohmann::json tool_error_result(const ApplicationError& error) {
  return tool_result(error_object(error), true);
}

}  // namespace corvalune::mcp_protocol
