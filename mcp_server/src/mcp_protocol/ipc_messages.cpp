/*
 * Encodes a request to the application as one line of compact JSON and decodes the reply line into
 * a result or an ApplicationError. A caller builds an Operation, places it in an IpcRequest and
 * hands that to encode_request; the line received in return goes to decode_reply. Nothing is kept
 * between calls, and an unencodable request or a malformed reply comes back as an error value.
 */
#include "mcp_protocol/ipc_messages.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "base/json.h"
#include "mcp_protocol/texts.h"

namespace corvalune::mcp_protocol {
namespace {

std::string_view operation_name(Operation::Kind kind) {
  switch (kind) {
    case Operation::Kind::list_tools:
      return "list_tools";
    case Operation::Kind::call_tool:
      return "call_tool";
    case Operation::Kind::audit_rejected:
      return "audit_rejected";
  }
  return "list_tools";
}

std::unexpected<ApplicationError> internal(std::string_view message) {
  return std::unexpected(ApplicationError::make(codes::kInternalError, message));
}

}  // namespace

// Keeps the address of arguments, not a copy: the caller's JSON must stay alive until
// encode_request has run, so a temporary must not be passed.
Operation Operation::call_tool(std::string tool, const nlohmann::json& arguments) {
  Operation operation;
  operation.kind = Kind::call_tool;
  operation.tool = std::move(tool);
  operation.arguments = &arguments;
  return operation;
}

Operation Operation::audit_rejected(std::string tool, std::string error_code) {
  Operation operation;
  operation.kind = Kind::audit_rejected;
  operation.tool = std::move(tool);
  operation.error_code = std::move(error_code);
  return operation;
}

std::expected<std::string, ApplicationError> encode_request(const IpcRequest& request) {
  nlohmann::ordered_json line = {{"client_id", request.credentials.client_id},
                                 {"token", request.credentials.token},
                                 {"request_id", request.request_id}};
  if (request.client_revision) line["client_revision"] = *request.client_revision;
  const Operation& operation = request.operation;
  line["operation"] = operation_name(operation.kind);
  if (operation.kind != Operation::Kind::list_tools) line["tool"] = operation.tool;
  if (operation.kind == Operation::Kind::call_tool) {
    // A null pointer is sent as {}, so a call_tool line has an arguments member either way.
    line["arguments"] = operation.arguments != nullptr ? nlohmann::ordered_json(*operation.arguments)
                                                       : nlohmann::ordered_json::object();
  }
  if (operation.kind == Operation::Kind::audit_rejected) line["error_code"] = operation.error_code;
  // A compact dump escapes newlines inside strings, so the appended "\n" is the only one and marks
  // the end of the request.
  try {
    // Strict: text that is not UTF-8 must not reach the application altered.
    return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict) + "\n";
  } catch (const nlohmann::json::exception&) {
    return internal(texts::kEncodeRequest);
  }
}

AppReply decode_reply(const Line& line) {
  if (line.too_long()) {
    return std::unexpected(ApplicationError::make(codes::kResponseTooLarge, texts::kResponseTooLarge));
  }
  auto parsed = base::json::parse(line.kept);
  if (!parsed || !parsed->is_object()) return internal(texts::kInvalidResponse);
  nlohmann::json& reply = *parsed;
  const auto ok = reply.find("ok");
  if (ok == reply.end() || !ok->is_boolean()) return internal(texts::kInvalidResponse);
  std::optional<ApplicationError> error;
  // A null error counts as absent, but one that cannot be read spoils the reply even when ok is
  // true.
  if (const auto found = reply.find("error"); found != reply.end() && !found->is_null()) {
    error = read_application_error(*found);
    if (!error) return internal(texts::kInvalidResponse);
  }
  // With ok true a readable error is ignored: {"ok":true,"result":{}} gives {}, while a missing or
  // null result gives kNoResult.
  if (ok->get<bool>()) {
    const auto result = reply.find("result");
    if (result == reply.end() || result->is_null()) return internal(texts::kNoResult);
    return std::move(*result);
  }
  if (!error) return internal(texts::kNoError);
  return std::unexpected(std::move(*error));
}

}  // namespace corvalune::mcp_protocol
