#pragma once
// The two messages of the application socket, one line each way per connection: IpcRequest, the compact
// JSON line the server writes and the application reads, and IpcResponse, the one line the application
// answers with and the server reads.

#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/wire/application_error.h"
#include "mcp/wire/line_reader.h"

namespace corvalune::mcp::wire {

struct Credentials {
  std::string client_id;
  std::string token;  // the client secret

  bool operator==(const Credentials&) const = default;
};

// What the server asks of the application.
struct Operation {
  enum class Kind { list_tools, call_tool, audit_rejected };

  Kind kind = Kind::list_tools;
  std::string tool;                           // call_tool, audit_rejected: as the MCP client sent it
  const nlohmann::json* arguments = nullptr;  // call_tool: the arguments as received
  std::string error_code;                     // audit_rejected: the code the server refused the call with
  // Holds the arguments of a decoded request (`arguments` points into it); empty on the server's side,
  // whose values outlive the call.
  std::shared_ptr<const nlohmann::json> owned_arguments;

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

// --- The server's side ---

// The request line, members in their fixed order, followed by "\n"; "internal_error" when it cannot be
// encoded.
std::expected<std::string, ApplicationError> encode_request(const IpcRequest& request);

// Reads the reply line: its "result" when "ok" is true, its "error" when false, otherwise the server's
// own "response_too_large" or "internal_error".
AppReply decode_reply(const Line& line);

// --- The application's side ---

// Reads a request line: "invalid_argument" with "MCP IPC request is too large." for a line over the
// limit, or "Invalid Corvalune MCP IPC request." for anything that is not an IpcRequest (a known member
// twice, a wrong type, a missing member, more than 128 levels, trailing text). Unknown members are
// ignored. Invalid UTF-8 is the caller's silent case and is checked before (is_silent_line).
std::expected<IpcRequest, ApplicationError> decode_request(const Line& line);

// True for a line that is answered with nothing at all: invalid UTF-8 within the limit.
bool is_silent_line(const Line& line);

// The reply line, "ok" then "result" or "error" (the error's members in their fixed order), then "\n".
std::string encode_response(const AppReply& reply);

}  // namespace corvalune::mcp::wire
