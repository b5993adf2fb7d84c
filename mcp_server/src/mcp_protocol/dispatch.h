#pragma once
// JSON-RPC dispatch: the MCP lifecycle (initialize, then the initialized notification), ping, the tool
// methods and the help resources. The only place that turns failures into JSON-RPC error codes.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace corvalune::mcp_protocol {

inline constexpr std::string_view kProtocolVersion = "2025-11-25";
// Every protocol version this server speaks, newest first: a client asking for one of them gets it back,
// any other client gets the newest and decides itself whether it can go on.
inline constexpr std::string_view kSupportedProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                                   "2024-11-05"};
inline constexpr std::string_view kServerName = "corvalune";
inline constexpr std::string_view kServerVersion = "0.1.4";

// One per process, created before the first message; changed only by dispatch_message.
struct ServerState {
  std::optional<std::string> client_revision;  // last revision the application returned for this client
  bool initialize_received = false;
  bool initialized = false;
  bool stop_after_reply = false;  // the application answered "permission_denied"
};

// JSON-RPC error codes.
namespace rpc {
inline constexpr std::int64_t kParseError = -32700;
inline constexpr std::int64_t kInvalidRequest = -32600;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::int64_t kApplicationError = -32000;
inline constexpr std::int64_t kNotReady = -32002;  // not initialized yet, or resource not found
}  // namespace rpc

// An error reply; "data" only when given.
nlohmann::json error_reply(const nlohmann::json& id, std::int64_t code, std::string_view message,
                           const nlohmann::json* data = nullptr);

// The reply to one parsed message, or none (notifications).
std::optional<nlohmann::json> dispatch_message(ServerState& state, const nlohmann::json& message);

}  // namespace corvalune::mcp_protocol
