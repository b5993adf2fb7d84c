// The application's side of the MCP socket: the input is the request line the server (or anything else
// that reaches the socket) writes. A line is answered with nothing (invalid UTF-8), or read as a request or
// refused with "invalid_argument"; a tool call's arguments then go through the id conversion and the
// per-tool rules, which accept them or refuse them with "invalid_argument" or "not_found". Whatever comes
// out is answered with exactly one reply line, and a request read survives being written again by the
// server's encoder and read back.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "mcp/wire/argument_validation.h"
#include "mcp/wire/ipc_messages.h"

// Named apart: the replay compiles every target in one unit.
namespace fuzz_mcp_ipc {

namespace wire = corvalune::mcp::wire;

void one_line(const std::string& reply) {
  if (reply.empty() || reply.back() != '\n' || reply.find('\n') != reply.size() - 1) __builtin_trap();
}

void answer(const wire::AppReply& reply) {
  one_line(wire::encode_response(reply));
  // What the server makes of the application's reply line is the reply itself.
  const std::string text = wire::encode_response(reply);
  const wire::AppReply read = wire::decode_reply(wire::Line{text, text.size()});
  if (read.has_value() != reply.has_value()) __builtin_trap();
  if (!read && read.error() != reply.error()) __builtin_trap();
}

}  // namespace fuzz_mcp_ipc

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fuzz_mcp_ipc;
  const wire::Line line{std::string(reinterpret_cast<const char*>(data), size), size};
  if (wire::is_silent_line(line)) return 0;
  auto request = wire::decode_request(line);
  if (!request) {
    if (request.error().code != wire::codes::kInvalidArgument) __builtin_trap();
    answer(std::unexpected(request.error()));
    return 0;
  }
  const auto encoded = wire::encode_request(*request);
  if (!encoded) __builtin_trap();
  one_line(*encoded);
  const auto again = wire::decode_request(wire::Line{*encoded, encoded->size()});
  if (!again || again->credentials != request->credentials || again->request_id != request->request_id ||
      again->client_revision != request->client_revision || again->operation.kind != request->operation.kind ||
      again->operation.tool != request->operation.tool ||
      again->operation.error_code != request->operation.error_code)
    __builtin_trap();
  const wire::Operation& operation = request->operation;
  if (operation.kind != wire::Operation::Kind::call_tool) return 0;
  if (!operation.arguments || !again->operation.arguments || *again->operation.arguments != *operation.arguments)
    __builtin_trap();
  const nlohmann::json arguments = wire::with_recording_ids_as_text(*operation.arguments);
  const auto valid = wire::validate_tool_arguments(operation.tool, arguments);
  if (!valid) {
    if (valid.error().code != wire::codes::kInvalidArgument && valid.error().code != wire::codes::kNotFound)
      __builtin_trap();
    answer(std::unexpected(valid.error()));
  } else {
    answer(nlohmann::json{{"tool", operation.tool}, {"arguments", arguments}});
  }
  return 0;
}
