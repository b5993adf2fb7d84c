// Jira against the fake Atlassian service, which checks the PKCE verifier of the code exchange, rotates
// refresh tokens and accepts only the newest access token: connecting, the sites with their projects and
// the issue types of one project, the token refreshed once when it expires and dropped on reconnect, a
// created issue and comment read back into the fake's key and id, and the readers of the Jira client.

#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/environment.h"
#include "integrations/jira_connection.h"
#include "integrations/provider_fixture.h"
#include "integrations/providers/jira.h"

namespace corvalune::integrations {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using corvalune::testing::FakeOAuthServer;

Json resource(std::string id, std::string name) {
  return {{"id", id},
          {"name", name},
          {"url", "https://" + id + ".atlassian.net"},
          {"scopes", {"write:jira-work"}}};
}

struct JiraProviderFixture : ::testing::Test {
  corvalune::testing::FakeJira jira;
  provider_testing::ProviderServices app{jira.ca_file()};
  base::ManualClock clock;
  // The override is declared after the clock it refers to, so it is removed first on destruction.
  // With it in place, expiry and back-off are tested by advancing the clock instead of waiting.
  base::ScopedClockOverride use_clock{clock};

  JiraProviderFixture() {
    app.environment.set("CORVALUNE_ATLASSIAN_CLIENT_ID", "atlassian-client");
    app.environment.set("CORVALUNE_ATLASSIAN_CLIENT_SECRET", "atlassian-secret");
    app.services.endpoints.atlassian_auth = jira.base_url();
    app.services.endpoints.atlassian_api = jira.base_url();
    app.services.endpoints.jira_relay = jira.base_url() + "/relay";
    jira.resources = Json::array({resource("site-a", "Alpha"), resource("site-b", "Beta")});
    Json many = Json::array();
    // Keys run from P00 to P59, ten more than the listing returns for one site.
    for (int i = 0; i < 60; ++i)
      many.push_back({{"key", fmt::format("P{:02}", i)}, {"name", fmt::format("Project {}", i)}});
    many.push_back({{"key", "lower"}, {"name", "bad key"}});
    jira.projects["site-a"] = many;
    jira.projects["site-b"] = Json::array({{{"key", "OPS"}, {"name", "Operations"}}});
    // Only 10001 is offered: 10002 is marked as a subtask and x1 is not a numeric id.
    jira.issue_types["site-a/P01"] = Json::array({{{"id", "10001"}, {"name", "Task"}},
                                                  {{"id", "10002"}, {"name", "Sub-task"}, {"subtask", true}},
                                                  {{"id", "x1"}, {"name", "Bad id"}}});
  }
};

TEST_F(JiraProviderFixture, ConnectsWithPkceAndListsEachSitesFirstFiftyProjects) {
  auto connected = app.call("connect_jira");
  ASSERT_TRUE(connected)
      << connected.error().text();  // the fake refuses an exchange without the matching verifier
  // The label joins the names of all granted sites with a middle dot.
  EXPECT_EQ(Json::parse(*connected)["connections"][1]["label"], "Alpha \u00b7 Beta");

  const Json listed = Json::parse(app.call("jira_destinations").value());
  ASSERT_EQ(listed["sites"].size(), 2u);
  EXPECT_EQ(listed["sites"][0]["id"], "site-a");
  EXPECT_EQ(listed["sites"][0]["url"], "https://site-a.atlassian.net");
  EXPECT_EQ(listed["sites"][0]["projects"].size(), 50u);
  EXPECT_EQ(listed["sites"][1]["projects"], (Json::array({{{"key", "OPS"}, {"name", "Operations"}}})));

  const Json types =
      Json::parse(app.call("jira_issue_types", {{"site", "site-a"}, {"project", "P01"}}).value());
  EXPECT_EQ(types, (Json::array({{{"id", "10001"}, {"name", "Task"}}})));
  // The request count is taken before the two bad calls, which shows that they are refused without
  // contacting Jira. "proj" is not upper case, and the slash in "site/a" would change the path of
  // the request.
  const auto before = jira.server().requests().size();
  EXPECT_EQ(app.call("jira_issue_types", {{"site", "site-a"}, {"project", "proj"}}).error().code(),
            "invalid_input");
  EXPECT_EQ(app.call("jira_issue_types", {{"site", "site/a"}, {"project", "P01"}}).error().code(),
            "invalid_input");
  EXPECT_EQ(jira.server().requests().size(), before);
}

TEST_F(JiraProviderFixture, AnExpiredTokenIsRefreshedOnceAndAReconnectDropsTheCachedOne) {
  ASSERT_TRUE(app.call("connect_jira"));
  ASSERT_TRUE(app.call("jira_destinations"));
  ASSERT_TRUE(app.call("jira_destinations"));
  EXPECT_EQ(jira.refreshes(), 1);  // the sign-in's token is not kept; the second listing uses the cache
  // 3540 seconds are already enough for a refresh, so the token is replaced a minute before the
  // full hour is over.
  clock.advance(3600s - 60s);
  ASSERT_TRUE(app.call("jira_destinations"));
  EXPECT_EQ(jira.refreshes(), 2);
  // The fake rotates refresh tokens, so the new one must be stored at once; the next refresh would
  // otherwise present a spent token.
  EXPECT_EQ(app.configuration().connections.at(IntegrationProvider::jira).secret, jira.refresh_token());

  // A new sign-in issues new tokens; the cached access token of the old grant must not be used with it.
  ASSERT_TRUE(app.call("connect_jira"));
  auto after = app.call("jira_destinations");
  ASSERT_TRUE(after) << after.error().text();
  // The clock has not moved since the second refresh, so the third can only come from the cached
  // token being dropped on reconnect.
  EXPECT_EQ(jira.refreshes(), 3);
}

TEST_F(JiraProviderFixture, ARefusedSiteEndsTheListingWithTheProvidersReason) {
  ASSERT_TRUE(app.call("connect_jira"));
  // The reply is queued for site-b alone. The other site answers normally, yet the command returns
  // the error and no partial list.
  jira.server().push_reply(
      "/ex/jira/site-b/rest/api/3/project/search",
      FakeOAuthServer::reply(401, R"({"errorMessages":["The app is not installed on this site."]})"));
  EXPECT_EQ(app.call("jira_destinations").error().text(),
            "connection_rejected: The app is not installed on this site.");
  // A redirect counts as an invalid response and not as an empty list.
  jira.server().push_reply("/ex/jira/site-a/rest/api/3/project/search", FakeOAuthServer::reply(302, ""));
  EXPECT_EQ(app.call("jira_destinations").error().code(), "invalid_response");
  // The 429 starts a back-off that outlasts the queued reply: the second call fails although
  // nothing more was queued, and once 11 seconds have passed the listing works again.
  jira.server().push_reply("/ex/jira/site-a/rest/api/3/project/search", FakeOAuthServer::reply(429, "{}"));
  EXPECT_EQ(app.call("jira_destinations").error().code(), "connection_failed");
  EXPECT_EQ(app.call("jira_destinations").error().code(), "connection_failed");  // backing off, nothing sent
  clock.advance(11s);
  EXPECT_TRUE(app.call("jira_destinations"));
}

TEST_F(JiraProviderFixture, ACreatedIssueAndCommentAreReadIntoTheFakesReferences) {
  ASSERT_TRUE(app.call("connect_jira"));
  // The access token is obtained from the stored refresh token, so connect_jira has to come first.
  const std::string token = jira::refresh_access_token(app.services).value();
  const auto created = provider_testing::post_prepared(
      jira.ca_file(), jira::rest_url(app.services.endpoints, "site-a", "issue"),
      jira::issue_body("P01", "10001", "Send the notes", "Line one\r\n\r\nLine two"), token);
  ASSERT_EQ(jira.posted().size(), 1u);
  // The key read from the reply drives the rest of the test: the browse link, the summary lookup
  // and the comment's path.
  const std::string key = jira::created_issue_reference(created.body);
  EXPECT_EQ(key, jira.posted()[0].reference);
  EXPECT_EQ(jira::issue_url("https://site-a.atlassian.net", key),
            "https://site-a.atlassian.net/browse/" + key);
  // The empty line between the two texts makes no paragraph of its own, so two remain.
  EXPECT_EQ(jira.posted()[0].body["fields"]["description"]["content"].size(), 2u);

  // A summary of 300 characters is cut to 255 and not refused.
  jira.summaries[key] = std::string(300, 's');
  EXPECT_EQ(jira::issue_summary(app.services.endpoints, token, "site-a", key).value(), std::string(255, 's'));
  const auto comment = provider_testing::post_prepared(
      jira.ca_file(), jira::rest_url(app.services.endpoints, "site-a", "issue/" + key + "/comment"),
      jira::comment_body("Done"), token);
  EXPECT_EQ(jira::comment_reference(comment.body), jira.posted()[1].reference);
  // An issue that cannot be found is reported as invalid_input with Jira's own message, unlike a
  // refused site, which gives connection_rejected.
  EXPECT_EQ(jira::issue_summary(app.services.endpoints, token, "site-a", "NOPE-1").error().text(),
            "invalid_input: Issue does not exist or you do not have permission to see it.");
}

TEST(JiraClient, KeysSitesAndDocuments) {
  // The longest accepted key has 64 characters before the hyphen or 32 digits after it; one more
  // of either is refused in the list below.
  for (const std::string& key : std::vector<std::string>{"ABC-123", "A1_B-7", std::string(64, 'A') + "-1",
                                                         "A-" + std::string(32, '1')}) {
    EXPECT_TRUE(jira::is_issue_key(key)) << key;
  }
  for (const std::string& key :
       std::vector<std::string>{"abc-1", "1AB-2", "ABC", "ABC-", "AB-12-3", "_AB-1",
                                std::string(65, 'A') + "-1", "A-" + std::string(33, '1')}) {
    EXPECT_FALSE(jira::is_issue_key(key)) << key;
  }
  EXPECT_TRUE(jira::is_project_key("PROJ2"));
  EXPECT_FALSE(jira::is_project_key("PR-OJ"));

  const std::string good = R"({"id":"s1","name":"One","url":"https://one.atlassian.net"})";
  // The second site uses http and the third has a query in its address. Each is dropped on its
  // own, and the first is kept.
  EXPECT_EQ(
      jira::parse_sites({{"sites", "[" + good + R"(,{"id":"s2","name":"Two","url":"http://two.example"},)" +
                                       R"({"id":"s3","name":"Three","url":"https://three.example/?q"}])"}})
          .size(),
      1u);
  EXPECT_TRUE(jira::parse_sites({{"sites", "not json"}}).empty());
  // An entry without name and url is treated differently from a bad address: it voids the whole
  // list, including the good site before it.
  EXPECT_TRUE(jira::parse_sites({{"sites", "[" + good + R"(,{"id":"s2"}])"}}).empty());

  // Lines split at \r\n as well as \n and empty ones are dropped, giving "a", "  x  " and "b";
  // spaces within a line are kept.
  const Json doc = jira::adf_document("a\r\n\r\n  x  \r\nb");
  ASSERT_EQ(doc["content"].size(), 3u);
  EXPECT_EQ(doc["content"][1]["content"][0]["text"], "  x  ");
  // Empty text still yields one paragraph with an empty text node, so the document is never
  // without content.
  EXPECT_EQ(jira::adf_document("")["content"][0]["content"][0]["text"], "");
  // A key or id of the wrong form is replaced by "unknown", so a strange reply does not turn into
  // an error here.
  EXPECT_EQ(jira::created_issue_reference(R"({"key":"abc-1"})"), "unknown");
  EXPECT_EQ(jira::comment_reference(R"({"id":"12a"})"), "unknown");
}

}  // namespace
}  // namespace corvalune::integrations
