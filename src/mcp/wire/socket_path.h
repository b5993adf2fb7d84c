#pragma once
// Where the application listens and the server connects: both derive the path by the same rule from the
// same environment.

#include <optional>
#include <string>
#include <string_view>

namespace corvalune::mcp::wire {

// CORVALUNE_MCP_SOCKET unchanged when set; otherwise the per-user path derived from HOME; none when
// neither is set.
std::optional<std::string> socket_path();

// "/tmp/digital.yorv.corvalune-" + the first 8 bytes of SHA-256(home) in lowercase hex +
// "/corvalune-mcp-v1.sock".
std::string derived_socket_path(std::string_view home);

}  // namespace corvalune::mcp::wire
