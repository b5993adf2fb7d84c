#pragma once
// The two messages of the application socket: IpcRequest, one compact JSON line the server writes, and
// IpcResponse, the one line the application answers with.

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "mcp_protocol/app_environment.h"
#include "mcp_protocol/application_error.h"
#include "mcp_protocol/line_reader.h"

namespace corvalune::mcp_protocol {

// What the server asks of the application.
struct Operation {
  enum class Kind { list_tools, call_tool, audit_rejected };

  Kind kind = Kind::list_tools;
  std::string tool;                           // call_tool, audit_rejected: as the MCP client sent it
  const nlohmann::json* arguments = nullptr;  // call_tool: the arguments as received (not owned)
  std::string error_code;                     // audit_rejected: the validation error's code

  static Operation list_tools() { return {}; }
  static Operation call_tool(std::string tool, const nlohmann::json& arguments);
  static Operation audit_rejected(std::string tool, std::string error_code);
};

struct IpcRequest {
  Credentials credentials;
  std::string request_id;
  std::optional<std::string> client_revision;  // omitted from the line when absent
  Operation operation;
};

// The result of one application call: the reply's "result", or the failure.
using AppReply = std::expected<nlohmann::json, ApplicationError>;

// The request line, members in their fixed order, followed by "\n"; "internal_error" when it cannot be
// encoded.
std::expected<std::string, ApplicationError> encode_request(const IpcRequest& request);

// Reads the reply line: its "result" when "ok" is true, its "error" when false, otherwise the server's
// own "response_too_large" or "internal_error".
AppReply decode_reply(const Line& line);

}  // namespace corvalune::mcp_protocol
