#include "integrations/providers/teams.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "base/environment.h"
#include "base/json.h"
#include "base/text.h"
#include "integrations/errors.h"
#include "integrations/oauth.h"
#include "integrations/sign_in.h"
#include "integrations/text_checks.h"

namespace corvalune::integrations::teams {
namespace {

using Json = nlohmann::json;

bool is_true(const Json* value) {
  return value && value->is_boolean() && value->get<bool>();
}

// "scheme://authority" of an absolute URL, or none.
std::optional<std::string> origin(std::string_view url) {
  const auto separator = url.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  const auto end = url.find_first_of("/?#", separator + 3);
  return std::string(url.substr(0, end));
}

}  // namespace

bool is_guid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

bool is_conversation_id(std::string_view text) {
  if (text.size() < 3 || text.size() > 256 || !text.starts_with("19:")) return false;
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == ':' || c == '@' || c == '_';
  });
}

std::optional<std::string> display_name(const Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  const std::string trimmed(base::trim(value->get_ref<const std::string&>()));
  if (!checked_text(trimmed, 120, false)) return std::nullopt;
  return trimmed;
}

std::string scope(const Endpoints& endpoints) {
  std::string out = "openid profile email offline_access";
  for (std::string_view permission : {"User.Read", "Team.ReadBasic.All", "Channel.ReadBasic.All",
                                      "ChannelMessage.Send", "Chat.ReadBasic", "ChatMessage.Send"}) {
    out += ' ';
    out += endpoints.graph_resource;
    out += '/';
    out += permission;
  }
  return out;
}

Result<Json> get_json(const HttpClient& client, const std::string& token, const std::string& url) {
  // Graph's 403 is a permission the organisation withholds, which the page explains apart.
  static constexpr GetRefusals kGraphRefusals = [] {
    GetRefusals refusals = kApiRefusals;
    refusals.forbidden = {errors::kTeamsForbidden, true};
    return refusals;
  }();
  return integrations::get_json(client, url, token, kGraphRefusals);
}

Result<std::string> access_token(IntegrationManager& manager, const base::Environment& environment,
                                   const Endpoints& endpoints) {
  return integrations::access_token(
      manager, IntegrationProvider::teams, [&](const Connection& connection) -> Result<RefreshedToken> {
        const auto id = client_id(environment);
        if (!id) return errors::failed(errors::kConnectionFailed);
        auto client = oauth::http_client(endpoints);
        if (!client) return errors::failed(errors::kConnectionFailed);
        auto reply = oauth::post_form(*client, endpoints.microsoft_login + "/organizations/oauth2/v2.0/token",
                                      {{"client_id", *id},
                                       {"scope", scope(endpoints)},
                                       {"refresh_token", connection.secret},
                                       {"grant_type", "refresh_token"}},
                                      "refresh Microsoft authorization");
        if (!reply) {
          return errors::failed(reply.error().is(oauth::TokenRefusal::sign_in_again) ? errors::kConnectionRejected
                                                                                     : errors::kConnectionFailed);
        }
        std::optional<std::string> renewed;
        if (reply->refresh_token && !base::trim(*reply->refresh_token).empty())
          renewed = reply->refresh_token;
        const auto seconds = std::clamp<std::uint64_t>(reply->expires_in, 60, 3600);
        return RefreshedToken{.access_token = reply->access_token,
                              .lifetime = std::chrono::seconds(seconds),
                              .refresh_token = std::move(renewed)};
      });
}

std::optional<TeamsTeam> parse_team(const Json& element) {
  if (!element.is_object() || is_true(base::json::find_member(element, "isArchived"))) return std::nullopt;
  const Json* id = base::json::find_member(element, "id");
  if (!id || !id->is_string() || !is_guid(id->get_ref<const std::string&>())) return std::nullopt;
  auto name = display_name(base::json::find_member(element, "displayName"));
  if (!name) return std::nullopt;
  return TeamsTeam{.id = id->get<std::string>(), .name = std::move(*name), .channels = {}};
}

std::optional<TeamsChannel> parse_channel(const Json& element) {
  if (!element.is_object() || is_true(base::json::find_member(element, "isArchived"))) return std::nullopt;
  const Json* id = base::json::find_member(element, "id");
  if (!id || !id->is_string() || !is_conversation_id(id->get_ref<const std::string&>())) return std::nullopt;
  auto name = display_name(base::json::find_member(element, "displayName"));
  if (!name) return std::nullopt;
  return TeamsChannel{.id = id->get<std::string>(), .name = std::move(*name)};
}

std::optional<TeamsChat> parse_chat(const Json& element, std::string_view own_user_id) {
  if (!element.is_object()) return std::nullopt;
  const Json* type = base::json::find_member(element, "chatType");
  const Json* id = base::json::find_member(element, "id");
  if (!type || !type->is_string() || !id || !id->is_string()) return std::nullopt;
  const std::string& kind = type->get_ref<const std::string&>();
  if (kind != "oneOnOne" && kind != "group" && kind != "meeting") return std::nullopt;
  if (!is_conversation_id(id->get_ref<const std::string&>())) return std::nullopt;
  std::optional<std::string> name = display_name(base::json::find_member(element, "topic"));
  if (!name) {
    std::vector<std::string> names;
    if (const Json* members = base::json::find_member(element, "members"); members && members->is_array()) {
      for (const Json& person : *members) {
        if (names.size() == 3) break;
        if (!person.is_object()) continue;
        const Json* user = base::json::find_member(person, "userId");
        if (user && user->is_string() && user->get_ref<const std::string&>() == own_user_id) continue;
        if (auto shown = display_name(base::json::find_member(person, "displayName")))
          names.push_back(std::move(*shown));
      }
    }
    if (names.empty()) return std::nullopt;
    std::string joined;
    for (const auto& part : names) joined += (joined.empty() ? "" : ", ") + part;
    name = std::move(joined);
  }
  const std::u32string scalars = base::decode_utf8(*name);
  if (scalars.size() > 120) name = base::encode_utf8(std::u32string_view(scalars).substr(0, 120));
  return TeamsChat{.id = id->get<std::string>(), .name = std::move(*name), .kind = kind};
}

bool is_graph_link(const Endpoints& endpoints, std::string_view link) {
  if (link.size() > 4096 || !link.starts_with("https://")) return false;
  const auto link_origin = origin(link);
  const auto graph_origin = origin(endpoints.graph_api);
  if (!link_origin || !graph_origin || link_origin->find('@') != std::string::npos) return false;
  return base::ascii_lower(*link_origin) == base::ascii_lower(*graph_origin);
}

void sort_teams(std::vector<TeamsTeam>& teams) {
  std::stable_sort(teams.begin(), teams.end(), [](const TeamsTeam& a, const TeamsTeam& b) {
    return base::lower_case(a.name) < base::lower_case(b.name);
  });
}

Result<TeamsDestinations> list_destinations(const Endpoints& endpoints, const std::string& token,
                                              std::string_view own_user_id) {
  const HttpClient client = TRY(http_client(endpoints));
  const std::string& base = endpoints.graph_api;
  TeamsDestinations out;
  const Json joined = TRY(get_json(client, token, base + "/me/joinedTeams"));
  if (const Json* values = base::json::find_member(joined, "value"); values && values->is_array()) {
    for (const Json& element : *values) {
      if (auto team = parse_team(element)) out.teams.push_back(std::move(*team));
    }
  }
  if (out.teams.size() > kMaxTeams) out.teams.resize(kMaxTeams);
  for (auto& team : out.teams) {
    const Json channels = TRY(
        get_json(client, token,
                 base + "/teams/" + team.id + "/channels?$select=id,displayName,membershipType,isArchived"));
    if (const Json* values = base::json::find_member(channels, "value"); values && values->is_array()) {
      for (const Json& element : *values) {
        if (auto channel = parse_channel(element)) team.channels.push_back(std::move(*channel));
      }
    }
  }
  sort_teams(out.teams);
  std::string page = base + "/me/chats?$expand=members&$top=10";
  for (int read = 0; read < kMaxChatPages; ++read) {
    const Json reply = TRY(get_json(client, token, page));
    if (const Json* values = base::json::find_member(reply, "value"); values && values->is_array()) {
      for (const Json& element : *values) {
        if (element.is_object()) {
          const Json* viewpoint = base::json::find_member(element, "viewpoint");
          if (viewpoint && viewpoint->is_object() && is_true(base::json::find_member(*viewpoint, "isHidden")))
            continue;
        }
        if (auto chat = parse_chat(element, own_user_id)) out.chats.push_back(std::move(*chat));
      }
    }
    const Json* next = base::json::find_member(reply, "@odata.nextLink");
    if (!next || !next->is_string() || !is_graph_link(endpoints, next->get_ref<const std::string&>())) break;
    page = next->get<std::string>();
  }
  return out;
}

Result<TeamsPostTarget> resolve_destination(const Endpoints& endpoints, const std::string& token,
                                              std::string_view own_user_id, std::string_view team,
                                              std::string_view channel, std::string_view chat) {
  const HttpClient client = TRY(http_client(endpoints));
  const std::string& base = endpoints.graph_api;
  if (!chat.empty()) {
    if (!team.empty() || !channel.empty() || !is_conversation_id(chat))
      return errors::failed(errors::kInvalidInput);
    const Json reply =
        TRY(get_json(client, token, base + "/chats/" + std::string(chat) + "?$expand=members"));
    auto found = parse_chat(reply, own_user_id);
    if (!found) return errors::failed(errors::kInvalidResponse);
    return TeamsPostTarget{.url = base + "/chats/" + std::string(chat) + "/messages", .label = found->name};
  }
  if (!is_guid(team) || !is_conversation_id(channel)) return errors::failed(errors::kInvalidInput);
  const std::string team_path = base + "/teams/" + std::string(team);
  const Json team_reply = TRY(get_json(client, token, team_path + "?$select=displayName"));
  const Json channel_reply = TRY(get_json(
      client, token, team_path + "/channels/" + std::string(channel) + "?$select=displayName,isArchived"));
  if (is_true(base::json::find_member(channel_reply, "isArchived")))
    return errors::failed(errors::kInvalidInput);
  auto team_name = display_name(base::json::find_member(team_reply, "displayName"));
  auto channel_name = display_name(base::json::find_member(channel_reply, "displayName"));
  if (!team_name || !channel_name) return errors::failed(errors::kInvalidResponse);
  return TeamsPostTarget{.url = team_path + "/channels/" + std::string(channel) + "/messages",
                         .label = *team_name + " \u00b7 " + *channel_name};
}

std::string message_body(std::string_view text) {
  Json body = Json::object();
  body["body"] = Json{{"content", std::string(text)}, {"contentType", "text"}};
  return base::json::to_compact_string(body);
}

}  // namespace corvalune::integrations::teams
