#pragma once
// The MCP client registry: credential forms, grant validation and normalization, the selected recordings
// of a client, the grant as loaded for one request, and where the server program lives.
//
// A client's secret is never stored: the row keeps SHA-256 of the secret's text, and the access token
// ("<client id>.<secret>") is handed out only once, by whoever issued it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace corvalune::store {
class Connection;
}

namespace corvalune::mcp {

enum class DataScopeKind { since_authorized, all_history, date_range, selected_recordings };

std::string_view data_scope_text(DataScopeKind kind);
std::optional<DataScopeKind> parse_data_scope(std::string_view text);

// The nine scope names, compared exactly.
inline constexpr std::string_view kScopeNames[] = {
    "recordings:list", "recordings:read",  "transcripts:read",  "transcripts:search", "meetings:list",
    "meetings:read",   "summaries:read",   "participants:read", "agenda:read"};

struct NormalizedGrant {
  std::string name;
  std::vector<std::string> scopes;  // sorted by byte value, no duplicates
  DataScopeKind kind = DataScopeKind::since_authorized;
  std::optional<std::int64_t> from;
  std::optional<std::int64_t> to;
  std::vector<std::int64_t> selected_ids;  // first-occurrence order
  bool expose_speaker_names = true;
};

// The grant of an authorized client as loaded for one request.
struct AuthorizedGrant {
  std::string client_id;
  std::string client_revision;
  std::set<std::string> scopes;
  DataScopeKind kind = DataScopeKind::since_authorized;
  std::optional<std::int64_t> from;
  std::optional<std::int64_t> to;
  std::int64_t authorized_at = 0;
  bool expose_speaker_names = true;
  std::set<std::int64_t> selected_recordings;

  bool has_scope(std::string_view scope) const { return scopes.contains(std::string(scope)); }
};

// `byte_count` random bytes as URL-safe Base64 without padding, or "generate MCP credential: " + error.
Result<std::string> random_token(std::size_t byte_count);

Result<NormalizedGrant> validate_grant(std::string_view name, const std::vector<std::string>& scopes,
                                       DataScopeKind kind, const std::optional<std::string>& date_from,
                                       const std::optional<std::string>& date_to,
                                       const std::vector<std::string>& selected_id_texts, bool expose);
Result<std::optional<std::int64_t>> parse_history_boundary(const std::optional<std::string>& text,
                                                           bool end_of_day);
Result<std::vector<std::int64_t>> parse_selected_recording_ids(const std::vector<std::string>& texts);
// Why a list of selected recordings was not saved: a recording in it is gone (the person picks again; the
// text is kSelectedMissing alone) or the store failed (the text says which step).
enum class SelectedRecordingsRefusal { store, missing };
using SelectedRecordingsError = Error<SelectedRecordingsRefusal>;

// Inside the caller's open transaction; the caller removes older rows first when it replaces a list.
Result<void, SelectedRecordingsError> replace_selected_recordings(store::Connection& db,
                                                                  std::string_view client_id,
                                                                  const std::vector<std::int64_t>& ids);

// The credentials of a newly issued client, handed out once.
struct IssuedClient {
  std::string client_id;
  std::string secret;
  std::string access_token() const { return client_id + "." + secret; }
};

// Stores a new active client with `grant` (its selected recordings included) in one transaction.
Result<IssuedClient> issue_client(store::Connection& db, const NormalizedGrant& grant, std::int64_t now);

// Deletes revoked clients (their selected recordings go with them).
Result<void> prune_revoked_clients(store::Connection& db);

// The path of the server program: beside the resources, beside this program, and (debug builds only) in
// the build trees recorded at build time; the first that is a regular file, else the first candidate.
std::filesystem::path server_program_path(const std::optional<std::filesystem::path>& resource_dir);

// {"command": the server path, "env": {"CORVALUNE_MCP_ACCESS_TOKEN": the access token}}.
nlohmann::json client_server_config(const std::filesystem::path& server_path, std::string_view client_id,
                                    std::string_view secret);

}  // namespace corvalune::mcp
