#include "support/fake_providers.h"

#include <algorithm>

#include "base/base64.h"
#include "base/sha256.h"

namespace corvalune::testing {
namespace {

using Json = nlohmann::json;
using Reply = FakeOAuthServer::Reply;
using Recorded = FakeOAuthServer::Recorded;

Json parsed_or_null(const std::string& text) {
  return Json::parse(text, nullptr, false);
}

std::string query_value(const Recorded& request, const std::string& key) {
  const auto query = FakeOAuthServer::decode_form(request.query);
  const auto found = query.find(key);
  return found == query.end() ? std::string() : found->second;
}

std::string pkce_of(const std::string& verifier) {
  base::Sha256 hash;
  hash.update(verifier);
  const auto digest = hash.finish();
  return base::base64url_encode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace

std::vector<PostedItem> FakeProvider::posted() const {
  std::lock_guard lock(mutex_);
  return posted_;
}

void FakeProvider::record(PostedItem item) {
  std::lock_guard lock(mutex_);
  posted_.push_back(std::move(item));
}

std::string FakeProvider::bearer(const Recorded& request) {
  std::string lower = request.headers;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::string name = "authorization: bearer ";
  const auto at = lower.find(name);
  if (at == std::string::npos) return {};
  const auto start = at + name.size();
  return request.headers.substr(start, request.headers.find("\r\n", start) - start);
}

Reply FakeProvider::json_reply(int status, const Json& body) {
  return FakeOAuthServer::reply(status, body.dump());
}

// --- Slack ---

FakeSlack::FakeSlack() {
  server_.set_router([this](const Recorded& request) { return route(request); });
}

std::optional<Reply> FakeSlack::route(const Recorded& request) {
  if (!request.path.starts_with("/api/")) return std::nullopt;
  const std::string method = request.path.substr(5);
  std::lock_guard lock(mutex_);
  if (method == "oauth.v2.access") {
    return json_reply(200, Json{{"ok", true},
                                {"access_token", bot_token},
                                {"token_type", "bot"},
                                {"scope", granted_scopes},
                                {"bot_user_id", "U0FAKEBOT"},
                                {"team", {{"name", "Fake Team"}, {"id", "T0FAKE"}}}});
  }
  if (bearer(request) != bot_token) {
    return json_reply(200, Json{{"ok", false}, {"error", revoked ? "token_revoked" : "invalid_auth"}});
  }
  if (revoked) return json_reply(200, Json{{"ok", false}, {"error", "token_revoked"}});
  const auto page = [&](const Json& items, const char* member) {
    const std::size_t limit =
        std::stoul(query_value(request, "limit").empty() ? "100" : query_value(request, "limit"));
    const std::string cursor = query_value(request, "cursor");
    const std::size_t offset = cursor.empty() ? 0 : std::stoul(cursor.substr(5));
    Json slice = Json::array();
    for (std::size_t i = offset; i < items.size() && i < offset + limit; ++i) slice.push_back(items[i]);
    const bool more = offset + limit < items.size();
    return json_reply(200, Json{{"ok", true},
                                {member, slice},
                                {"response_metadata",
                                 {{"next_cursor", more ? "page:" + std::to_string(offset + limit) : ""}}}});
  };
  if (method == "conversations.list") return page(channels, "channels");
  if (method == "users.list") return page(members, "members");
  if (method == "chat.postMessage") {
    const Json body = parsed_or_null(request.body);
    const std::string channel = body.value("channel", "");
    const auto found = std::find_if(channels.begin(), channels.end(),
                                    [&](const Json& c) { return c.value("id", "") == channel; });
    if (found == channels.end()) return json_reply(200, Json{{"ok", false}, {"error", "channel_not_found"}});
    if (!found->value("is_member", false))
      return json_reply(200, Json{{"ok", false}, {"error", "not_in_channel"}});
    const std::string ts = "1700000000." + std::to_string(100000 + posted_.size());
    std::string digits = ts;
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    posted_.push_back({channel, body.value("text", ""),
                       "https://fake-team.slack.com/archives/" + channel + "/p" + digits, body});
    return json_reply(200, Json{{"ok", true}, {"channel", channel}, {"ts", ts}});
  }
  if (method == "chat.getPermalink") {
    const std::string channel = query_value(request, "channel");
    std::string digits = query_value(request, "message_ts");
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    return json_reply(200,
                      Json{{"ok", true},
                           {"channel", channel},
                           {"permalink", "https://fake-team.slack.com/archives/" + channel + "/p" + digits}});
  }
  return json_reply(200, Json{{"ok", false}, {"error", "unknown_method"}});
}

// --- Telegram ---

FakeTelegram::FakeTelegram() {
  server_.set_router([this](const Recorded& request) { return route(request); });
}

std::optional<Reply> FakeTelegram::route(const Recorded& request) {
  if (!request.path.starts_with("/bot")) return std::nullopt;
  const auto slash = request.path.find('/', 4);
  if (slash == std::string::npos) return std::nullopt;
  const std::string sent_token = request.path.substr(4, slash - 4);
  const std::string method = request.path.substr(slash + 1);
  std::lock_guard lock(mutex_);
  const auto refused = [](int status, const std::string& description) {
    return json_reply(status, Json{{"ok", false}, {"error_code", status}, {"description", description}});
  };
  if (sent_token != token) return refused(401, "Unauthorized");
  if (method == "getMe") {
    return json_reply(
        200, Json{{"ok", true}, {"result", {{"id", 123456789}, {"is_bot", true}, {"username", username}}}});
  }
  if (method == "getUpdates") {
    if (webhook) return refused(409, "Conflict: can't use getUpdates method while webhook is active");
    return json_reply(200, Json{{"ok", true}, {"result", updates}});
  }
  if (method == "getChat") {
    const auto found = chats.find(query_value(request, "chat_id"));
    if (found == chats.end()) return refused(400, "Bad Request: chat not found");
    return json_reply(200, Json{{"ok", true}, {"result", found->second}});
  }
  if (method == "sendMessage") {
    const Json body = parsed_or_null(request.body);
    const std::string chat = body.is_object() && body.contains("chat_id") ? body["chat_id"].dump() : "";
    const int id = next_message_++;
    posted_.push_back({chat, body.value("text", ""), std::to_string(id), body});
    return json_reply(200, Json{{"ok", true}, {"result", {{"message_id", id}, {"date", 1700000000}}}});
  }
  return refused(404, "Not Found");
}

// --- Jira ---

FakeJira::FakeJira() {
  server_.set_router([this](const Recorded& request) { return route(request); });
}

std::string FakeJira::refresh_token() const {
  std::lock_guard lock(mutex_);
  return refresh_token_;
}

std::string FakeJira::access_token() const {
  std::lock_guard lock(mutex_);
  return access_token_;
}

int FakeJira::refreshes() const {
  std::lock_guard lock(mutex_);
  return refreshes_;
}

Reply FakeJira::token(const Recorded& request) {
  const Json body = parsed_or_null(request.body);
  const std::string grant = body.is_object() ? body.value("grant_type", "") : "";
  const auto refused = [] {
    return json_reply(
        400, Json{{"error", "invalid_grant"}, {"error_description", "Unknown or invalid refresh token."}});
  };
  if (grant == "authorization_code") {
    // The challenge of the last consent must match the verifier of the exchange.
    std::string challenge;
    for (const auto& earlier : server_.requests_to("/authorize")) {
      challenge = FakeOAuthServer::decode_form(earlier.query)["code_challenge"];
    }
    if (challenge.empty() || !body.contains("code_verifier") || !body["code_verifier"].is_string() ||
        pkce_of(body["code_verifier"].get<std::string>()) != challenge) {
      return json_reply(400,
                        Json{{"error", "invalid_grant"}, {"error_description", "PKCE verification failed."}});
    }
  } else if (grant == "refresh_token") {
    if (!body.contains("refresh_token") || body["refresh_token"] != refresh_token_) return refused();
    ++refreshes_;
  } else {
    return refused();
  }
  ++issued_;
  access_token_ = "jira-at-" + std::to_string(issued_);
  refresh_token_ = "jira-rt-" + std::to_string(issued_);
  return json_reply(200, Json{{"access_token", access_token_},
                              {"refresh_token", refresh_token_},
                              {"scope", scopes},
                              {"expires_in", expires_in},
                              {"token_type", "Bearer"}});
}

std::optional<Reply> FakeJira::route(const Recorded& request) {
  std::lock_guard lock(mutex_);
  if (request.path == "/oauth/token") return token(request);
  if (request.path != "/oauth/token/accessible-resources" && !request.path.starts_with("/ex/jira/"))
    return std::nullopt;
  if (access_token_.empty() || bearer(request) != access_token_) {
    return json_reply(401, Json{{"code", 401}, {"message", "Unauthorized; scope does not match"}});
  }
  if (request.path == "/oauth/token/accessible-resources") return json_reply(200, resources);
  // "/ex/jira/{site}/rest/api/3/{path}"
  const std::string rest = request.path.substr(9);
  const auto slash = rest.find('/');
  const std::string site = rest.substr(0, slash);
  const std::string prefix = "/rest/api/3/";
  if (slash == std::string::npos || rest.compare(slash, prefix.size(), prefix) != 0) return std::nullopt;
  const std::string path = rest.substr(slash + prefix.size());
  const auto not_found = [] {
    return json_reply(
        404, Json{{"errorMessages", {"Issue does not exist or you do not have permission to see it."}},
                  {"errors", Json::object()}});
  };
  if (path == "project/search") {
    Json values = Json::array();
    const Json& all = projects.contains(site) ? projects[site] : Json::array();
    const std::size_t limit =
        std::stoul(query_value(request, "maxResults").empty() ? "50" : query_value(request, "maxResults"));
    for (std::size_t i = 0; i < all.size() && i < limit; ++i) values.push_back(all[i]);
    return json_reply(200, Json{{"values", values}, {"total", all.size()}, {"isLast", all.size() <= limit}});
  }
  if (path.starts_with("issue/createmeta/")) {
    const std::string key = path.substr(17, path.find('/', 17) - 17);
    const auto found = issue_types.find(site + "/" + key);
    if (found == issue_types.end()) return not_found();
    return json_reply(200, Json{{"issueTypes", found->second}});
  }
  if (path == "issue" && request.method == "POST") {
    const Json body = parsed_or_null(request.body);
    const std::string project = body["fields"]["project"].value("key", "");
    const std::string key = project + "-" + std::to_string(next_issue_++);
    posted_.push_back({site + "/" + project, body["fields"].value("summary", ""), key, body});
    return json_reply(201, Json{{"id", "1000" + std::to_string(next_issue_)}, {"key", key}});
  }
  if (path.starts_with("issue/") && path.ends_with("/comment") && request.method == "POST") {
    const std::string key = path.substr(6, path.size() - 6 - 8);
    const std::string id = std::to_string(20000 + next_issue_++);
    posted_.push_back({site + "/" + key, "", id, parsed_or_null(request.body)});
    return json_reply(201, Json{{"id", id}});
  }
  if (path.starts_with("issue/")) {
    const auto found = summaries.find(path.substr(6));
    if (found == summaries.end()) return not_found();
    return json_reply(200, Json{{"key", found->first}, {"fields", {{"summary", found->second}}}});
  }
  return not_found();
}

// --- Google ---

FakeGoogle::FakeGoogle() {
  server_.set_router([this](const Recorded& request) { return route(request); });
}

std::string FakeGoogle::access_token() const {
  std::lock_guard lock(mutex_);
  return access_token_;
}

std::optional<Reply> FakeGoogle::route(const Recorded& request) {
  std::lock_guard lock(mutex_);
  if (request.path == "/token") {
    const auto form = FakeOAuthServer::decode_form(request.body);
    const auto sent = form.find("refresh_token");
    if (sent == form.end() || sent->second != refresh_token) {
      return json_reply(
          400, Json{{"error", "invalid_grant"}, {"error_description", "Token has been expired or revoked."}});
    }
    access_token_ = "ya29.fake-" + std::to_string(++issued_);
    Json reply = {{"access_token", access_token_}, {"expires_in", 3599}, {"token_type", "Bearer"}};
    if (granted_scopes) reply["scope"] = *granted_scopes;
    return json_reply(200, reply);
  }
  if (bearer(request) != access_token_ || access_token_.empty()) {
    return json_reply(401, Json{{"error",
                                 {{"code", 401},
                                  {"message", "Request had invalid authentication credentials."},
                                  {"status", "UNAUTHENTICATED"}}}});
  }
  const Json body = parsed_or_null(request.body);
  if (request.path.starts_with("/v1/spaces/")) {
    const bool messages = request.path.ends_with("/messages");
    const std::string space =
        request.path.substr(4, messages ? request.path.size() - 4 - 9 : std::string::npos);
    const auto found = spaces.find(space);
    if (found == spaces.end()) {
      return json_reply(
          404, Json{{"error", {{"code", 404}, {"message", "Space not found."}, {"status", "NOT_FOUND"}}}});
    }
    if (!messages) return json_reply(200, Json{{"name", space}, {"displayName", found->second}});
    const std::string name = space + "/messages/m" + std::to_string(next_item_++);
    posted_.push_back({space, body.value("text", ""), name, body});
    return json_reply(200, Json{{"name", name}, {"text", body.value("text", "")}});
  }
  if (request.path == "/calendar/v3/calendars/primary/events") {
    posted_.push_back({"primary", body.value("summary", ""), body.value("id", ""), body});
    return json_reply(200, Json{{"id", body.value("id", "")}, {"status", "confirmed"}});
  }
  if (request.path == "/gmail/v1/users/me/messages/send") {
    const std::string id = "18c0fake" + std::to_string(next_item_++);
    posted_.push_back({"me", "", id, body});
    return json_reply(200, Json{{"id", id}, {"threadId", id}});
  }
  if (request.path == "/upload/drive/v3/files") {
    const std::string id = "1fakeDoc" + std::to_string(next_item_++);
    posted_.push_back({"drive", request.body, id, Json()});
    return json_reply(200, Json{{"id", id}, {"mimeType", "application/vnd.google-apps.document"}});
  }
  return std::nullopt;
}

}  // namespace corvalune::testing

namespace corvalune::testing {
namespace {

using Json = nlohmann::json;
using Reply = FakeOAuthServer::Reply;
using Recorded = FakeOAuthServer::Recorded;

Json body_of(const Recorded& request) {
  return Json::parse(request.body, nullptr, false);
}

Reply json_answer(int status, const Json& body) {
  return FakeOAuthServer::reply(status, body.dump());
}

// The path segments after `prefix` ("/a/b" -> {"a", "b"}).
std::vector<std::string> segments(const std::string& path, const std::string& prefix) {
  std::vector<std::string> out;
  std::string rest = path.substr(prefix.size());
  std::size_t start = rest.starts_with('/') ? 1 : 0;
  while (start <= rest.size()) {
    const auto slash = rest.find('/', start);
    out.push_back(rest.substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

std::string fake_query_value(const Recorded& request, const std::string& key) {
  const auto query = FakeOAuthServer::decode_form(request.query);
  const auto found = query.find(key);
  return found == query.end() ? std::string() : found->second;
}

}  // namespace

// --- Microsoft Teams ---

FakeTeams::FakeTeams() {
  server_.set_router([this](const Recorded& request) { return route(request); });
}

std::string FakeTeams::access_token() const {
  std::lock_guard lock(mutex_);
  return access_token_;
}

int FakeTeams::refreshes() const {
  std::lock_guard lock(mutex_);
  return issued_;
}

std::optional<Reply> FakeTeams::route(const Recorded& request) {
  std::lock_guard lock(mutex_);
  if (request.path == "/organizations/oauth2/v2.0/token") {
    const auto form = FakeOAuthServer::decode_form(request.body);
    if (form.count("grant_type") && form.at("grant_type") == "authorization_code") {
      access_token_ = "eyJ0.fake-graph-" + std::to_string(++issued_);
      Json reply = {{"access_token", access_token_}, {"expires_in", expires_in}, {"refresh_token", refresh_token}};
      if (granted_scope) reply["scope"] = *granted_scope;
      return json_answer(200, reply);
    }
    const auto sent = form.find("refresh_token");
    if (sent == form.end() || sent->second != refresh_token) {
      return json_answer(400, Json{{"error", "invalid_grant"},
                                   {"error_description", "AADSTS70008: The refresh token has expired."}});
    }
    access_token_ = "eyJ0.fake-graph-" + std::to_string(++issued_);
    Json reply = {{"access_token", access_token_}, {"expires_in", expires_in}, {"token_type", "Bearer"}};
    if (rotate) {
      refresh_token = "M.fake-teams-refresh-" + std::to_string(issued_);
      reply["refresh_token"] = refresh_token;
    }
    return json_answer(200, reply);
  }
  if (!request.path.starts_with("/v1.0/")) return std::nullopt;
  if (access_token_.empty() || bearer(request) != access_token_) {
    return json_answer(401, Json{{"error", {{"code", "InvalidAuthenticationToken"},
                                            {"message", "Access token has expired or is not yet valid."}}}});
  }
  const auto parts = segments(request.path, "/v1.0");
  const auto not_found = [] {
    return json_answer(404, Json{{"error", {{"code", "NotFound"}, {"message", "The requested resource does not exist."}}}});
  };
  const auto find_chat = [&](const std::string& id) -> const Json* {
    for (const Json& chat : chats) {
      if (chat.value("id", "") == id) return &chat;
    }
    return nullptr;
  };
  const auto post = [&](const std::string& destination) {
    const Json body = body_of(request);
    const std::string id = std::to_string(1700000000000 + posted_.size());
    const std::string web = "https://teams.microsoft.com/l/message/" + destination + "/" + id;
    posted_.push_back({destination, body["body"].value("content", ""), web, body});
    return json_answer(201, Json{{"id", id}, {"webUrl", web}, {"body", body["body"]}});
  };
  if (request.method == "GET" && parts == std::vector<std::string>{"me"})
    return json_answer(200, Json{{"id", user_id}, {"displayName", "Ana Lima"}, {"userPrincipalName", "  ana@example.com "}});
  if (request.method == "GET" && parts == std::vector<std::string>{"me", "joinedTeams"})
    return json_answer(200, Json{{"value", teams}});
  if (request.method == "GET" && parts == std::vector<std::string>{"me", "chats"})
    return json_answer(200, Json{{"value", chats}});
  if (parts.size() >= 2 && parts[0] == "chats") {
    const Json* chat = find_chat(parts[1]);
    if (!chat) return not_found();
    if (parts.size() == 2 && request.method == "GET") return json_answer(200, *chat);
    if (parts.size() == 3 && parts[2] == "messages" && request.method == "POST") return post(parts[1]);
  }
  if (parts.size() >= 2 && parts[0] == "teams") {
    const auto team = std::find_if(teams.begin(), teams.end(), [&](const Json& t) { return t.value("id", "") == parts[1]; });
    if (team == teams.end()) return not_found();
    if (parts.size() == 2) return json_answer(200, Json{{"displayName", (*team)["displayName"]}});
    const Json listed = channels.contains(parts[1]) ? channels[parts[1]] : Json::array();
    if (parts.size() == 3 && parts[2] == "channels") return json_answer(200, Json{{"value", listed}});
    if (parts.size() >= 4 && parts[2] == "channels") {
      const auto channel =
          std::find_if(listed.begin(), listed.end(), [&](const Json& c) { return c.value("id", "") == parts[3]; });
      if (channel == listed.end()) return not_found();
      if (parts.size() == 4) return json_answer(200, *channel);
      if (parts.size() == 5 && parts[4] == "messages" && request.method == "POST")
        return post(parts[1] + "/" + parts[3]);
    }
  }
  return not_found();
}

// --- WhatsApp Business ---

FakeWhatsApp::FakeWhatsApp() {
  server_.set_router([this](const Recorded& request) { return route(request); });
}

std::optional<Reply> FakeWhatsApp::route(const Recorded& request) {
  if (!request.path.starts_with("/v24.0/")) return std::nullopt;
  std::lock_guard lock(mutex_);
  if (bearer(request) != token) {
    return json_answer(401, Json{{"error", {{"message", "Invalid OAuth access token - Cannot parse access token"},
                                            {"type", "OAuthException"}, {"code", 190}}}});
  }
  const auto parts = segments(request.path, "/v24.0");
  if (parts.size() == 2 && parts[0] == business_id && parts[1] == "phone_numbers")
    return json_answer(200, Json{{"data", numbers}});
  if (parts.size() == 2 && parts[0] == business_id && parts[1] == "message_templates") {
    const std::string name = fake_query_value(request, "name");
    Json data = Json::array();
    for (const Json& entry : templates) {
      if (name.empty() || entry.value("name", "") == name) data.push_back(entry);
    }
    return json_answer(200, Json{{"data", data}});
  }
  if (parts.size() == 2 && parts[1] == "messages" && request.method == "POST") {
    const Json body = body_of(request);
    const auto number = std::find_if(numbers.begin(), numbers.end(),
                                     [&](const Json& n) { return n.value("id", "") == parts[0]; });
    if (number == numbers.end()) {
      return json_answer(400, Json{{"error", {{"message", "(#100) Invalid parameter"}, {"code", 100}}}});
    }
    const std::string id = "wamid.HBgL" + std::to_string(posted_.size() + 1) + "FQIAERgS==";
    posted_.push_back({body.value("to", ""), body["template"].value("name", ""), id, body});
    return json_answer(200, Json{{"messaging_product", "whatsapp"},
                                 {"contacts", Json::array({Json{{"input", body.value("to", "")}}})},
                                 {"messages", Json::array({Json{{"id", id}}})}});
  }
  return json_answer(404, Json{{"error", {{"message", "Unsupported request"}, {"code", 100}}}});
}

// --- HubSpot ---

FakeHubSpot::FakeHubSpot() {
  server_.set_router([this](const Recorded& request) { return route(request); });
}

std::optional<Reply> FakeHubSpot::route(const Recorded& request) {
  std::lock_guard lock(mutex_);
  const Json body = body_of(request);
  if (request.path == "/oauth/v2/private-apps/get/access-token-info") {
    if (body.value("tokenKey", "") != token)
      return json_answer(401, Json{{"status", "error"}, {"message", "The access token is invalid."}});
    return json_answer(200, Json{{"hubId", portal}, {"userId", 1}});
  }
  if (!request.path.starts_with("/crm/")) return std::nullopt;
  if (bearer(request) != token) {
    return json_answer(401, Json{{"status", "error"}, {"message", "Authentication credentials not found."},
                                 {"category", "INVALID_AUTHENTICATION"}});
  }
  const auto parts = segments(request.path, "/crm");
  if (parts.size() == 4 && parts[0] == "v3" && parts[1] == "objects" && parts[3] == "search") {
    const Json listed = records.contains(parts[2]) ? records[parts[2]] : Json::array();
    return json_answer(200, Json{{"total", listed.size()}, {"results", listed}});
  }
  if (parts.size() == 4 && parts[0] == "v3" && parts[1] == "objects" && request.method == "GET") {
    const Json listed = records.contains(parts[2]) ? records[parts[2]] : Json::array();
    for (const Json& record : listed) {
      if (record.value("id", "") == parts[3]) {
        Json out = record;
        if (!out.contains("archived")) out["archived"] = false;
        return json_answer(200, out);
      }
    }
    return json_answer(404, Json{{"status", "error"}, {"message", "Object not found."}, {"category", "OBJECT_NOT_FOUND"}});
  }
  if (parts.size() == 5 && parts[0] == "v4" && parts[1] == "associations" && parts[4] == "labels") {
    return json_answer(200, Json{{"results", Json::array({Json{{"category", "HUBSPOT_DEFINED"}, {"typeId", 202}, {"label", nullptr}},
                                                          Json{{"category", "USER_DEFINED"}, {"typeId", 7}, {"label", "Primary"}}})}});
  }
  if (parts.size() == 3 && parts[0] == "v3" && parts[1] == "objects" && request.method == "POST") {
    const auto& properties = body["properties"];
    if (!properties.is_object() || !properties.contains("hs_timestamp")) {
      return json_answer(400, Json{{"status", "error"}, {"message", "Property values were not valid"},
                                   {"category", "VALIDATION_ERROR"}});
    }
    const std::string id = std::to_string(next_id_++);
    const std::string text = properties.value(parts[2] == "notes" ? "hs_note_body" : "hs_task_subject", "");
    posted_.push_back({body["associations"][0]["to"].value("id", ""), text, id, body});
    return json_answer(201, Json{{"id", id}, {"properties", properties}, {"archived", false}});
  }
  return json_answer(404, Json{{"status", "error"}, {"message", "Not found"}});
}

// --- Salesforce ---

FakeSalesforce::FakeSalesforce() {
  server_.set_router([this](const Recorded& request) { return route(request); });
}

std::string FakeSalesforce::access_token() const {
  std::lock_guard lock(mutex_);
  return access_token_;
}

std::optional<Reply> FakeSalesforce::route(const Recorded& request) {
  std::lock_guard lock(mutex_);
  if (request.path == "/services/oauth2/token") {
    const auto form = FakeOAuthServer::decode_form(request.body);
    if (form.count("client_id") == 0 || form.at("client_id") != client_id || form.count("client_secret") == 0 ||
        form.at("client_secret") != client_secret) {
      return json_answer(400, Json{{"error", "invalid_client"}, {"error_description", "invalid client credentials"}});
    }
    access_token_ = "00Dfake!" + std::to_string(++issued_);
    return json_answer(200, Json{{"access_token", access_token_}, {"token_type", "Bearer"}});
  }
  const std::string api = kApi;
  if (!request.path.starts_with(api)) return std::nullopt;
  if (access_token_.empty() || bearer(request) != access_token_) {
    return json_answer(401, Json::array({Json{{"message", "Session expired or invalid"}, {"errorCode", "INVALID_SESSION_ID"}}}));
  }
  const auto parts = segments(request.path, api);
  const Json body = body_of(request);
  const auto make_id = [&](const std::string& prefix) {
    std::string id = prefix + "5g00000" + std::to_string(next_id_++);
    while (id.size() < 18) id += 'A';
    return id;
  };
  if (!parts.empty() && parts[0] == "parameterizedSearch") {
    const std::string object = fake_query_value(request, "sobject");
    Json found = Json::array();
    for (const auto& [id, record] : records) {
      if (record["attributes"].value("type", "") == object) found.push_back(record);
    }
    return json_answer(200, Json{{"searchRecords", found}});
  }
  if (parts.size() == 3 && parts[0] == "sobjects" && request.method == "GET") {
    for (const auto& [id, record] : records) {
      if (id == parts[2] || id.substr(0, 15) == parts[2]) return json_answer(200, record);
    }
    return json_answer(404, Json::array({Json{{"message", "The requested resource does not exist"}, {"errorCode", "NOT_FOUND"}}}));
  }
  if (parts == std::vector<std::string>{"sobjects", "Task"} && request.method == "POST") {
    const std::string who = body.value("WhoId", body.value("WhatId", ""));
    if (!records.contains(who)) {
      return json_answer(400, Json::array({Json{{"message", "Related To ID: id value of incorrect type"},
                                                {"errorCode", "FIELD_INTEGRITY_EXCEPTION"}}}));
    }
    const std::string id = make_id("00T");
    posted_.push_back({who, body.value("Subject", ""), id, body});
    return json_answer(201, Json{{"id", id}, {"success", true}, {"errors", Json::array()}});
  }
  if (parts == std::vector<std::string>{"composite"} && request.method == "POST") {
    const auto& steps = body["compositeRequest"];
    const std::string linked = steps[1]["body"].value("LinkedEntityId", "");
    if (!records.contains(linked)) {
      return json_answer(400, Json::array({Json{{"message", "invalid cross reference id"}, {"errorCode", "INVALID_CROSS_REFERENCE_KEY"}}}));
    }
    const std::string note = make_id("069");
    const std::string link = make_id("06A");
    posted_.push_back({linked, steps[0]["body"].value("Title", ""), note, body});
    const auto created = [](const std::string& id, const char* reference) {
      return Json{{"body", {{"id", id}, {"success", true}, {"errors", Json::array()}}},
                  {"httpHeaders", Json::object()}, {"httpStatusCode", 201}, {"referenceId", reference}};
    };
    return json_answer(200, Json{{"compositeResponse", Json::array({created(note, "note"), created(link, "link")})}});
  }
  return json_answer(404, Json::array({Json{{"message", "The requested resource does not exist"}, {"errorCode", "NOT_FOUND"}}}));
}

}  // namespace corvalune::testing
