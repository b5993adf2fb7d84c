#pragma once
// What the socket client takes from its surroundings on every call: the credentials and the socket path
// from the environment, and a fresh request id.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "mcp_protocol/application_error.h"

namespace corvalune::mcp_protocol {

struct Credentials {
  std::string client_id;
  std::string token;  // the client secret

  bool operator==(const Credentials&) const = default;
};

// CORVALUNE_MCP_ACCESS_TOKEN ("<client id>.<secret>") when it holds a non-blank UTF-8 value, otherwise
// CORVALUNE_MCP_CLIENT_ID and CORVALUNE_MCP_TOKEN; failures are "permission_denied".
std::expected<Credentials, ApplicationError> read_credentials();

// 12 random bytes in URL-safe Base64 without padding; the decimal process id if the random source fails.
std::string new_request_id();

// URL-safe Base64 ("-" and "_"), no padding.
std::string base64url(std::string_view bytes);

// CORVALUNE_MCP_SOCKET unchanged when set; otherwise the per-user path derived from HOME; none when
// neither is set.
std::optional<std::string> socket_path();

// "/tmp/digital.yorv.corvalune-" + the first 8 bytes of SHA-256(home) in lowercase hex +
// "/corvalune-mcp-v1.sock"; the application derives the same path.
std::string derived_socket_path(std::string_view home);

}  // namespace corvalune::mcp_protocol
