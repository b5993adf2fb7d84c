/*
 * Turns the outcome of one tool call into one row of mcp_audit_log. write_audit_entry collects
 * recording and meeting ids from the arguments and then from the result, derives a count, a size
 * and an error code, and hands them to prune_and_insert while it holds the store's connection.
 * write_disabled_audit_entry uses the same insert with fixed values for a refused call. Neither
 * reports a failure to its caller. The client's last_used_at is stamped only after the row is in,
 * and only by write_audit_entry.
 */
#include "mcp/audit.h"

#include <algorithm>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/ignore_failure.h"
#include "base/text.h"
#include "mcp/catalogue.h"
#include "store/sqlite.h"
#include "store/store_handle.h"

namespace corvalune::mcp {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxRecordingIds = 100;
constexpr std::size_t kMaxMeetingIds = 50;
constexpr std::size_t kMaxIdBytes = 256;

// An identifier from the arguments is kept only when it could name something: short, well-formed, without
// control characters.
bool plausible_id(const std::string& text) {
  // The length is counted in bytes, not characters, and the cheap tests come first, so an overlong
  // text is never scanned.
  return !text.empty() && text.size() <= kMaxIdBytes && base::is_valid_utf8(text) &&
         !base::has_control_characters(text);
}

// Keeps the order of first appearance, which decides what survives when id_list cuts the list.
void append_unique(std::vector<std::string>& list, const std::string& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

// With "recording_id": "a" and "recording_ids": ["b", "a", 7], the list becomes a, b: the repeat
// and the number are skipped without an error, as is a member of the wrong type.
void ids_from_arguments(const json& arguments, const char* single, const char* many, std::vector<std::string>& out) {
  if (!arguments.is_object()) return;
  if (const auto one = arguments.find(single); one != arguments.end() && one->is_string()) {
    if (plausible_id(one->get_ref<const std::string&>())) append_unique(out, one->get<std::string>());
  }
  if (const auto list = arguments.find(many); list != arguments.end() && list->is_array()) {
    for (const json& value : *list) {
      if (value.is_string() && plausible_id(value.get_ref<const std::string&>())) {
        append_unique(out, value.get<std::string>());
      }
    }
  }
}

// Depth first; object members in ascending key order (nlohmann::json keeps them so).
void ids_from_result(const json& value, const char* key, std::vector<std::string>& out) {
  // An object's own id is taken before its members are searched, so an outer id precedes the
  // nested ones. Strings, numbers and null end the descent.
  if (value.is_array()) {
    for (const json& element : value) ids_from_result(element, key, out);
  } else if (value.is_object()) {
    if (const auto found = value.find(key); found != value.end() && found->is_string()) {
      append_unique(out, found->get<std::string>());
    }
    for (const auto& [name, member] : value.items()) ids_from_result(member, key, out);
  }
}

// The cut comes after duplicates are gone: 130 different recording ids leave the first 100. The
// replace handler puts a substitute character in place of invalid UTF-8, where a plain dump would
// throw.
std::string id_list(std::vector<std::string> ids, std::size_t cap) {
  if (ids.size() > cap) ids.resize(cap);
  return json(ids).dump(-1, ' ', false, json::error_handler_t::replace);
}

// A missing path and a value that is not an array both count as 0, so a result of unexpected shape
// cannot make the audit write throw here.
std::int64_t array_length(const json& result, const char* pointer) {
  const json::json_pointer path(pointer);
  if (!result.contains(path)) return 0;
  const json& value = result.at(path);
  return value.is_array() ? static_cast<std::int64_t>(value.size()) : 0;
}

// List tools count their entries, so three recordings in "recordings" give 3. The two
// single-recording tools give 1 or, when "recording" is missing or null, 0. Any other tool counts
// 1 for a result that is not null.
std::int64_t result_count(std::string_view tool, const json& result) {
  if (tool == "list_recordings") return array_length(result, "/recordings");
  if (tool == "search_transcripts") return array_length(result, "/results");
  if (tool == "get_transcript_range") return array_length(result, "/utterances");
  if (tool == "list_upcoming_meetings") return array_length(result, "/meetings");
  if (tool == "get_recording" || tool == "get_latest_recording") {
    return result.is_object() && result.contains("recording") && !result["recording"].is_null() ? 1 : 0;
  }
  return result.is_null() ? 0 : 1;
}

// A negative duration becomes 0, and fractions are dropped: 1,999,999 ns is logged as 1 ms.
std::int64_t duration_ms(std::chrono::nanoseconds duration) {
  if (duration.count() < 0) return 0;
  return std::min<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count(),
                                std::numeric_limits<std::int64_t>::max());
}

// Outcomes carry the application's own codes; anything else is kept out of the log.
std::string audited_code(const std::string& code) {
  return wire::codes::is_application_code(code) ? code : std::string(wire::codes::kInternalError);
}

// The prune and the insert, each on its own, under the caller's lock; false when one failed.
bool prune_and_insert(store::Connection& db, std::int64_t now, std::string_view client_id, std::string_view tool,
                      const std::string& recording_ids, const std::string& meeting_ids, std::int64_t count,
                      std::int64_t bytes, bool success, const std::optional<std::string>& error_code,
                      std::int64_t duration) {
  // The bound is exclusive: with now at 10,000,000, rows stamped below 7,408,000 go and one at
  // exactly 7,408,000 stays. If the prune fails, no row is inserted.
  auto prune = db.prepare("DELETE FROM mcp_audit_log WHERE timestamp < ?1");
  if (!prune || !prune->bind(1, now - kAuditRetentionSeconds) || !prune->execute()) return false;
  auto insert = db.prepare(
      "INSERT INTO mcp_audit_log(timestamp, client_id, tool, required_scope, recording_ids, meeting_ids, "
      "result_count, bytes_returned, success, error_code, duration_ms) "
      "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
  if (!insert) return false;
  // A tool that has no required scope is logged with an empty scope text.
  const std::string scope(required_scope(tool).value_or(""));
  // The values bind by position, so their order must match the column list above.
  auto bound = insert->bind_all(now, client_id, audited_tool_name(tool), scope, recording_ids, meeting_ids, count,
                                bytes, success ? 1 : 0, error_code, duration);
  return bound && insert->execute();
}

}  // namespace

std::string_view audited_tool_name(std::string_view tool) {
  return wire::catalogue_name(tool).value_or(kUnknownToolName);
}

void write_audit_entry(store::StoreHandle& store, const AuthorizedGrant& grant, std::string_view tool,
                       const json& arguments, const wire::AppReply& outcome, std::chrono::nanoseconds duration) {
  std::vector<std::string> recordings;
  std::vector<std::string> meetings;
  // Ids from the arguments go in before those of the result, so they are the last to fall to the
  // cap.
  ids_from_arguments(arguments, "recording_id", "recording_ids", recordings);
  ids_from_arguments(arguments, "meeting_id", "meeting_ids", meetings);
  std::int64_t count = 0;
  std::int64_t bytes = 0;
  std::optional<std::string> error_code;
  if (outcome) {
    ids_from_result(*outcome, "recording_id", recordings);
    ids_from_result(*outcome, "meeting_id", meetings);
    count = result_count(tool, *outcome);
    try {
      // This is the size of the compact JSON text in bytes. A dump without the replace handler
      // throws on invalid UTF-8, hence the catch.
      bytes = static_cast<std::int64_t>(outcome->dump().size());
    } catch (const json::exception&) {
      bytes = 0;  // a result that cannot be written counts no bytes
    }
  } else {
    // On failure the count and the bytes stay 0, and only the ids named in the arguments are
    // logged.
    error_code = audited_code(outcome.error().code);
  }
  const std::string recording_ids = id_list(std::move(recordings), kMaxRecordingIds);
  const std::string meeting_ids = id_list(std::move(meetings), kMaxMeetingIds);
  const std::int64_t now = base::clock().unix_seconds();
  // The lists are built before the connection is taken, so it is held for the database work alone.
  auto db = store.connection();
  if (!db) return;
  if (!prune_and_insert(**db, now, grant.client_id, tool, recording_ids, meeting_ids, count, bytes,
                        outcome.has_value(), error_code, duration_ms(duration))) {
    return;
  }
  // revoke_mcp_client reads this column: while it is null, revoking deletes the client's row
  // instead of marking it.
  auto stamp = (*db)->prepare("UPDATE mcp_clients SET last_used_at = ?2 WHERE id = ?1");
  if (stamp && stamp->bind_all(grant.client_id, now)) base::ignore_failure(stamp->execute(), "the audit write never fails a call");
}

void write_disabled_audit_entry(store::StoreHandle& store, std::string_view client_id, std::string_view tool) {
  const std::int64_t now = base::clock().unix_seconds();
  auto db = store.connection();
  if (!db) return;
  static_cast<void>(prune_and_insert(**db, now, client_id, tool, "[]", "[]", 0, 0, false,
                                     std::string(wire::codes::kPermissionDenied), 0));
}

}  // namespace corvalune::mcp
