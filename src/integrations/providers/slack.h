#pragma once
// The Slack client: Web API calls with the bot token and Slack's error words turned into our codes, the
// channels and people of a workspace for the destination pickers, the check of the sign-in's token reply,
// the body of a message, and the reading of a posted message's reply with its permalink.
//
// Every call blocks while it waits for the network; commands run them on worker threads.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "integrations/http.h"

namespace corvalune::integrations::slack {

struct SlackChannel {
  std::string id;
  std::string name;  // unchanged from the reply
  bool is_private = false;
  bool is_member = false;  // the bot is in it
  bool operator==(const SlackChannel&) const = default;
};

struct SlackUser {
  std::string id;
  std::string name;  // trimmed display name
  bool operator==(const SlackUser&) const = default;
};

struct SlackGrant {
  std::string access_token;
  std::string team_name;
  std::string team_id;
  std::string bot_user_id;
};

struct PostOutcome {
  std::string outcome;  // "accepted", "rejected", "slack_not_in_channel" or "unknown"
  std::optional<std::string> reference;
  bool operator==(const PostOutcome&) const = default;
};

struct Destinations {
  std::vector<SlackChannel> channels;
  std::vector<SlackUser> people;
};

using Query = std::vector<std::pair<std::string, std::string>>;

// The bot scopes a sign-in asks for and must be granted.
inline constexpr std::string_view kScopes = "chat:write,channels:read,groups:read,users:read";
// Pages read per list, and entries asked for per page.
inline constexpr int kMaxPages = 5;
inline constexpr std::string_view kPageSize = "200";

// 1 to 32 ASCII letters and digits beginning with "C", "D" or "G".
bool is_conversation_id(std::string_view text);
// 1 to 32 ASCII letters and digits beginning with "U" or "W".
std::optional<std::string> valid_user_id(std::string_view text);
// 1 to 32 ASCII letters and digits beginning with "T" or "E".
std::optional<std::string> valid_team_id(std::string_view text);
// 1 to 32 ASCII digits and ".".
bool is_message_ts(std::string_view text);
// 5 to 512 bytes beginning with the bot-token prefix, every byte an ASCII letter, digit or "-".
bool is_bot_token(std::string_view text);

// Calls a Web API method: GET with `query` when there is no body, else POST of the JSON body. Errors:
// "connection_failed" (transport, 429, "ratelimited"), "connection_rejected" (another non-2xx status, with
// Slack's reason; the token errors), "invalid_response", "invalid_input", "slack_missing_scope",
// "slack_not_in_channel".
Result<nlohmann::json> api_call(const HttpClient& client, const Endpoints& endpoints,
                                  std::string_view method, const std::optional<std::string>& token,
                                  const Query& query,
                                  const std::optional<nlohmann::json>& body = std::nullopt);

// The usable channels of a "channels" array (archived ones and malformed entries skipped).
std::vector<SlackChannel> parse_channels(const nlohmann::json& channels);
// The usable people of a "members" array (deleted members, bots and Slackbot skipped).
std::vector<SlackUser> parse_users(const nlohmann::json& members);
// The first usable of "profile"."display_name", "profile"."real_name", "real_name" and "name", trimmed.
std::optional<std::string> user_display_name(const nlohmann::json& member);
// "response_metadata"."next_cursor" trimmed, or empty on the last page.
std::string next_cursor(const nlohmann::json& reply);
// Public channels first, then by lower-cased name bytewise; stable.
void sort_destinations(std::vector<SlackChannel>& channels);
// By lower-cased name bytewise; stable.
void destination_order(std::vector<SlackUser>& people);

// Checks the reply of "oauth.v2.access". Errors: "authorization_failed", "slack_permission".
Result<SlackGrant> exchange_code(const nlohmann::json& reply);

// The JSON body of "chat.postMessage" (members in ascending byte order).
std::string message_body(std::string_view channel, std::string_view text);

// Reads the body of a 2xx reply of "chat.postMessage"; with a token, asks for the message's permalink.
PostOutcome post_message(const HttpClient& client, const Endpoints& endpoints,
                         const std::optional<std::string>& token, std::string_view body);

// The channels and people of the workspace, each list at most kMaxPages pages, ordered for the pickers.
// Any failed call is the error; nothing partial is given.
Result<Destinations> list_destinations(const HttpClient& client, const Endpoints& endpoints,
                                         const std::string& token);

}  // namespace corvalune::integrations::slack
