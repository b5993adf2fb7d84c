/*
 * Builds the JSON texts that show the bridge's state and its audit log, and empties that log on
 * request. The state joins the stored setting with the live flags of the service, then adds the
 * clients and the recordings that can be chosen for them. Rows are read one at a time into ordered
 * JSON, which keeps the keys in the order written here. A database error ends the call with a text
 * naming the step that failed, so no partial list is returned.
 */
#include "mcp/state_view.h"

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/json.h"
#include "base/text.h"
#include "store/settings.h"
#include "mcp/audit.h"
#include "mcp/registry.h"
#include "mcp/service.h"
#include "store/sqlite.h"
#include "store/store_handle.h"

namespace corvalune::mcp {
namespace {

using ordered = nlohmann::ordered_json;

// Reads a stored JSON list of strings, all or nothing: ["a", 1] gives an empty list, not ["a"].
// Missing or unparsable text gives an empty list as well, so one bad column does not fail the
// whole view.
ordered string_array(const std::optional<std::string>& text) {
  ordered out = ordered::array();
  if (!text) return out;
  auto parsed = base::json::parse(*text);
  if (!parsed || !parsed->is_array()) return out;
  for (const auto& value : *parsed) {
    if (!value.is_string()) return ordered::array();
    out.push_back(value.get<std::string>());
  }
  return out;
}

ordered optional_seconds(const std::optional<std::int64_t>& value) {
  return value ? ordered(format_utc_seconds(*value)) : ordered(nullptr);
}

ordered optional_date(const std::optional<std::int64_t>& value) {
  return value ? ordered(format_local_date(*value)) : ordered(nullptr);
}

// Maps an unknown stored kind to "since_authorized", so the view shows one of four known values.
std::string view_kind(const std::string& stored) {
  if (stored == "all_history" || stored == "date_range" || stored == "selected_recordings") return stored;
  return "since_authorized";
}

// Clamped before the cast, which would turn -1 into 18446744073709551615.
std::uint64_t non_negative(std::int64_t value) {
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// The first sort key is 0 for a live client and 1 for a revoked one, so live clients come first;
// within each group the latest update leads and the id settles ties.
Result<ordered> read_clients(store::StoreHandle& store) {
  auto db = TRY(store.connection());
  auto rows = db->prepare(
      "SELECT id, name, scopes, data_scope_kind, data_scope_from, data_scope_to, expose_speaker_names, "
      "authorized_at, updated_at, last_used_at, revoked_at FROM mcp_clients "
      "ORDER BY (revoked_at IS NOT NULL), updated_at DESC, id");
  if (!rows) return fail(uncoded, "prepare MCP clients: " + rows.error().text());
  // Prepared once and run again for each client inside the loop.
  auto selected = db->prepare("SELECT session_id FROM mcp_client_recordings WHERE client_id = ?1 ORDER BY session_id");
  if (!selected) return fail(uncoded, "prepare MCP selected recordings: " + selected.error().text());
  ordered clients = ordered::array();
  for (;;) {
    auto next = rows->step();
    if (!next) return fail(uncoded, "read MCP clients: " + next.error().text());
    if (!*next) break;
    const std::string id = rows->column_text(0);
    // SQLite refuses to bind to a statement that has been stepped and not reset, so the reset must
    // come before the bind on every round.
    selected->reset();
    if (auto bound = selected->bind(1, id); !bound)
      return fail(uncoded, "read MCP selected recordings: " + bound.error().text());
    ordered ids = ordered::array();
    for (;;) {
      auto more = selected->step();
      if (!more) return fail(uncoded, "collect MCP selected recordings: " + more.error().text());
      if (!*more) break;
      ids.push_back(std::to_string(selected->column_int64(0)));
    }
    clients.push_back(ordered{{"clientId", id},
                              {"name", rows->column_text(1)},
                              {"scopes", string_array(rows->column_optional_text(2))},
                              {"dataScope", view_kind(rows->column_text(3))},
                              {"dateFrom", optional_date(rows->column_optional_int64(4))},
                              {"dateTo", optional_date(rows->column_optional_int64(5))},
                              {"selectedRecordingIds", std::move(ids)},
                              {"exposeSpeakerNames", rows->column_int64(6) != 0},
                              {"authorizedAt", format_utc_seconds(rows->column_int64(7))},
                              {"updatedAt", format_utc_seconds(rows->column_int64(8))},
                              {"lastUsedAt", optional_seconds(rows->column_optional_int64(9))},
                              {"revoked", !rows->column_is_null(10)}});
  }
  return clients;
}

// Lists finished recordings, newest first. TRIM and NULLIF turn a blank title into NULL so that
// COALESCE moves on: a title of spaces with the calendar title " Standup " shows as "Standup".
Result<ordered> read_recording_choices(store::StoreHandle& store) {
  auto db = TRY(store.connection());
  auto rows = db->prepare(
      "SELECT id, COALESCE(NULLIF(TRIM(title), ''), NULLIF(TRIM(calendar_title), ''), 'Untitled recording'), "
      "started_at FROM sessions WHERE ended_at IS NOT NULL ORDER BY started_at DESC, id DESC");
  if (!rows) return fail(uncoded, "prepare MCP recording choices: " + rows.error().text());
  ordered choices = ordered::array();
  for (;;) {
    auto next = rows->step();
    if (!next) return fail(uncoded, "read MCP recording choices: " + next.error().text());
    if (!*next) break;
    choices.push_back(ordered{{"recordingId", std::to_string(rows->column_int64(0))},
                              {"title", rows->column_text(1)},
                              {"startedAt", format_utc_seconds(rows->column_int64(2))}});
  }
  return choices;
}

}  // namespace

Result<std::string> load_state(store::StoreHandle& store, const McpService& service) {
  const bool enabled = store::setting_or_none(store, "mcp.enabled") == "1";
  // Copies the text out under the lock, so the rest of the function works on one value even if the
  // listener records another error meanwhile.
  const auto error = service.shared()->last_error.with_locked([](const auto& text) { return text; });
  // Running once the current listener has bound its socket; before that, starting.
  const auto& shared = *service.shared();
  // The flag alone is not enough after a restart: with generation 5 and bound_generation still 4,
  // the socket bound was the previous listener's, and the status stays "Starting".
  const bool running = shared.running.load(std::memory_order_acquire) &&
                       shared.bound_generation.load(std::memory_order_acquire) ==
                           shared.generation.load(std::memory_order_acquire);
  std::string_view status = "Stopped";
  // An error outranks the running state, but a service switched off reads "Stopped" either way;
  // the error text is still returned in its own field.
  if (error) {
    status = enabled ? "Error" : "Stopped";
  } else if (enabled) {
    status = running ? "Running" : "Starting";
  }
  // Made valid UTF-8 because a path may hold any bytes, and dump() throws on a string that is not
  // UTF-8.
  const std::string bridge = base::to_valid_utf8(server_program_path(std::nullopt).string());
  ordered clients = TRY(read_clients(store));
  ordered recordings = TRY(read_recording_choices(store));
  return ordered{{"enabled", enabled},
                 {"status", status},
                 {"error", error ? ordered(*error) : ordered(nullptr)},
                 {"bridgePath", bridge},
                 {"clients", std::move(clients)},
                 {"recordings", std::move(recordings)}}
      .dump();
}

// Reading the log also trims it: entries past the retention time are deleted first, so they cannot
// appear in the answer. This makes the view a write to the database, and a failed purge fails the
// view.
Result<std::string> audit_log_view(store::StoreHandle& store, std::uint32_t limit) {
  auto db = TRY(store.connection());
  auto purge = db->prepare("DELETE FROM mcp_audit_log WHERE timestamp < ?1");
  if (!purge) return fail(uncoded, "purge MCP audit log: " + purge.error().text());
  // The comparison is strict, so an entry exactly as old as the retention time is kept.
  if (auto bound = purge->bind(1, base::clock().unix_seconds() - kAuditRetentionSeconds); !bound) {
    return fail(uncoded, "purge MCP audit log: " + bound.error().text());
  }
  if (auto done = purge->execute(); !done) return fail(uncoded, "purge MCP audit log: " + done.error().text());
  // The left join keeps entries whose client has no row any more; their clientName is null while
  // clientId still tells whose they were. The id orders entries of the same second.
  auto rows = db->prepare(
      "SELECT a.id, a.timestamp, a.client_id, c.name, a.tool, a.required_scope, a.recording_ids, a.meeting_ids, "
      "a.result_count, a.bytes_returned, a.success, a.error_code, a.duration_ms FROM mcp_audit_log a "
      "LEFT JOIN mcp_clients c ON c.id = a.client_id ORDER BY a.timestamp DESC, a.id DESC LIMIT ?1");
  if (!rows) return fail(uncoded, "prepare MCP audit log: " + rows.error().text());
  // Widening from an unsigned 32-bit value keeps the limit non-negative, which matters because
  // SQLite takes a negative LIMIT as no limit. A limit of 0 gives an empty list.
  if (auto bound = rows->bind(1, static_cast<std::int64_t>(limit)); !bound) {
    return fail(uncoded, "read MCP audit log: " + bound.error().text());
  }
  ordered entries = ordered::array();
  for (;;) {
    auto next = rows->step();
    if (!next) return fail(uncoded, "read MCP audit log: " + next.error().text());
    if (!*next) break;
    const auto name = rows->column_optional_text(3);
    const auto error_code = rows->column_optional_text(11);
    entries.push_back(ordered{{"id", rows->column_int64(0)},
                              {"timestamp", format_utc_seconds(rows->column_int64(1))},
                              {"clientId", rows->column_text(2)},
                              {"clientName", name ? ordered(*name) : ordered(nullptr)},
                              {"tool", rows->column_text(4)},
                              {"requiredScope", rows->column_text(5)},
                              {"recordingIds", string_array(rows->column_optional_text(6))},
                              {"meetingIds", string_array(rows->column_optional_text(7))},
                              {"resultCount", non_negative(rows->column_int64(8))},
                              {"bytesReturned", non_negative(rows->column_int64(9))},
                              {"success", rows->column_int64(10) != 0},
                              {"errorCode", error_code ? ordered(*error_code) : ordered(nullptr)},
                              {"durationMs", non_negative(rows->column_int64(12))}});
  }
  return entries.dump();
}

// Deletes every entry whatever its age, unlike the purge in audit_log_view. Clearing an empty log
// succeeds.
Result<void> clear_audit_log(store::StoreHandle& store) {
  auto db = TRY(store.connection());
  if (auto cleared = db->execute_batch("DELETE FROM mcp_audit_log"); !cleared) {
    return fail(uncoded, "clear MCP audit log: " + cleared.error().text());
  }
  return ok();
}

}  // namespace corvalune::mcp
