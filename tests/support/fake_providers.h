#pragma once
// Fake Slack, Telegram, Jira (Atlassian) and Google action services over HTTPS with the test CA, each on a
// FakeOAuthServer of its own (its consent page and relay page included). They keep state the way the real
// services do: tokens they issued and accept, list pages behind cursors, and a record of every item posted
// with the id or link they answered. A failure is injected for one request with server().push_reply
// (401, 403, 429 with Retry-After, 5xx).

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_oauth_server.h"

namespace corvalune::testing {

// What a fake created when an item was posted to it.
struct PostedItem {
  std::string destination;  // channel, chat, site/issue, space
  std::string text;         // the message or the issue's summary
  std::string reference;    // what the fake answered: a permalink, message id, issue key, comment id, name
  nlohmann::json body;      // the request body as sent
};

class FakeProvider {
 public:
  explicit FakeProvider() = default;
  FakeOAuthServer& server() { return server_; }
  std::string base_url() const { return server_.base_url(); }
  const std::string& ca_file() const { return server_.ca_file(); }
  std::vector<PostedItem> posted() const;

 protected:
  // The bearer token of a request, or empty.
  static std::string bearer(const FakeOAuthServer::Recorded& request);
  static FakeOAuthServer::Reply json_reply(int status, const nlohmann::json& body);
  void record(PostedItem item);

  mutable std::mutex mutex_;
  std::vector<PostedItem> posted_;
  FakeOAuthServer server_;
};

// Slack's Web API under "/api", its authorization page at "/oauth/v2/authorize".
class FakeSlack : public FakeProvider {
 public:
  FakeSlack();
  std::string api_url() const { return base_url() + "/api"; }

  std::string bot_token = "xoxb-1-fake-bot-token";
  std::string granted_scopes = "chat:write,channels:read,groups:read,users:read";
  bool revoked = false;
  // "channels" entries of conversations.list and "members" of users.list, served in pages by cursor.
  nlohmann::json channels = nlohmann::json::array();
  nlohmann::json members = nlohmann::json::array();

 private:
  std::optional<FakeOAuthServer::Reply> route(const FakeOAuthServer::Recorded& request);
};

// The Bot API under "/bot{token}/{method}".
class FakeTelegram : public FakeProvider {
 public:
  FakeTelegram();
  std::string api_url() const { return base_url(); }

  std::string token = "123456789:AAF-fake_bot_secret";
  std::string username = "corvalune_fake_bot";
  bool webhook = false;
  nlohmann::json updates = nlohmann::json::array();
  std::map<std::string, nlohmann::json> chats;  // getChat by chat_id

 private:
  std::optional<FakeOAuthServer::Reply> route(const FakeOAuthServer::Recorded& request);
  int next_message_ = 1;
};

// The Atlassian authorization server and API gateway on one host. The code exchange checks the PKCE
// verifier against the challenge of the last consent; refresh tokens rotate and only the newest access
// token is accepted.
class FakeJira : public FakeProvider {
 public:
  FakeJira();

  std::string scopes = "read:jira-work write:jira-work read:jira-user offline_access";
  int expires_in = 3600;
  // Resources of "/oauth/token/accessible-resources".
  nlohmann::json resources = nlohmann::json::array();
  // Projects ("values") and issue types ("issueTypes") per site id.
  std::map<std::string, nlohmann::json> projects;
  std::map<std::string, nlohmann::json> issue_types;
  std::map<std::string, std::string> summaries;  // issue key -> summary

  std::string refresh_token() const;
  std::string access_token() const;
  int refreshes() const;

 private:
  std::optional<FakeOAuthServer::Reply> route(const FakeOAuthServer::Recorded& request);
  FakeOAuthServer::Reply token(const FakeOAuthServer::Recorded& request);
  int issued_ = 0;
  int refreshes_ = 0;
  int next_issue_ = 1;
  std::string refresh_token_;
  std::string access_token_;
};

// Google's token endpoint ("/token") and the Chat, Calendar, Gmail and Drive upload APIs on one host.
class FakeGoogle : public FakeProvider {
 public:
  FakeGoogle();

  std::string refresh_token = "1//fake-google-refresh";
  std::optional<std::string> granted_scopes;  // the token reply's "scope", when given
  std::map<std::string, std::string> spaces;  // "spaces/…" -> display name

  std::string access_token() const;

 private:
  std::optional<FakeOAuthServer::Reply> route(const FakeOAuthServer::Recorded& request);
  int issued_ = 0;
  int next_item_ = 1;
  std::string access_token_;
};

}  // namespace corvalune::testing
