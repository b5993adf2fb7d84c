/*
 * Turns the requests and replies of the socket into single lines of JSON and back. A request
 * passes through encode_request on one side and, after is_silent_line, decode_request on the
 * other; the answer returns through encode_response and decode_reply. The readers get a Line that
 * may have been cut short, so they look at its length before its text. The names and required
 * members written by one side must match what the other side reads, so the two halves have to
 * change together.
 */
#include "mcp/wire/ipc_messages.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "mcp/wire/texts.h"

namespace corvalune::mcp::wire {
namespace {

// These names are the ones decode_request compares with. The switch has no default, so a compiler
// can warn about a kind without a name; the last return serves only values outside the
// enumeration.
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

std::unexpected<ApplicationError> invalid_request() {
  return std::unexpected(ApplicationError::make(codes::kInvalidArgument, texts::kInvalidIpcRequest));
}

// A member that must be a string; false when it is missing or of another type.
bool read_string(const nlohmann::json& request, const char* name, std::string& out) {
  const auto found = request.find(name);
  if (found == request.end() || !found->is_string()) return false;
  out = found->get<std::string>();
  return true;
}

// The line without its newline.
std::string_view line_text(const Line& line) {
  // The result points into line.kept and is valid only as long as that text is unchanged. The last
  // line before end of input may have no newline, hence the test.
  std::string_view text = line.kept;
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text;
}

}  // namespace

// Keeps the address of the arguments and makes no copy: the json value must live until
// encode_request has run, so a temporary must not be passed here.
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
  // An ordered_json keeps members in the order they are added, so the order of these statements is
  // the order on the wire.
  nlohmann::ordered_json line = {{"client_id", request.credentials.client_id},
                                 {"token", request.credentials.token},
                                 {"request_id", request.request_id}};
  if (request.client_revision) line["client_revision"] = *request.client_revision;
  const Operation& operation = request.operation;
  line["operation"] = operation_name(operation.kind);
  if (operation.kind != Operation::Kind::list_tools) line["tool"] = operation.tool;
  if (operation.kind == Operation::Kind::call_tool) {
    // Written for each tool call, as {} when there is no value, because decode_request refuses a
    // call_tool without this member.
    line["arguments"] = operation.arguments != nullptr ? nlohmann::ordered_json(*operation.arguments)
                                                       : nlohmann::ordered_json::object();
  }
  if (operation.kind == Operation::Kind::audit_rejected) line["error_code"] = operation.error_code;
  try {
    // Strict: text that is not UTF-8 must not reach the application altered.
    return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict) + "\n";
  } catch (const nlohmann::json::exception&) {
    return internal(texts::kEncodeRequest);
  }
}

AppReply decode_reply(const Line& line) {
  // Must come before parsing: the kept text of such a line is cut off, and would otherwise be
  // reported as an invalid response instead of one that is too large.
  if (line.too_long()) {
    return std::unexpected(ApplicationError::make(codes::kResponseTooLarge, texts::kResponseTooLarge));
  }
  auto parsed = base::json::parse(line.kept);
  if (!parsed || !parsed->is_object()) return internal(texts::kInvalidResponse);
  nlohmann::json& reply = *parsed;
  const auto ok = reply.find("ok");
  if (ok == reply.end() || !ok->is_boolean()) return internal(texts::kInvalidResponse);
  std::optional<ApplicationError> error;
  // The error is read whatever "ok" says. A malformed one spoils even a successful reply; a
  // well-formed one beside "ok": true is ignored.
  if (const auto found = reply.find("error"); found != reply.end() && !found->is_null()) {
    error = read_application_error(*found);
    if (!error) return internal(texts::kInvalidResponse);
  }
  if (ok->get<bool>()) {
    const auto result = reply.find("result");
    // A null result counts as none, so a successful operation with nothing to tell still has to
    // send a value such as {}.
    if (result == reply.end() || result->is_null()) return internal(texts::kNoResult);
    return std::move(*result);
  }
  if (!error) return internal(texts::kNoError);
  return std::unexpected(std::move(*error));
}

}  // namespace corvalune::mcp::wire

namespace corvalune::mcp::wire {

// An over-long line may be cut in the middle of a character, so its encoding is not judged; it
// gets the "too large" answer from decode_request instead.
bool is_silent_line(const Line& line) {
  return !line.too_long() && !base::is_valid_utf8(line_text(line));
}

std::expected<IpcRequest, ApplicationError> decode_request(const Line& line) {
  if (line.too_long()) {
    return std::unexpected(ApplicationError::make(codes::kInvalidArgument, texts::kRequestTooLarge));
  }
  // The strict reader refuses duplicate members, nesting deeper than 128 and trailing text.
  auto parsed = base::json::parse(line_text(line));
  if (!parsed || !parsed->is_object()) return invalid_request();
  const nlohmann::json& object = *parsed;
  IpcRequest request;
  std::string operation;
  // Only presence and type are tested, so empty strings pass.
  if (!read_string(object, "client_id", request.credentials.client_id) ||
      !read_string(object, "token", request.credentials.token) ||
      !read_string(object, "request_id", request.request_id) || !read_string(object, "operation", operation)) {
    return invalid_request();
  }
  if (const auto revision = object.find("client_revision"); revision != object.end() && !revision->is_null()) {
    if (!revision->is_string()) return invalid_request();
    request.client_revision = revision->get<std::string>();
  }
  Operation& op = request.operation;
  if (operation == "list_tools") {
    op.kind = Operation::Kind::list_tools;
  } else if (operation == "call_tool") {
    op.kind = Operation::Kind::call_tool;
    const auto arguments = object.find("arguments");
    // The arguments may be of any JSON type here, null included; only a missing member is refused.
    if (!read_string(object, "tool", op.tool) || arguments == object.end()) return invalid_request();
    // The parsed document ends with this function, so the arguments are copied to the heap. The
    // shared pointer keeps them at one address, so op.arguments stays valid when the request is
    // moved or copied.
    op.owned_arguments = std::make_shared<const nlohmann::json>(*arguments);
    op.arguments = op.owned_arguments.get();
  } else if (operation == "audit_rejected") {
    op.kind = Operation::Kind::audit_rejected;
    if (!read_string(object, "tool", op.tool) || !read_string(object, "error_code", op.error_code)) {
      return invalid_request();
    }
  } else {
    return invalid_request();
  }
  return request;
}

std::string encode_response(const AppReply& reply) {
  nlohmann::ordered_json line = {{"ok", reply.has_value()}};
  if (reply) {
    // A null value here would be written as "result": null, which decode_reply reports as a
    // missing result.
    line["result"] = *reply;
  } else {
    const ApplicationError& error = reply.error();
    nlohmann::ordered_json object = {{"code", error.code}, {"message", error.message}, {"retryable", error.retryable}};
    if (error.reason) object["reason"] = *error.reason;
    if (error.retry_after_ms) object["retry_after_ms"] = *error.retry_after_ms;
    if (error.entity) object["entity"] = *error.entity;
    if (error.id) object["id"] = *error.id;
    line["error"] = std::move(object);
  }
  // Texts from the store may hold bytes that are not UTF-8; they are replaced rather than failing the reply.
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace corvalune::mcp::wire
