#pragma once
// A client of a note-taking service's hosted MCP endpoint over the streamable HTTP transport: JSON-RPC
// messages POSTed with a bearer token, each reply coming as a JSON body or an event stream. A connection
// opens with "initialize", the initialized notification and the complete tool listing; then tools are
// called one at a time. Every call blocks its thread, bounded by the request time-out and the caller's
// stop token.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"
#include "base/result.h"
#include "connected_import/mcp_replies.h"

namespace corvalune::connected_import {

struct McpTool {
  std::string name;
  nlohmann::json input_schema;  // null when the server gave none
};

// What a caller of the server acts on: the access token was refused (HTTP 401), or the server asked the
// client to slow down (HTTP 429, or a JSON-RPC error with that code); anything else is told by its message.
enum class McpFailure {
  other,
  unauthorized,
  rate_limited,
};
using McpError = Error<McpFailure>;
template <class T>
using McpResult = std::expected<T, McpError>;

struct McpClientOptions {
  std::optional<std::filesystem::path> ca_file;
  std::chrono::milliseconds timeout{45'000};
  std::stop_token stop;
};

inline constexpr std::string_view kProtocolVersion = "2025-06-18";
inline constexpr std::size_t kMaxMcpReplyBytes = 16'777'216;
inline constexpr std::size_t kMaxErrorBodyBytes = 262'144;
inline constexpr std::size_t kMostToolPages = 100;

// {"protocolVersion","capabilities":{},"clientInfo":{"name":"Corvalune","version":…}}.
nlohmann::json mcp_initialize_params();

class McpConnection {
 public:
  static McpResult<McpConnection> connect(std::string endpoint, std::string access_token,
                                          const McpClientOptions& options);
  McpConnection(McpConnection&&) noexcept;
  McpConnection& operator=(McpConnection&&) noexcept;
  ~McpConnection();

  McpResult<nlohmann::json> request(std::string_view method, nlohmann::json params);
  McpResult<ToolCallOutput> call_tool(std::string_view name, nlohmann::json arguments);

  const std::vector<McpTool>& tools() const { return tools_; }
  const std::string& protocol_version() const { return protocol_version_; }
  const std::optional<std::string>& session_id() const { return session_id_; }

 private:
  McpConnection(std::string endpoint, std::string access_token, McpClientOptions options,
                std::unique_ptr<base::http::Client> client);
  base::http::Request message_request(const nlohmann::json& message) const;
  McpResult<void> notify_initialized();

  std::string endpoint_;
  std::string access_token_;
  std::string protocol_version_{kProtocolVersion};
  std::vector<McpTool> tools_;
  std::optional<std::string> session_id_;
  McpClientOptions options_;
  std::unique_ptr<base::http::Client> client_;
  std::uint64_t next_id_ = 1;
};

// The first tool, in the server's order, whose name key equals or ends with a candidate's key.
std::optional<McpTool> find_tool(std::span<const McpTool> tools, std::span<const std::string_view> candidates);
// The ASCII letters (lowered) and digits of a tool name.
std::string tool_name_key(std::string_view name);

// The body of a reply, at most `limit` bytes: "the reply was too large" or "read the reply: {}".
Result<std::string> read_body_limited(const base::http::Response& response, std::size_t limit);

}  // namespace corvalune::connected_import
