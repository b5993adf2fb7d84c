#pragma once
// The signed pagination cursor of the paged MCP tools: the offset of the next page, bound to the tool,
// the request's fingerprint, the data revision and the client revision, signed with the service's
// in-memory key. A cursor of another request, an older revision or an earlier run is refused.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "mcp/recording_access.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::mcp {

class McpService;

// The decimal text of mcp_data_revision, or internal_error "Read Corvalune data revision.".
ToolResult<std::string> data_revision(store::StoreHandle& store);

// SHA-256 over the tool name, a zero byte and the compact sorted JSON of the arguments without "cursor",
// as URL-safe Base64 without padding.
std::string request_fingerprint(std::string_view tool, const nlohmann::json& arguments);

std::string encode_cursor(const McpService& service, std::string_view kind, std::uint64_t offset,
                          std::string_view query, std::string_view revision, std::string_view client_revision);

// The offset; invalid_cursor "Invalid pagination cursor." for a malformed or forged cursor, and "This
// pagination cursor is stale or belongs to another request." for one of another request or revision.
ToolResult<std::uint64_t> decode_cursor(const McpService& service, std::string_view cursor, std::string_view kind,
                                        std::string_view query, std::string_view revision,
                                        std::string_view client_revision);

// Where a paged call starts: the data revision and request fingerprint its cursors are bound to, and the
// offset its "cursor" argument carries (0 when it has none or a blank one).
struct PageStart {
  std::string revision;
  std::string fingerprint;
  std::uint64_t offset = 0;
};
ToolResult<PageStart> page_start(store::StoreHandle& store, const McpService& service,
                                 const AuthorizedGrant& grant, std::string_view kind,
                                 const nlohmann::json& arguments);

}  // namespace corvalune::mcp
