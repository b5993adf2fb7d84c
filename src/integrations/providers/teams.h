#pragma once
// The Microsoft Teams client: the short-lived Graph access token of the Teams connection (refreshed from
// its stored refresh token), Graph reads with their status codes turned into ours, the teams with their
// channels and the chats a message can go to, the check of one destination before a message is posted,
// and the message body.
//
// Every call blocks while it waits for the network; commands run them on worker threads.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment_fwd.h"
#include "integrations/http.h"
#include "integrations/manager.h"

namespace corvalune::integrations::teams {

struct TeamsChannel {
  std::string id;
  std::string name;
  bool operator==(const TeamsChannel&) const = default;
};

struct TeamsTeam {
  std::string id;
  std::string name;
  std::vector<TeamsChannel> channels;
  bool operator==(const TeamsTeam&) const = default;
};

struct TeamsChat {
  std::string id;
  std::string name;
  std::string kind;  // "oneOnOne", "group" or "meeting"
  bool operator==(const TeamsChat&) const = default;
};

struct TeamsDestinations {
  std::vector<TeamsTeam> teams;
  std::vector<TeamsChat> chats;
};

struct TeamsPostTarget {
  std::string url;  // the messages address
  std::string label;
};

inline constexpr std::size_t kMaxTeams = 50;
inline constexpr int kMaxChatPages = 10;

// 36 bytes, "-" at 8, 13, 18 and 23, hexadecimal digits elsewhere.
bool is_guid(std::string_view text);
// 3 to 256 bytes beginning "19:", of ASCII letters, digits and "-.:@_".
bool is_conversation_id(std::string_view text);
// The trimmed string when it passes the single-line check of 120 UTF-16 units.
std::optional<std::string> display_name(const nlohmann::json* value);
// The ten scopes a Teams sign-in and refresh ask for.
std::string scope(const Endpoints& endpoints);

// GET with the bearer token. Errors: "connection_failed" (transport, 429), "invalid_input" (400, 404),
// "connection_rejected" (401), "teams_forbidden" (403), "invalid_response" (other statuses, not JSON), the
// body reader's codes.
Result<nlohmann::json> get_json(const HttpClient& client, const std::string& token, const std::string& url);

// A Graph access token for the saved Teams connection (cached while it has more than a minute left).
Result<std::string> access_token(IntegrationManager& manager, const base::Environment& environment,
                                   const Endpoints& endpoints);

std::optional<TeamsTeam> parse_team(const nlohmann::json& element);
std::optional<TeamsChannel> parse_channel(const nlohmann::json& element);
std::optional<TeamsChat> parse_chat(const nlohmann::json& element, std::string_view own_user_id);
// An "@odata.nextLink" that may be followed: https on the Graph host itself, no user or other port.
bool is_graph_link(const Endpoints& endpoints, std::string_view link);
// Teams by lower-cased name, bytewise, stable.
void sort_teams(std::vector<TeamsTeam>& teams);

Result<TeamsDestinations> list_destinations(const Endpoints& endpoints, const std::string& token,
                                              std::string_view own_user_id);
// Empty ids stand for absent ones. Errors: "invalid_input" (forms, combination, archived channel),
// "invalid_response" (names unreadable), the Graph read's.
Result<TeamsPostTarget> resolve_destination(const Endpoints& endpoints, const std::string& token,
                                              std::string_view own_user_id, std::string_view team,
                                              std::string_view channel, std::string_view chat);

std::string message_body(std::string_view text);

}  // namespace corvalune::integrations::teams
