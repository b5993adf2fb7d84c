/*
 * Imitates the Slack, Telegram, Jira and Google APIs on top of the fake OAuth server. Each
 * constructor installs its route function as the server's router, so the routes run on the serving
 * thread. A route matches the path, checks the credential, then answers from the configured data
 * or adds what was sent to the posted items for the test to inspect. It holds the provider's mutex
 * throughout, the same one the getters take. A route that returns nothing hands the path back to
 * the server's built-in replies.
 */
#include "support/fake_providers.h"

#include <algorithm>

#include "base/base64.h"
#include "base/sha256.h"

namespace corvalune::testing {
namespace {

using Json = nlohmann::json;
using Reply = FakeOAuthServer::Reply;
using Recorded = FakeOAuthServer::Recorded;

// Text that does not parse gives a discarded value instead of an exception. That value is not a
// JSON null; is_object() and contains() are false on it.
Json parsed_or_null(const std::string& text) {
  return Json::parse(text, nullptr, false);
}

// A missing parameter and an empty one both give an empty string, so callers apply their defaults
// to either.
std::string query_value(const Recorded& request, const std::string& key) {
  const auto query = FakeOAuthServer::decode_form(request.query);
  const auto found = query.find(key);
  return found == query.end() ? std::string() : found->second;
}

// Builds the S256 challenge of PKCE: the raw digest bytes are encoded, not their hex text, or it
// would never equal what the client sent.
std::string pkce_of(const std::string& verifier) {
  base::Sha256 hash;
  hash.update(verifier);
  const auto digest = hash.finish();
  return base::base64url_encode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace

// Returns a copy, which stays unchanged while the server thread goes on adding items.
std::vector<PostedItem> FakeProvider::posted() const {
  std::lock_guard lock(mutex_);
  return posted_;
}

// Takes the mutex itself. The routes below already hold it and append to the list directly.
void FakeProvider::record(PostedItem item) {
  std::lock_guard lock(mutex_);
  posted_.push_back(std::move(item));
}

// Searches a lower-cased copy but cuts the token from the original, so "Authorization: Bearer"
// matches in any case while the token keeps its own. Both texts have equal length, so positions
// carry over. Without the header the result is empty.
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

// Refusals go out with status 200 and "ok": false, as Slack does it, so a client has to read the
// body to notice them. The code exchange is answered before the token check, because its caller
// has no token yet.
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
  // Reached with the right token; revoking turns it down all the same.
  if (revoked) return json_reply(200, Json{{"ok", false}, {"error", "token_revoked"}});
  // Cursors have the form "page:<offset>", and the five characters of "page:" are skipped when one
  // comes back. With 250 items and a limit of 100 the answers carry "page:100", "page:200" and
  // then an empty cursor, which ends the listing. A missing limit counts as 100.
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
    // A channel without "is_member" counts as not joined, so a test must set it to true before
    // posting works.
    if (!found->value("is_member", false))
      return json_reply(200, Json{{"ok", false}, {"error", "not_in_channel"}});
    // The number of earlier posts makes each timestamp distinct: the first is "1700000000.100000",
    // the second "1700000000.100001".
    const std::string ts = "1700000000." + std::to_string(100000 + posted_.size());
    std::string digits = ts;
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    // The stored link has the form chat.getPermalink returns for this channel and timestamp, so a
    // test can compare the two.
    posted_.push_back({channel, body.value("text", ""),
                       "https://fake-team.slack.com/archives/" + channel + "/p" + digits, body});
    return json_reply(200, Json{{"ok", true}, {"channel", channel}, {"ts", ts}});
  }
  // Derived from the parameters alone: "1700000000.100000" becomes "/p1700000000100000". Whether
  // such a message was posted is not checked.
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

// The token is part of the path: in "/bot123:abc/getMe" the slash search starts at 4 and finds 11,
// which leaves "123:abc" as the token and "getMe" as the method. A path without that second slash
// is not handled here.
std::optional<Reply> FakeTelegram::route(const Recorded& request) {
  if (!request.path.starts_with("/bot")) return std::nullopt;
  const auto slash = request.path.find('/', 4);
  if (slash == std::string::npos) return std::nullopt;
  const std::string sent_token = request.path.substr(4, slash - 4);
  const std::string method = request.path.substr(slash + 1);
  std::lock_guard lock(mutex_);
  // The code is both the HTTP status and "error_code" in the body, unlike the Slack refusals.
  const auto refused = [](int status, const std::string& description) {
    return json_reply(status, Json{{"ok", false}, {"error_code", status}, {"description", description}});
  };
  if (sent_token != token) return refused(401, "Unauthorized");
  if (method == "getMe") {
    return json_reply(
        200, Json{{"ok", true}, {"result", {{"id", 123456789}, {"is_bot", true}, {"username", username}}}});
  }
  if (method == "getUpdates") {
    // A bot with an active webhook cannot poll, so this check comes before any updates are handed
    // out.
    if (webhook) return refused(409, "Conflict: can't use getUpdates method while webhook is active");
    // Reading does not use the updates up: each call returns the whole list, whatever offset the
    // query names.
    return json_reply(200, Json{{"ok", true}, {"result", updates}});
  }
  if (method == "getChat") {
    const auto found = chats.find(query_value(request, "chat_id"));
    if (found == chats.end()) return refused(400, "Bad Request: chat not found");
    return json_reply(200, Json{{"ok", true}, {"result", found->second}});
  }
  if (method == "sendMessage") {
    const Json body = parsed_or_null(request.body);
    // The id is stored as JSON text, so the number -1001 is recorded as "-1001", while a string
    // such as "@news" keeps its quotation marks.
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

// Copied under the lock, because a token request on the server thread may replace it at the same
// moment.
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

// Expects the caller to hold the mutex, as route does. Each successful grant replaces both tokens,
// so the earlier access and refresh tokens stop working at once. Any other grant type, or a body
// that is not an object, is refused like a bad refresh token.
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
    // The requests come in arrival order, so the last consent wins. Reading them takes the
    // server's own mutex, which is free because routers run outside it.
    for (const auto& earlier : server_.requests_to("/authorize")) {
      challenge = FakeOAuthServer::decode_form(earlier.query)["code_challenge"];
    }
    // A missing challenge fails as well, so an exchange succeeds only after a recorded visit to
    // /authorize that carried one.
    if (challenge.empty() || !body.contains("code_verifier") || !body["code_verifier"].is_string() ||
        pkce_of(body["code_verifier"].get<std::string>()) != challenge) {
      return json_reply(400,
                        Json{{"error", "invalid_grant"}, {"error_description", "PKCE verification failed."}});
    }
  } else if (grant == "refresh_token") {
    // Refresh tokens work once: after a grant has handed out "jira-rt-2", sending "jira-rt-1"
    // again is refused and not counted as a refresh.
    if (!body.contains("refresh_token") || body["refresh_token"] != refresh_token_) return refused();
    ++refreshes_;
  } else {
    return refused();
  }
  // One counter numbers both tokens, so a pair such as "jira-at-3" and "jira-rt-3" belongs
  // together.
  ++issued_;
  access_token_ = "jira-at-" + std::to_string(issued_);
  refresh_token_ = "jira-rt-" + std::to_string(issued_);
  return json_reply(200, Json{{"access_token", access_token_},
                              {"refresh_token", refresh_token_},
                              {"scope", scopes},
                              {"expires_in", expires_in},
                              {"token_type", "Bearer"}});
}

// Paths outside the API are given back before the token check, which lets /authorize reach the
// server's built-in consent page without a token.
std::optional<Reply> FakeJira::route(const Recorded& request) {
  std::lock_guard lock(mutex_);
  if (request.path == "/oauth/token") return token(request);
  if (request.path != "/oauth/token/accessible-resources" && !request.path.starts_with("/ex/jira/"))
    return std::nullopt;
  // Before the first grant the stored token is empty, and so is the bearer of a request without
  // the header; the first test stops those two from matching.
  if (access_token_.empty() || bearer(request) != access_token_) {
    return json_reply(401, Json{{"code", 401}, {"message", "Unauthorized; scope does not match"}});
  }
  if (request.path == "/oauth/token/accessible-resources") return json_reply(200, resources);
  // "/ex/jira/{site}/rest/api/3/{path}"
  const std::string rest = request.path.substr(9);
  // For "/ex/jira/s1/rest/api/3/issue/AB-1" the rest is "s1/rest/api/3/issue/AB-1", which splits
  // into the site "s1" and the path "issue/AB-1".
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
    // A site without configured projects gives an empty list, not an error.
    const Json& all = projects.contains(site) ? projects[site] : Json::array();
    const std::size_t limit =
        std::stoul(query_value(request, "maxResults").empty() ? "50" : query_value(request, "maxResults"));
    for (std::size_t i = 0; i < all.size() && i < limit; ++i) values.push_back(all[i]);
    // The total counts all projects, not just those returned: 60 projects under the default limit
    // of 50 give 50 values, a total of 60 and "isLast" false.
    return json_reply(200, Json{{"values", values}, {"total", all.size()}, {"isLast", all.size() <= limit}});
  }
  // Must stay ahead of the general "issue/" branch below, which would take "createmeta/..." for an
  // issue key.
  if (path.starts_with("issue/createmeta/")) {
    // 17 is the length of "issue/createmeta/". From "issue/createmeta/AB/issuetypes" this takes
    // "AB", and the types are looked up under "<site>/AB".
    const std::string key = path.substr(17, path.find('/', 17) - 17);
    const auto found = issue_types.find(site + "/" + key);
    if (found == issue_types.end()) return not_found();
    return json_reply(200, Json{{"issueTypes", found->second}});
  }
  if (path == "issue" && request.method == "POST") {
    const Json body = parsed_or_null(request.body);
    const std::string project = body["fields"]["project"].value("key", "");
    // Issues and comments draw on the same counter, so a comment posted between two issues leaves
    // a gap in the issue numbers.
    const std::string key = project + "-" + std::to_string(next_issue_++);
    posted_.push_back({site + "/" + project, body["fields"].value("summary", ""), key, body});
    return json_reply(201, Json{{"id", "1000" + std::to_string(next_issue_)}, {"key", key}});
  }
  if (path.starts_with("issue/") && path.ends_with("/comment") && request.method == "POST") {
    // Cuts the 6 characters of "issue/" and the 8 of "/comment": "issue/AB-12/comment" has 19,
    // which leaves the 5 of "AB-12".
    const std::string key = path.substr(6, path.size() - 6 - 8);
    const std::string id = std::to_string(20000 + next_issue_++);
    // The text field stays empty; the comment is found in the stored JSON body.
    posted_.push_back({site + "/" + key, "", id, parsed_or_null(request.body)});
    return json_reply(201, Json{{"id", id}});
  }
  if (path.starts_with("issue/")) {
    // Summaries are keyed by the issue key alone, so the same issue is found under every site.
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

// The token path comes first because it is how a client gets its access token. Everything after it
// needs the current one.
std::optional<Reply> FakeGoogle::route(const Recorded& request) {
  std::lock_guard lock(mutex_);
  if (request.path == "/token") {
    const auto form = FakeOAuthServer::decode_form(request.body);
    const auto sent = form.find("refresh_token");
    // The refresh token is compared but not replaced, so it can be used repeatedly, unlike the one
    // in FakeJira.
    if (sent == form.end() || sent->second != refresh_token) {
      return json_reply(
          400, Json{{"error", "invalid_grant"}, {"error_description", "Token has been expired or revoked."}});
    }
    // Only the newest access token is kept, so each refresh makes the previous one invalid.
    access_token_ = "ya29.fake-" + std::to_string(++issued_);
    Json reply = {{"access_token", access_token_}, {"expires_in", 3599}, {"token_type", "Bearer"}};
    // The scope is left out unless configured, so a test can cover answers with and without it.
    if (granted_scopes) reply["scope"] = *granted_scopes;
    return json_reply(200, reply);
  }
  // This check precedes the path matching, so even an unknown path gets 401 here without the
  // current token. The empty test covers the time before the first refresh, when a request without
  // the header would match.
  if (bearer(request) != access_token_ || access_token_.empty()) {
    return json_reply(401, Json{{"error",
                                 {{"code", 401},
                                  {"message", "Request had invalid authentication credentials."},
                                  {"status", "UNAUTHENTICATED"}}}});
  }
  const Json body = parsed_or_null(request.body);
  if (request.path.starts_with("/v1/spaces/")) {
    const bool messages = request.path.ends_with("/messages");
    // Drops "/v1/" in front and, for a message, the 9 characters of "/messages" at the end:
    // "/v1/spaces/AAA/messages" gives "spaces/AAA", the form in which spaces are keyed.
    const std::string space =
        request.path.substr(4, messages ? request.path.size() - 4 - 9 : std::string::npos);
    const auto found = spaces.find(space);
    if (found == spaces.end()) {
      return json_reply(
          404, Json{{"error", {{"code", 404}, {"message", "Space not found."}, {"status", "NOT_FOUND"}}}});
    }
    // Without "/messages" this is a lookup of the space, and nothing is added to the posted items.
    if (!messages) return json_reply(200, Json{{"name", space}, {"displayName", found->second}});
    const std::string name = space + "/messages/m" + std::to_string(next_item_++);
    posted_.push_back({space, body.value("text", ""), name, body});
    return json_reply(200, Json{{"name", name}, {"text", body.value("text", "")}});
  }
  if (request.path == "/calendar/v3/calendars/primary/events") {
    // The event id comes from the client and is echoed back, not generated as for the other items.
    posted_.push_back({"primary", body.value("summary", ""), body.value("id", ""), body});
    return json_reply(200, Json{{"id", body.value("id", "")}, {"status", "confirmed"}});
  }
  if (request.path == "/gmail/v1/users/me/messages/send") {
    const std::string id = "18c0fake" + std::to_string(next_item_++);
    // The text is left empty; the message is in the stored JSON body, as the client sent it.
    posted_.push_back({"me", "", id, body});
    return json_reply(200, Json{{"id", id}, {"threadId", id}});
  }
  if (request.path == "/upload/drive/v3/files") {
    const std::string id = "1fakeDoc" + std::to_string(next_item_++);
    // The upload is recorded as raw text with a null JSON value, so a test inspects the whole
    // request body as a string.
    posted_.push_back({"drive", request.body, id, Json()});
    return json_reply(200, Json{{"id", id}, {"mimeType", "application/vnd.google-apps.document"}});
  }
  return std::nullopt;
}

}  // namespace corvalune::testing
