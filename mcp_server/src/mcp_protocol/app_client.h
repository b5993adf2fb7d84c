#pragma once
// The client of the application's socket: one fresh connection per call, one request line, one reply
// line.

#include <chrono>
#include <optional>
#include <string>

#include "mcp_protocol/ipc_messages.h"

namespace corvalune::mcp_protocol {

struct ClientLimits {
  std::chrono::milliseconds receive_timeout{15'000};
  // Also bounds the connect, which waits while the application's listen queue is full.
  std::chrono::milliseconds send_timeout{5'000};
};

// Asks the application. Never throws: every failure of the server's own is an ApplicationError that is
// not retryable and has no optional fields; errors the application sent are passed on unchanged.
//
// Before connecting, the socket's folder must be a directory of this user that no one else may enter
// (the application creates it so), and after connecting the peer must run as this user; otherwise
// nothing is sent.
AppReply call_app(const Operation& operation, const std::optional<std::string>& client_revision,
                  const ClientLimits& limits = {});

// Reads the application's reply line from `connection` (only its first line counts, at most 1 MiB of
// it) and gives its result or error; nothing to read, or a failed read, is "corvalune_unavailable".
AppReply read_reply(int connection);

}  // namespace corvalune::mcp_protocol
