#pragma once
// Request execution: whether a request may run at all (the store, the MCP switch, the client, its
// revocation, its secret and the server's view of its grant), the grant loaded afresh for the request,
// and the operation: the tool list, a rate-limited and audited tool call, or the audit record of a call
// the server refused itself.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/host.h"
#include "mcp/registry.h"
#include "mcp/service.h"
#include "mcp/wire/ipc_messages.h"

namespace corvalune::mcp {

// The stored parts of a client that decide what it may see, as the revision hashes them.
struct RevisionInputs {
  std::vector<std::uint8_t> token_hash;
  std::string scopes;
  std::string kind;
  std::optional<std::int64_t> from;
  std::optional<std::int64_t> to;
  bool expose_speaker_names = true;
  std::vector<std::int64_t> selected;  // any order
};

// Whether SHA-256 of `token` is the stored hash; constant time over max(stored length, 32) bytes, and a
// stored hash of another length never matches.
bool secret_matches(const std::vector<std::uint8_t>& stored, std::string_view token);

// URL-safe Base64 (no padding) of SHA-256 over the inputs in their fixed binary form; 43 characters.
std::string client_revision(const RevisionInputs& inputs);

// Whether the request's client may be served at all (the store, the MCP switch, the client, its revocation
// and its secret); the refusal when not. A connection takes a session only once this passes.
std::optional<wire::ApplicationError> authentication_refusal(const Host& host, const wire::IpcRequest& request);

wire::AppReply execute_request(const Host& host, const wire::IpcRequest& request, const CancellationFlag& flag);

}  // namespace corvalune::mcp
