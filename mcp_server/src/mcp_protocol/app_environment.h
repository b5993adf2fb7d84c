#pragma once
// What the socket client takes from its surroundings on every call: the credentials and the socket path
// from the environment, and a fresh request id.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "mcp/wire/ipc_messages.h"
#include "mcp/wire/socket_path.h"
#include "mcp_protocol/application_error.h"

namespace corvalune::mcp_protocol {

using mcp::wire::Credentials;

// The socket path the application listens on, looked up with the variables of this process's environment
// that the lookup reads (CORVALUNE_MCP_SOCKET, XDG_RUNTIME_DIR, HOME).
std::optional<std::string> socket_path();

// The lock file the running application holds for as long as it runs (its single-instance guard): in
// XDG_RUNTIME_DIR when that is an absolute path to a private folder of this user, else in
// /tmp/corvalune-<uid>.
std::string instance_lock_path();

// URL-safe Base64 without padding, the form of request ids.
inline std::string base64url(std::string_view bytes) {
  return base::base64url_encode(bytes);
}

// CORVALUNE_MCP_ACCESS_TOKEN ("<client id>.<secret>") when it holds a non-blank UTF-8 value, otherwise
// CORVALUNE_MCP_CLIENT_ID and CORVALUNE_MCP_TOKEN; failures are "permission_denied".
std::expected<Credentials, ApplicationError> read_credentials();

// 12 random bytes in URL-safe Base64 without padding; the decimal process id if the random source fails.
std::string new_request_id();

}  // namespace corvalune::mcp_protocol
