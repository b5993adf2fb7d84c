// Slack against the fake Slack over HTTPS: the sign-in with PKCE through the relay, the paged destination
// lists and their order, a posted message whose permalink is read back, the Web API's error words, a 429
// that makes later calls back off, and the readers of list, token and post replies.

#include "integrations/providers/slack.h"

#include <future>
#include <nlohmann/json.hpp>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/environment.h"
#include "integrations/oauth_loopback.h"
#include "integrations/provider_fixture.h"

namespace corvalune::integrations {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using provider_testing::ProviderServices;

Json channel(std::string id, std::string name, bool is_private = false, bool member = true) {
  return {{"id", id}, {"name", name}, {"is_private", is_private}, {"is_member", member}};
}

struct SlackFixture : ::testing::Test {
  corvalune::testing::FakeSlack slack;
  ProviderServices app{slack.ca_file()};

  SlackFixture() {
    app.environment.set("CORVALUNE_SLACK_CLIENT_ID", "slack-client-1");
    app.services.endpoints.slack_api = slack.api_url();
    app.services.endpoints.slack_web = slack.base_url();
    app.services.endpoints.slack_relay = slack.base_url() + "/relay";
  }
  HttpClient client() { return http_client(app.services.endpoints).value(); }
};

TEST_F(SlackFixture, ConnectSignsInWithPkceThroughTheRelayAndKeepsTheBotTokenInTheKeychain) {
  auto connected = app.call("connect_slack");
  ASSERT_TRUE(connected) << connected.error().text();
  const Json snapshot = Json::parse(*connected);
  EXPECT_EQ(snapshot["connections"][0]["provider"], "slack");
  EXPECT_EQ(snapshot["connections"][0]["label"], "Fake Team");
  EXPECT_EQ(connected->find(slack.bot_token), std::string::npos);

  const auto authorize = corvalune::testing::FakeOAuthServer::decode_form(
      slack.server().requests_to("/oauth/v2/authorize").at(0).query);
  EXPECT_EQ(authorize.at("scope"), "chat:write,channels:read,groups:read,users:read");
  EXPECT_EQ(authorize.at("redirect_uri"), slack.base_url() + "/relay");
  EXPECT_EQ(authorize.at("code_challenge_method"), "S256");
  EXPECT_NE(authorize.at("state").find('.'), std::string::npos);  // the loopback port rides on the state
  const auto exchange = slack.server().requests_to("/api/oauth.v2.access").at(0);
  const auto form = corvalune::testing::FakeOAuthServer::decode_form(exchange.body);
  EXPECT_EQ(oauth::pkce_challenge(form.at("code_verifier")), authorize.at("code_challenge"));
  // Without a client secret the exchange carries exactly these four fields.
  EXPECT_EQ(form.size(), 4u);
  EXPECT_EQ(exchange.body.rfind("client_id=", 0), 0u);

  const Connection saved = app.configuration().connections.at(IntegrationProvider::slack);
  EXPECT_EQ(saved.secret, slack.bot_token);
  EXPECT_EQ(saved.fields,
            (std::map<std::string, std::string>{{"bot_user_id", "U0FAKEBOT"}, {"team_id", "T0FAKE"}}));
}

TEST_F(SlackFixture, SignInRefusalsSaveNothing) {
  slack.granted_scopes = "chat:write,channels:read,users:read";
  EXPECT_EQ(app.call("connect_slack").error().code(), "slack_permission");
  slack.granted_scopes =
      "chat:write channels:read groups:read users:read";  // spaces are not Slack's separator
  EXPECT_EQ(app.call("connect_slack").error().code(), "slack_permission");
  slack.granted_scopes = "chat:write,channels:read,groups:read,users:read";
  slack.bot_token = "xoxp-user-token";
  EXPECT_EQ(app.call("connect_slack").error().code(), "authorization_failed");
  app.environment.unset("CORVALUNE_SLACK_CLIENT_ID");
  EXPECT_EQ(app.call("connect_slack").error().code(), "slack_unavailable");
  EXPECT_FALSE(app.configuration().connections.contains(IntegrationProvider::slack));
  EXPECT_EQ(app.configuration().revision, 0u);
}

TEST_F(SlackFixture, DestinationsArePagedFiveTimesAtMostAndOrderedForThePickers) {
  ASSERT_TRUE(app.call("connect_slack"));
  for (int i = 0; i < 1200; ++i)
    slack.channels.push_back(channel(fmt::format("C{:05}", i), fmt::format("c{:05}", i)));
  slack.channels.insert(slack.channels.begin(), {channel("C1", "beta"),
                                                 channel("G1", "Alpha", true, false),
                                                 {{"id", "C2"}, {"name", "alpha"}},
                                                 channel("C3", "old"),
                                                 channel("X1", "bad id"),
                                                 channel("C4", "line\nbreak")});
  slack.channels[3]["is_archived"] = true;
  slack.members = Json::array({{{"id", "U2"},
                                {"profile", {{"display_name", ""}, {"real_name", "  "}}},
                                {"real_name", "Support Desk"}},
                               {{"id", "U1"}, {"name", "ann"}},
                               {{"id", "U3"}, {"name", "bot"}, {"is_bot", true}},
                               {{"id", "U4"}, {"name", "gone"}, {"deleted", true}},
                               {{"id", "USLACKBOT"}, {"name", "slackbot"}},
                               {{"id", "B1"}, {"name", "b-id"}},
                               {{"id", "U5"}}});

  const Json listed = Json::parse(app.call("slack_destinations").value());
  EXPECT_EQ(listed["team"], "Fake Team");
  // 1000 of the 1206 entries are read; the archived, malformed and line-broken ones are dropped.
  EXPECT_EQ(slack.server().requests_to("/api/conversations.list").size(), 5u);
  ASSERT_EQ(listed["channels"].size(), 997u);
  EXPECT_EQ(listed["channels"][0],
            (Json{{"id", "C2"}, {"name", "alpha"}, {"private", false}, {"member", false}}));
  EXPECT_EQ(listed["channels"][1]["name"], "beta");
  EXPECT_EQ(listed["channels"][996],
            (Json{{"id", "G1"}, {"name", "Alpha"}, {"private", true}, {"member", false}}));
  EXPECT_EQ(listed["people"],
            (Json::array({{{"id", "U1"}, {"name", "ann"}}, {{"id", "U2"}, {"name", "Support Desk"}}})));
  const auto first_page = corvalune::testing::FakeOAuthServer::decode_form(
      slack.server().requests_to("/api/conversations.list").at(0).query);
  EXPECT_EQ(first_page.at("types"), "public_channel,private_channel");
  EXPECT_EQ(first_page.at("limit"), "200");

  slack.revoked = true;
  EXPECT_EQ(app.call("slack_destinations").error().code(), "connection_rejected");
}

TEST_F(SlackFixture, APostedMessageIsReadIntoThePermalinkTheFakeRecorded) {
  ASSERT_TRUE(app.call("connect_slack"));
  slack.channels = Json::array({channel("C0GENERAL", "general"), channel("C0QUIET", "quiet", false, false)});
  const std::string url = slack.api_url() + "/chat.postMessage";
  const auto sent =
      provider_testing::post_prepared(slack.ca_file(), url, slack::message_body("C0GENERAL", "a<b & c>d"),
                                      slack.bot_token, "application/json; charset=utf-8");
  const auto outcome = slack::post_message(client(), app.services.endpoints, slack.bot_token, sent.body);
  ASSERT_EQ(slack.posted().size(), 1u);
  EXPECT_EQ(outcome, (slack::PostOutcome{"accepted", slack.posted()[0].reference}));
  EXPECT_EQ(slack.posted()[0].text, "a&lt;b &amp; c&gt;d");
  EXPECT_EQ(slack.posted()[0].body["blocks"][0]["elements"][0]["elements"][0]["text"], "a<b & c>d");

  const auto quiet = provider_testing::post_prepared(slack.ca_file(), url,
                                                     slack::message_body("C0QUIET", "hi"), slack.bot_token);
  EXPECT_EQ(slack::post_message(client(), app.services.endpoints, slack.bot_token, quiet.body).outcome,
            "slack_not_in_channel");
}

TEST_F(SlackFixture, ATooManyRequestsReplyMakesLaterCallsWaitForItsRetryAfter) {
  base::ManualClock clock;
  base::ScopedClockOverride use_clock(clock);
  slack.server().push_reply("/api/users.list", corvalune::testing::FakeOAuthServer::reply(
                                                   429, "{}", "application/json", {{"Retry-After", "30"}}));
  EXPECT_EQ(slack::api_call(client(), app.services.endpoints, "users.list", slack.bot_token, {}).error().code(),
            "connection_failed");
  // Within the wait nothing reaches Slack, not even another method.
  EXPECT_EQ(slack::api_call(client(), app.services.endpoints, "conversations.list", slack.bot_token, {})
                .error()
                .code(),
            "connection_failed");
  EXPECT_EQ(slack.server().requests().size(), 1u);
  clock.advance(31s);
  EXPECT_TRUE(slack::api_call(client(), app.services.endpoints, "users.list", slack.bot_token, {}));
}

TEST_F(SlackFixture, WebApiRepliesMapToTheIntegrationCodes) {
  using Reply = corvalune::testing::FakeOAuthServer;
  const struct {
    int status;
    std::string body;
    std::string expected;
  } cases[] = {
      {200, R"({"ok":false,"error":"missing_scope"})", "slack_missing_scope"},
      {200, R"({"ok":false,"error":"fatal_error"})", "invalid_response"},
      {200, R"({"ok":false})", "invalid_response"},
      {200, R"({"ok":false,"error":"not_in_channel"})", "slack_not_in_channel"},
      {200, R"({"ok":false,"error":"channel_not_found"})", "invalid_input"},
      {200, R"({"ok":false,"error":"token_expired"})", "connection_rejected"},
      {200, R"({"ok":false,"error":"ratelimited"})", "connection_failed"},
      {200, "not json", "invalid_response"},
      {503, "{}", "connection_rejected"},
      // A refusal carries Slack's reason, never the token it was sent with.
      {403, R"({"ok":false,"error":"access_denied for xoxb-1-fake-bot-token"})",
       "connection_rejected: access_denied for [hidden]"},
  };
  for (const auto& c : cases) {
    slack.server().push_reply("/api/auth.test", Reply::reply(c.status, c.body));
    EXPECT_EQ(
        slack::api_call(client(), app.services.endpoints, "auth.test", slack.bot_token, {}).error().text(),
        c.expected)
        << c.body;
  }
}

TEST(SlackReaders, ChannelsPeopleAndTheirOrder) {
  std::vector<slack::SlackChannel> channels = {{"C1", "beta", false, false},
                                               {"G1", "Alpha", true, false},
                                               {"C2", "alpha", false, false},
                                               {"C3", "Beta", false, false}};
  slack::sort_destinations(channels);
  std::vector<std::string> names;
  for (const auto& c : channels) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "Beta", "Alpha"}));

  EXPECT_EQ(slack::user_display_name(
                Json{{"profile", {{"display_name", std::string(121, 'x')}}}, {"name", "short"}}),
            "short");
  EXPECT_EQ(slack::user_display_name(Json{{"profile", {{"display_name", " "}}}, {"real_name", ""}}),
            std::nullopt);
  EXPECT_EQ(slack::next_cursor(Json{{"response_metadata", {{"next_cursor", " abc "}}}}), "abc");
  EXPECT_EQ(slack::next_cursor(Json::object()), "");
}

TEST(SlackReaders, SignInRepliesAndPostReplies) {
  Json grant = {{"ok", true},
                {"access_token", "xoxb-1-abc"},
                {"scope", "chat:write,channels:read,groups:read,users:read,team:read"},
                {"team", {{"name", "Acme"}, {"id", "T1"}}},
                {"bot_user_id", "U1"}};
  EXPECT_EQ(slack::exchange_code(grant).value().team_id, "T1");
  for (const auto& [member, value, expected] : std::vector<std::tuple<std::string, Json, std::string>>{
           {"ok", false, "authorization_failed"},
           {"team", Json{{"name", "Acme"}, {"id", "X1"}}, "authorization_failed"},
           {"bot_user_id", "B1", "authorization_failed"},
           {"scope", "chat:write", "slack_permission"}}) {
    Json changed = grant;
    changed[member] = value;
    EXPECT_EQ(slack::exchange_code(changed).error().code(), expected) << member;
  }

  const HttpClient unused;
  const Endpoints endpoints;
  const struct {
    std::string body;
    std::string outcome;
  } posts[] = {
      {"not json", "unknown"},
      {R"({"ok":true,"channel":"C1","ts":"17a.1"})", "unknown"},
      {R"({"ok":false,"error":"not_in_channel"})", "slack_not_in_channel"},
      {R"({"ok":false,"error":"channel_not_found"})", "rejected"},
      {R"({"ok":true,"channel":"C1","ts":"1700000000.1"})", "accepted"},
  };
  for (const auto& post : posts) {
    EXPECT_EQ(slack::post_message(unused, endpoints, std::nullopt, post.body),
              (slack::PostOutcome{post.outcome, std::nullopt}))
        << post.body;
  }
}

TEST_F(SlackFixture, OnlyHttpsPermalinksOnSlacksDomainBecomeTheReference) {
  const std::string reply = R"({"ok":true,"channel":"C1","ts":"1700000000.1"})";
  const struct {
    std::string permalink;
    bool used;
  } cases[] = {
      {"https://acme.slack.com/archives/C1/p1", true},
      {"https://slack.com/archives/C1/p1", true},
      {"https://evilslack.com/archives/C1/p1", false},
      {"http://acme.slack.com/archives/C1/p1", false},
      {"https://user:pw@acme.slack.com/x", false},
      {"https://acme.slack.com/" + std::string(513 - 23, 'a'), false},
  };
  Endpoints endpoints = app.services.endpoints;
  for (const auto& c : cases) {
    slack.server().push_reply("/api/chat.getPermalink",
                              corvalune::testing::FakeOAuthServer::reply(
                                  200, Json{{"ok", true}, {"permalink", c.permalink}}.dump()));
    const auto outcome = slack::post_message(client(), endpoints, slack.bot_token, reply);
    EXPECT_EQ(outcome.outcome, "accepted");
    EXPECT_EQ(outcome.reference.has_value(), c.used) << c.permalink;
  }
}

}  // namespace
}  // namespace corvalune::integrations
