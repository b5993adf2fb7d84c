/*
 * Answers one request from an MCP client: checks who is asking, builds the grant from the stored
 * row, then lists the tools, runs one or records a call the server rejected. authenticate comes
 * first and guarantees an open store to what follows. The grant carries a revision hashed from the
 * client's stored permissions, so a request that names an earlier revision is refused. Tool calls
 * and rejected calls share one wrapper that applies the rate limit, checks for cancellation and
 * writes the audit entry; listing tools bypasses it.
 */
#include "mcp/execute.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/sha256.h"
#include "mcp/audit.h"
#include "mcp/catalogue.h"
#include "mcp/dispatch.h"
#include "mcp/texts.h"
#include "mcp/tool_support.h"
#include "mcp/wire/argument_validation.h"
#include "mcp/wire/texts.h"
#include "store/settings.h"
#include "store/sqlite.h"
#include "store/store_handle.h"

namespace corvalune::mcp {
namespace {

using nlohmann::json;
using wire::ApplicationError;
namespace codes = wire::codes;

// The client's row and its selected recordings, read together under the store lock.
struct ClientRow {
  // Only this part goes into the revision hash. The two times below do not, so a change to them
  // alone leaves client_revision as it was.
  RevisionInputs stored;
  std::int64_t authorized_at = 0;
  std::optional<std::int64_t> revoked_at;
};

// Kept apart because authenticate answers database with an internal error and no_row with refused
// credentials.
enum class ReadFailure { database, no_row };

std::expected<ClientRow, ReadFailure> read_client(store::StoreHandle& store, const std::string& client_id) {
  auto db = store.connection();
  if (!db) return std::unexpected(ReadFailure::database);
  auto row = (*db)->prepare(
      "SELECT id, token_hash, scopes, data_scope_kind, data_scope_from, data_scope_to, authorized_at, "
      "updated_at, expose_speaker_names, revoked_at FROM mcp_clients WHERE id = ?1");
  if (!row || !row->bind(1, client_id)) return std::unexpected(ReadFailure::database);
  auto stepped = row->step();
  if (!stepped) return std::unexpected(ReadFailure::database);
  if (!*stepped) return std::unexpected(ReadFailure::no_row);
  ClientRow client;
  auto hash = row->column_strict_optional_blob(1);
  auto scopes = row->column_strict_text(2);
  auto kind = row->column_strict_text(3);
  auto authorized = row->column_strict_int64(6);
  auto updated = row->column_strict_int64(7);
  auto expose = row->column_strict_int64(8);
  // A NULL secret hash or a column that cannot be read strictly fails the whole row, so no grant
  // is built from a half-read client.
  if (!hash || !*hash || !scopes || !kind || !authorized || !updated || !expose) {
    return std::unexpected(ReadFailure::database);
  }
  client.stored.token_hash = std::move(**hash);
  client.stored.scopes = std::move(*scopes);
  client.stored.kind = std::move(*kind);
  client.stored.from = row->column_optional_int64(4);
  client.stored.to = row->column_optional_int64(5);
  client.authorized_at = *authorized;
  client.stored.expose_speaker_names = *expose != 0;
  client.revoked_at = row->column_optional_int64(9);
  auto selected = (*db)->prepare("SELECT session_id FROM mcp_client_recordings WHERE client_id = ?1");
  if (!selected || !selected->bind(1, client_id)) return std::unexpected(ReadFailure::database);
  // The query has no ORDER BY, so ids may come in any order; client_revision sorts them. A failure
  // partway fails the read instead of returning a shorter selection.
  for (;;) {
    auto next = selected->step();
    if (!next) return std::unexpected(ReadFailure::database);
    if (!*next) break;
    auto id = selected->column_strict_int64(0);
    if (!id) return std::unexpected(ReadFailure::database);
    client.stored.selected.push_back(*id);
  }
  return client;
}

AuthorizedGrant build_grant(const std::string& client_id, const ClientRow& row) {
  AuthorizedGrant grant;
  grant.client_id = client_id;
  grant.client_revision = client_revision(row.stored);
  // Scopes are stored as a JSON array of strings. Text that does not parse, another JSON type or a
  // single element that is not a string leaves the set empty, so ["a", 1] grants nothing rather
  // than "a".
  if (auto parsed = base::json::parse(row.stored.scopes); parsed && parsed->is_array() &&
      std::all_of(parsed->begin(), parsed->end(), [](const json& value) { return value.is_string(); })) {
    for (const json& scope : *parsed) grant.scopes.insert(scope.get<std::string>());
  }
  // An unknown kind falls back to since_authorized instead of failing the request.
  grant.kind = parse_data_scope(row.stored.kind).value_or(DataScopeKind::since_authorized);
  grant.from = row.stored.from;
  grant.to = row.stored.to;
  grant.authorized_at = row.authorized_at;
  grant.expose_speaker_names = row.stored.expose_speaker_names;
  grant.selected_recordings.insert(row.stored.selected.begin(), row.stored.selected.end());
  return grant;
}

// A call answered while MCP access is off is recorded, but only for a client that proved its secret, so a
// peer without credentials cannot write to the log.
void record_disabled_call(store::StoreHandle& store, const wire::IpcRequest& request) {
  const auto row = read_client(store, request.credentials.client_id);
  if (!row || row->revoked_at || !secret_matches(row->stored.token_hash, request.credentials.token)) return;
  write_disabled_audit_entry(store, request.credentials.client_id, request.operation.tool);
}

bool cancelled(const CancellationFlag& flag) {
  return flag && flag->load(std::memory_order_acquire);
}

// Always eight bytes, lowest first, whatever the machine's byte order: 258 becomes 02 01 followed
// by six zero bytes.
void append_le(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

// The stored value is a SHA-256 digest, so the presented token is hashed before the comparison.
// Constant time keeps the duration from telling how many leading bytes agree.
bool secret_matches(const std::vector<std::uint8_t>& stored, std::string_view token) {
  base::Sha256 hash;
  hash.update(token);
  const base::Sha256Digest presented = hash.finish();
  return base::equal_in_constant_time(
      std::string_view(reinterpret_cast<const char*>(stored.data()), stored.size()),
      std::string_view(reinterpret_cast<const char*>(presented.data()), presented.size()));
}

// Order and encoding of the fields are part of the result: changing either gives clients a new
// revision, and requests or cursors that carry the old one are then refused.
std::string client_revision(const RevisionInputs& inputs) {
  std::string bytes(inputs.token_hash.begin(), inputs.token_hash.end());
  // The length goes before the text so that the border between scopes and kind counts: "ab" with
  // "c" and "a" with "bc" would otherwise join to the same bytes.
  append_le(bytes, inputs.scopes.size());
  bytes += inputs.scopes;
  append_le(bytes, inputs.kind.size());
  bytes += inputs.kind;
  append_le(bytes, static_cast<std::uint64_t>(inputs.from.value_or(std::numeric_limits<std::int64_t>::min())));
  append_le(bytes, static_cast<std::uint64_t>(inputs.to.value_or(std::numeric_limits<std::int64_t>::max())));
  bytes.push_back(inputs.expose_speaker_names ? 1 : 0);
  // Sorted on a copy, so the same selection gives the same revision in whatever order it was read:
  // 7, 3 and 3, 7 both hash as 3, 7.
  std::vector<std::int64_t> selected = inputs.selected;
  std::sort(selected.begin(), selected.end());
  for (const std::int64_t id : selected) append_le(bytes, static_cast<std::uint64_t>(id));
  base::Sha256 hash;
  hash.update(bytes);
  const base::Sha256Digest digest = hash.finish();
  return base::base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

namespace {

// The store, the MCP switch, the client row, its revocation and its secret: the client's row, or the
// refusal (a call while MCP is off recorded, for a client that proved its secret).
std::expected<ClientRow, ApplicationError> authenticate(const Host& host, const wire::IpcRequest& request) {
  // Store.
  if (!host.store || !host.store->is_open()) return refuse(codes::kInternalError, texts::kStorageUnavailable);
  store::StoreHandle& store = *host.store;

  // MCP switch.
  if (store::setting_or_none(store, "mcp.enabled") != "1") {
    // Listing tools is left out, so only tool calls and rejected calls can be recorded while MCP
    // is off.
    if (request.operation.kind != wire::Operation::Kind::list_tools) record_disabled_call(store, request);
    return refuse(codes::kPermissionDenied, texts::kDisabled);
  }

  // Client row, revocation, secret.
  auto row = read_client(store, request.credentials.client_id);
  // An unknown client id gets the same refusal as a wrong secret below, so the reply does not tell
  // which of the two was wrong.
  if (!row) {
    return row.error() == ReadFailure::database ? refuse(codes::kInternalError, texts::kAuthorizationFailed)
                                                : refuse(codes::kPermissionDenied, texts::kInvalidCredentials);
  }
  if (row->revoked_at) return refuse(codes::kPermissionDenied, texts::kRevoked);
  if (!secret_matches(row->stored.token_hash, request.credentials.token)) {
    return refuse(codes::kPermissionDenied, texts::kInvalidCredentials);
  }
  return std::move(*row);
}

}  // namespace

// Runs the same checks without building a grant or spending a rate token. It can still write the
// audit entry for a call made while MCP is off.
std::optional<ApplicationError> authentication_refusal(const Host& host, const wire::IpcRequest& request) {
  auto row = authenticate(host, request);
  if (!row) return std::move(row).error();
  return std::nullopt;
}

wire::AppReply execute_request(const Host& host, const wire::IpcRequest& request, const CancellationFlag& flag) {
  using Kind = wire::Operation::Kind;
  const wire::Operation& operation = request.operation;
  const auto row = authenticate(host, request);
  if (!row) return std::unexpected(row.error());
  store::StoreHandle& store = *host.store;

  // Grant and revision.
  const AuthorizedGrant grant = build_grant(request.credentials.client_id, *row);
  // A request without a revision skips this check; one that carries a revision must match the row
  // just read.
  if (request.client_revision && *request.client_revision != grant.client_revision) {
    return refuse(codes::kPermissionDenied, texts::kPermissionsChanged);
  }

  if (operation.kind == Kind::list_tools) {
    json tools = json::array();
    for (const std::string_view name : scoped_tool_names(grant)) tools.push_back(name);
    return json{{"tools", std::move(tools)}, {"client_revision", grant.client_revision}};
  }

  McpService& service = *host.service;
  const bool is_search = operation.tool == "search_transcripts";
  // Rate-limited, answered by `answer`, overruled by a revocation meanwhile, and recorded with `arguments`.
  const auto audited = [&](const json& arguments, const auto& answer) {
    const auto started = base::clock().monotonic_now();
    wire::AppReply outcome;
    if (auto allowed = RateLimiter::check(service, grant.client_id, is_search); !allowed) {
      outcome = std::unexpected(allowed.error());
    } else {
      outcome = answer();
    }
    // Checked after the answer, so a result already computed is dropped when the flag was set
    // during the call, and the audit entry holds the refusal instead.
    if (cancelled(flag)) outcome = refuse(codes::kPermissionDenied, texts::kRevoked);
    write_audit_entry(store, grant, operation.tool, arguments, outcome, base::clock().monotonic_now() - started);
    return outcome;
  };
  if (operation.kind == Kind::call_tool) {
    // Converted once, so the tool and the audit entry see the same arguments.
    const json arguments = wire::with_recording_ids_as_text(*operation.arguments);
    return audited(arguments, [&]() -> wire::AppReply { return run_tool(host, grant, operation.tool, arguments); });
  }

  // audit_rejected: the server reports one of the application's own codes; anything else is no
  // IpcRequest the application accepts, and nothing is recorded.
  if (!codes::is_application_code(operation.error_code)) {
    return refuse(codes::kInvalidArgument, wire::texts::kInvalidIpcRequest);
  }
  // A rejected call spends a token like a tool call. Its entry holds the server's error code,
  // unless the rate limit or a revocation overrules it.
  const wire::AppReply outcome = audited(
      json::object(), [&]() -> wire::AppReply { return refuse(operation.error_code, texts::kBridgeRejected); });
  // Of the refusals made here only a rate limit reaches the caller; the others exist for the audit
  // entry, and the reply just confirms the call was handled.
  if (!outcome && outcome.error().code == codes::kRateLimited) return outcome;
  return json{{"audited", true}};
}

}  // namespace corvalune::mcp
