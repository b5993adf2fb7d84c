/*
 * Carries out the commands of the MCP settings page. A handler reads its arguments first, then
 * resolves the store and, where needed, the service, does its work, and mostly answers with the
 * fresh state from load_state, so the page need not ask again. Adding and updating a client share
 * read_grant for the record's shape and validate for its meaning. Changes to an existing client
 * are written to the database first and only then end its requests in flight through
 * forget_client. TRY returns at the first failure, so later steps run only after the earlier ones
 * succeeded.
 */
#include "mcp/commands.h"

#include <cctype>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/ignore_failure.h"
#include "base/sha256.h"
#include "base/text.h"
#include "command/args.h"
#include "mcp/assistant_setup.h"
#include "mcp/extension_package.h"
#include "mcp/listener.h"
#include "mcp/registry.h"
#include "mcp/service.h"
#include "mcp/state_view.h"
#include "mcp/texts.h"
#include "store/settings.h"
#include "store/sqlite.h"
#include "store/store_handle.h"

namespace corvalune::mcp {
namespace {

using command::CommandCall;
using command::CommandValue;
using nlohmann::json;

constexpr std::string_view kClientNotFound = "MCP client not found.";
constexpr std::string_view kInvalidHistoryScope = "MCP client has an invalid history scope.";
// How long enabling waits for the listener to bind before it answers with "Starting".
constexpr auto kBindWait = std::chrono::seconds(2);

Result<std::shared_ptr<McpService>> require_service(CommandServices& services, const CommandCall& call) {
  return command::require(services.service, call, "McpService");
}

Failure argument_error(const CommandCall& call, std::string_view key, std::string_view detail) {
  return command::invalid_args_text(call.name, key, detail);
}

// The seven grant fields of an add or update record.
struct GrantFields {
  std::string name;
  std::vector<std::string> scopes;
  DataScopeKind kind = DataScopeKind::since_authorized;
  std::optional<std::string> date_from;
  std::optional<std::string> date_to;
  std::vector<std::string> selected;
  // Stays true when the record has no "exposeSpeakerNames".
  bool expose = true;
};

// Checks the shape only; whether names, scopes and dates make sense is left to validate. "name",
// "scopes" and "dataScope" are required, the other four may be absent, and members not listed here
// are ignored, which lets an update record carry "clientId" as well.
Result<GrantFields> read_grant(const CommandCall& call, const json& record, std::string_view key,
                               std::string_view type) {
  // Builds one text for all shape errors, for example "missing field `name`, expected struct
  // McpClientGrant", so the type passed in tells add from update.
  const auto bad = [&](std::string_view what) {
    return fail(argument_error(call, key, fmt::format("{}, expected struct {}", what, type)));
  };
  if (!record.is_object()) return bad("invalid type");
  GrantFields fields;
  const auto name = record.find("name");
  if (name == record.end()) return bad("missing field `name`");
  if (!name->is_string()) return bad("invalid type for `name`");
  fields.name = name->get<std::string>();
  const auto scopes = record.find("scopes");
  if (scopes == record.end()) return bad("missing field `scopes`");
  if (!scopes->is_array()) return bad("invalid type for `scopes`");
  for (const json& scope : *scopes) {
    if (!scope.is_string()) return bad("invalid type for `scopes`");
    fields.scopes.push_back(scope.get<std::string>());
  }
  const auto kind = record.find("dataScope");
  if (kind == record.end()) return bad("missing field `dataScope`");
  if (!kind->is_string()) return bad("invalid type for `dataScope`");
  const auto parsed = parse_data_scope(kind->get_ref<const std::string&>());
  if (!parsed) return bad(fmt::format("unknown variant `{}`", kind->get_ref<const std::string&>()));
  fields.kind = *parsed;
  // Both dates follow one rule: absent and null mean no date, and any other value must be a
  // string. Their format is not checked here.
  for (const auto& [member, target] : {std::pair{"dateFrom", &fields.date_from}, std::pair{"dateTo", &fields.date_to}}) {
    const auto found = record.find(member);
    if (found == record.end() || found->is_null()) continue;
    if (!found->is_string()) return bad(fmt::format("invalid type for `{}`", member));
    *target = found->get<std::string>();
  }
  // Unlike the dates, null is refused here, since it is not an array. An absent member leaves the
  // list empty.
  if (const auto found = record.find("selectedRecordingIds"); found != record.end()) {
    if (!found->is_array()) return bad("invalid type for `selectedRecordingIds`");
    for (const json& id : *found) {
      if (!id.is_string()) return bad("invalid type for `selectedRecordingIds`");
      fields.selected.push_back(id.get<std::string>());
    }
  }
  if (const auto found = record.find("exposeSpeakerNames"); found != record.end()) {
    if (!found->is_boolean()) return bad("invalid type for `exposeSpeakerNames`");
    fields.expose = found->get<bool>();
  }
  return fields;
}

Result<NormalizedGrant> validate(const GrantFields& fields) {
  return validate_grant(fields.name, fields.scopes, fields.kind, fields.date_from, fields.date_to, fields.selected,
                        fields.expose);
}

// The access token is the client id, a dot and the secret, so id "abc" and secret "xyz" give
// "abc.xyz". The ordered JSON type keeps the members in the order they are set.
CommandValue credentials_value(const std::string& client_id, const std::string& secret, std::string state) {
  nlohmann::ordered_json reply;
  reply["clientId"] = client_id;
  reply["clientSecret"] = secret;
  reply["accessToken"] = client_id + "." + secret;
  reply["configuration"] =
      nlohmann::ordered_json(client_server_config(server_program_path(std::nullopt), client_id, secret));
  // load_state answers with JSON text. Parsing it nests the state as an object; assigned directly,
  // it would reach the page as a quoted string.
  reply["state"] = nlohmann::ordered_json::parse(state);
  return CommandValue{reply.dump()};
}

// Update, re-key and revoke end the client's requests in flight.
void forget_client(McpService& service, const std::string& client_id) {
  // Callers come here only after their database change has succeeded, so a failed update, re-key
  // or revocation leaves the client's running requests alone.
  service.cancel_client_requests(client_id);
  service.request_cancellations().with_locked([&](auto& map) { map.erase(client_id); });
}

// --- Commands ---

Result<CommandValue> mcp_state(CommandServices& services, const CommandCall& call) {
  auto store = TRY(store::require_open(services.store, store::kNotOpen));
  auto service = TRY(require_service(services, call));
  return CommandValue{TRY(load_state(*store, *service))};
}

Result<CommandValue> set_mcp_enabled(CommandServices& services, const CommandCall& call) {
  const bool enabled = TRY(command::Args(call).boolean("enabled"));
  auto store = TRY(store::require_open(services.store, store::kNotOpen));
  auto service = TRY(require_service(services, call));
  // The choice is stored before the listener is touched, so it remains stored even if starting the
  // listener then fails.
  TRY(store::save_setting(*store, "mcp.enabled", enabled ? "1" : "0"));
  if (enabled) {
    TRY(spawn_listener(services.host()));
    // The page shows "Running" only once the socket is bound; give the listener a moment to get there.
    auto& shared = *service->shared();
    const auto bound_or_stopped = [&shared](std::monostate&) {
      // There are two ways out of the wait. With generation 5 and bound_generation 4 the socket of
      // this start is not bound yet, and 5 against 5 ends the wait. A listener that is no longer
      // running ends it too, as there is nothing left to wait for.
      return !shared.running.load(std::memory_order_acquire) ||
             shared.bound_generation.load(std::memory_order_acquire) ==
                 shared.generation.load(std::memory_order_acquire);
    };
    // Running out of time is not an error: after two seconds at most, the command goes on and
    // reports whatever state it finds.
    base::ignore_failure(
        shared.listener_change.wait_until(bound_or_stopped, std::chrono::steady_clock::now() + kBindWait,
                                          [](std::monostate&, bool) {}),
        "the state read next tells the page where the listener is");
  } else {
    // The stop comes before the join, since joining a listener that was not told to end could
    // block. The state is read after both, so it describes the service once its listeners are
    // joined.
    service->stop();
    join_listeners(*service);
  }
  return CommandValue{TRY(load_state(*store, *service))};
}

Result<CommandValue> add_mcp_client(CommandServices& services, const CommandCall& call) {
  const json record = TRY(command::Args(call).raw("grant"));
  const GrantFields fields = TRY(read_grant(call, record, "grant", "McpClientGrant"));
  auto store = TRY(store::require_open(services.store, store::kNotOpen));
  auto service = TRY(require_service(services, call));
  const NormalizedGrant grant = TRY(validate(fields));
  // The lambda limits how long the connection is held: it is released at the closing brace, before
  // load_state needs the store again.
  const IssuedClient issued = TRY([&]() -> Result<IssuedClient> {
    auto db = TRY(store->connection());
    return issue_client(*db, grant, base::clock().unix_seconds());
  }());
  return credentials_value(issued.client_id, issued.secret, TRY(load_state(*store, *service)));
}

Result<CommandValue> update_mcp_client(CommandServices& services, const CommandCall& call) {
  const json record = TRY(command::Args(call).raw("update"));
  // The client id is checked apart from the grant because read_grant does not look at it. The
  // object test comes first, so the lookups below never run on another JSON type.
  if (!record.is_object() || !record.contains("clientId")) {
    return fail(argument_error(call, "update", "missing field `clientId`, expected struct McpClientUpdate"));
  }
  if (!record["clientId"].is_string()) {
    return fail(argument_error(call, "update", "invalid type for `clientId`, expected struct McpClientUpdate"));
  }
  const std::string client_id = record["clientId"].get<std::string>();
  const GrantFields fields = TRY(read_grant(call, record, "update", "McpClientUpdate"));
  auto store = TRY(store::require_open(services.store, store::kNotOpen));
  auto service = TRY(require_service(services, call));
  const NormalizedGrant grant = TRY(validate(fields));
  // The time is read once, so a restarted window and updated_at carry the same second.
  const std::int64_t now = base::clock().unix_seconds();
  TRY([&]() -> Result<void> {
    auto db = TRY(store->connection());
    // IMMEDIATE takes SQLite's write lock at the start, so no other connection can change the
    // client between the read and the update below. If this fails, no transaction is open and
    // there is nothing to roll back.
    if (auto begun = db->execute_batch("BEGIN IMMEDIATE"); !begun)
      return fail(uncoded, "start MCP client update: " + begun.error().text());
    // All steps inside the transaction sit in one lambda, so any early return, a failed COMMIT
    // included, reaches the single rollback after it.
    auto run = [&]() -> Result<void> {
      auto read = db->prepare("SELECT data_scope_kind, authorized_at FROM mcp_clients WHERE id = ?1 AND revoked_at IS NULL");
      if (!read) return fail(uncoded, "read MCP client before update: " + read.error().text());
      if (auto bound = read->bind(1, client_id); !bound)
        return fail(uncoded, "read MCP client before update: " + bound.error().text());
      auto stepped = read->step();
      if (!stepped) return fail(uncoded, "read MCP client before update: " + stepped.error().text());
      // No row means that the id is unknown or the client is already revoked; the page gets the
      // same text for both.
      if (!*stepped) return fail(uncoded, std::string(kClientNotFound));
      const auto stored_kind = parse_data_scope(read->column_text(0));
      if (!stored_kind) return fail(uncoded, std::string(kInvalidHistoryScope));
      std::int64_t authorized_at = read->column_int64(1);
      // Switching into "since authorized" restarts the window now.
      if (*stored_kind != DataScopeKind::since_authorized && grant.kind == DataScopeKind::since_authorized) {
        authorized_at = now;
      }
      auto update = db->prepare(
          "UPDATE mcp_clients SET name = ?2, scopes = ?3, data_scope_kind = ?4, data_scope_from = ?5, "
          "data_scope_to = ?6, expose_speaker_names = ?7, authorized_at = ?8, updated_at = ?9 "
          "WHERE id = ?1 AND revoked_at IS NULL");
      if (!update) return fail(uncoded, "update MCP client: " + update.error().text());
      // The arguments fill ?1 to ?9 in order; the scopes are stored as a JSON array in one text
      // column.
      if (auto bound = update->bind_all(client_id, grant.name, nlohmann::json(grant.scopes).dump(),
                                        std::string(data_scope_text(grant.kind)), grant.from, grant.to,
                                        std::int64_t{grant.expose_speaker_names ? 1 : 0}, authorized_at, now);
          !bound) {
        return fail(uncoded, "update MCP client: " + bound.error().text());
      }
      if (auto done = update->execute(); !done) return fail(uncoded, "update MCP client: " + done.error().text());
      if (db->changes() == 0) return fail(uncoded, std::string(kClientNotFound));
      // The selection is replaced as a whole: old rows go, then the new ones are inserted. Both
      // happen inside the transaction, so a failed insert brings the old selection back.
      auto clear = db->prepare("DELETE FROM mcp_client_recordings WHERE client_id = ?1");
      if (!clear || !clear->bind(1, client_id) || !clear->execute()) {
        return fail(uncoded, "replace MCP selected recordings: " + db->last_error());
      }
      if (auto replaced = replace_selected_recordings(*db, client_id, grant.selected_ids); !replaced) {
        return fail(uncoded, replaced.error().message());
      }
      if (auto committed = db->execute_batch("COMMIT"); !committed) {
        return fail(uncoded, "commit MCP client update: " + committed.error().text());
      }
      return ok();
    };
    auto outcome = run();
    // The outcome is kept first and returned after the rollback, so the caller sees the error that
    // caused it.
    if (!outcome) db->rollback_quietly();
    return outcome;
  }());
  // Requests in flight may have been admitted under the old grant, so they end once the new one is
  // committed.
  forget_client(*service, client_id);
  return CommandValue{TRY(load_state(*store, *service))};
}

Result<CommandValue> regenerate_mcp_client_secret(CommandServices& services, const CommandCall& call) {
  const std::string client_id = TRY(command::Args(call).string("clientId"));
  auto store = TRY(store::require_open(services.store, store::kNotOpen));
  auto service = TRY(require_service(services, call));
  const std::string secret = TRY(random_token(32));
  // Only this digest goes into the database, so the plain secret exists just in the reply below
  // and cannot be read back later. The hash covers the secret alone, without the client id and dot
  // of the access token.
  base::Sha256 hash;
  hash.update(secret);
  const base::Sha256Digest digest = hash.finish();
  TRY([&]() -> Result<void> {
    auto db = TRY(store->connection());
    // Replacing the hash is what retires the old secret. Name, scopes and history window are not
    // touched, and a single statement needs no transaction of its own.
    auto update = db->prepare("UPDATE mcp_clients SET token_hash = ?2, updated_at = ?3 WHERE id = ?1 AND revoked_at IS NULL");
    if (!update || !update->bind(1, client_id) || !update->bind_blob(2, digest) ||
        !update->bind(3, base::clock().unix_seconds()) || !update->execute()) {
      return fail(uncoded, "regenerate MCP credential: " + db->last_error());
    }
    // The statement also succeeds when it matches nothing, so an unknown or revoked client shows
    // only in the number of changed rows.
    if (db->changes() == 0) return fail(uncoded, std::string(kClientNotFound));
    return ok();
  }());
  forget_client(*service, client_id);
  return credentials_value(client_id, secret, TRY(load_state(*store, *service)));
}

Result<CommandValue> revoke_mcp_client(CommandServices& services, const CommandCall& call) {
  const std::string client_id = TRY(command::Args(call).string("clientId"));
  auto store = TRY(store::require_open(services.store, store::kNotOpen));
  auto service = TRY(require_service(services, call));
  TRY([&]() -> Result<void> {
    auto db = TRY(store->connection());
    // A client that never made a call leaves no trace; a used one stays marked until the next start.
    auto removed = db->prepare("DELETE FROM mcp_clients WHERE id = ?1 AND revoked_at IS NULL AND last_used_at IS NULL");
    // The conditions are tried from left to right and stop at the first failure, so nothing runs
    // with a missing binding.
    if (!removed || !removed->bind(1, client_id) || !removed->execute()) {
      return fail(uncoded, "revoke MCP client: " + db->last_error());
    }
    // A deleted row settles the matter. Zero changes can mean a used, a revoked or an unknown
    // client, which the update below tells apart.
    if (db->changes() > 0) return ok();
    // Here ?2 stands twice, so one bound time serves as both revoked_at and updated_at. The
    // condition on revoked_at keeps a second revocation from overwriting the first time.
    auto marked = db->prepare("UPDATE mcp_clients SET revoked_at = ?2, updated_at = ?2 WHERE id = ?1 AND revoked_at IS NULL");
    if (!marked || !marked->bind(1, client_id) || !marked->bind(2, base::clock().unix_seconds()) || !marked->execute()) {
      return fail(uncoded, "revoke MCP client: " + db->last_error());
    }
    if (db->changes() == 0) return fail(uncoded, std::string(kClientNotFound));
    return ok();
  }());
  forget_client(*service, client_id);
  // Only revocation drops the rate limit state. Update and re-key leave it in place, so a client
  // does not get a fresh allowance through a new secret.
  service->rate_limits().with_locked([&](auto& states) { states.erase(client_id); });
  return CommandValue{TRY(load_state(*store, *service))};
}

Result<CommandValue> mcp_audit_log(CommandServices& services, const CommandCall& call) {
  const auto limit = TRY(command::Args(call).optional_u32("limit"));
  // No limit means 100 entries; a given one is held to 1 to 500, so 0 becomes 1 and 900 becomes
  // 500 rather than an error.
  const std::uint32_t effective = !limit ? 100 : std::clamp<std::uint32_t>(*limit, 1, 500);
  auto store = TRY(store::require_open(services.store, store::kNotOpen));
  return CommandValue{TRY(audit_log_view(*store, effective))};
}

Result<CommandValue> clear_mcp_audit_log(CommandServices& services, const CommandCall&) {
  auto store = TRY(store::require_open(services.store, store::kNotOpen));
  TRY(clear_audit_log(*store));
  // The answer is empty, unlike that of the client commands, so the page has to ask for the log or
  // state itself.
  return CommandValue{};
}

Result<CommandValue> configure_mcp_client(CommandServices& services, const CommandCall& call) {
  const command::Args args(call);
  const std::string client_id = TRY(args.string("clientId"));
  const std::string secret = TRY(args.string("clientSecret"));
  const std::string kind = TRY(args.string("clientKind"));
  // The match is exact and comes before the store is touched, so a misspelt kind is reported as an
  // argument error even while no store is open.
  if (kind != "codex" && kind != "claude_code" && kind != "claude_desktop") {
    return fail(argument_error(call, "clientKind",
                               fmt::format("unknown variant `{}`, expected one of `codex`, `claude_code`, "
                                           "`claude_desktop`", kind)));
  }
  auto store = TRY(store::require_open(services.store, store::kNotOpen));
  // The McpService is not required here: the work needs only the environment, the store and the
  // credential given in the call.
  return CommandValue{TRY(configure_assistant(services.environment, *store, kind, client_id, secret,
                                              server_program_path(std::nullopt)))};
}

// The opener takes addresses: a local file becomes a file URL with its bytes percent-encoded.
std::string file_url(const std::filesystem::path& path) {
  std::string url = "file://";
  for (const char c : path.string()) {
    // A plain char may be negative for bytes above 127, which std::isalnum must not be given and
    // which would format with a minus sign. As unsigned bytes, the two of a UTF-8 "é" become
    // %C3%A9.
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      url.push_back(c);
    } else {
      url += fmt::format("%{:02X}", byte);
    }
  }
  return url;
}

Result<CommandValue> export_claude_desktop_extension(CommandServices& services, const CommandCall&) {
  const auto chosen = services.shell().save_file_dialog(
      kExtensionFileName, {shell::FileFilter{std::string(kExtensionFilterName), {"mcpb"}}});
  // Without a chosen file the command succeeds with an empty value, which the page can tell from a
  // finished export.
  if (!chosen) return CommandValue{};
  if (!chosen->is_absolute()) return fail(uncoded, "The selected extension destination is not a local file.");
  // From here on this path is used, not the chosen one, so the package, the reply and the opener
  // all name the same file.
  const std::filesystem::path path = with_extension_mcpb(*chosen);
  TRY(build_mcpb_package(server_program_path(std::nullopt), path));
  nlohmann::ordered_json reply;
  // A file name may hold any bytes, while dump throws on invalid UTF-8, so the text is made valid
  // for the reply. The opener gets the original bytes through file_url.
  reply["path"] = base::to_valid_utf8(path.string());
  // An opener that ended at once with a failure (no program takes the file) opened nothing.
  const auto opened = services.shell().open_url_and_look(file_url(path));
  // The package is already saved by now, so a failed opening is reported as "opened": false with a
  // warning and does not fail the command. After a successful opening, "warning" is null.
  reply["opened"] = opened.has_value();
  reply["warning"] = opened ? nlohmann::ordered_json(nullptr)
                            : nlohmann::ordered_json(
                                  "The extension was saved, but it could not be opened "
                                  "automatically: " +
                                  opened.error().text());
  return CommandValue{reply.dump()};
}

}  // namespace

// These names are the same set as kCommands in the header, in another order. That table holds each
// command's execution kind, so a change to one list concerns the other.
Result<void> install_mcp_commands(command::Registrar& registrar, CommandServices& services) {
  return command::install(registrar, services,
                          {{"mcp_state", mcp_state},
                           {"set_mcp_enabled", set_mcp_enabled},
                           {"add_mcp_client", add_mcp_client},
                           {"update_mcp_client", update_mcp_client},
                           {"regenerate_mcp_client_secret", regenerate_mcp_client_secret},
                           {"revoke_mcp_client", revoke_mcp_client},
                           {"mcp_audit_log", mcp_audit_log},
                           {"clear_mcp_audit_log", clear_mcp_audit_log},
                           {"configure_mcp_client", configure_mcp_client},
                           {"export_claude_desktop_extension", export_claude_desktop_extension}});
}

}  // namespace corvalune::mcp
