// Reviewed actions end to end against the fake Microsoft Teams: destinations, a preview that shows what
// will be sent, an execution that sends exactly that once and stores the message's link, and every way a
// review ends without sending (expired, taken, a connection changed, the same proposed action already
// sent). Also what a refusal and an unreadable reply become.

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/environment.h"
#include "integrations/errors.h"
#include "integrations/provider_fixture.h"
#include "integrations/providers/actions.h"
#include "integrations/providers/teams.h"

namespace corvalune::integrations {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using provider_testing::ProviderServices;

// The ids need the forms that is_guid and is_conversation_id accept; the listings drop entries
// with other ids, and the tests would then have no destination.
constexpr std::string_view kTeam = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
constexpr std::string_view kChannel = "19:general@thread.tacv2";
constexpr std::string_view kChat = "19:chat-with-ana@unq.gbl.spaces";

// An app that is already connected to the fake Teams. The fake is declared first because the app's
// services need its CA file when they are constructed.
struct TeamsFixture : ::testing::Test {
  corvalune::testing::FakeTeams teams;
  ProviderServices app{teams.ca_file()};

  TeamsFixture() {
    app.environment.set("CORVALUNE_MICROSOFT_CLIENT_ID", "fake-microsoft-client");
    // Both the sign-in and the Graph addresses have to point at the fake; one left at its default
    // would send requests to the real service.
    app.services.endpoints.microsoft_login = teams.base_url();
    app.services.endpoints.graph_api = teams.graph_url();
    // Listed out of name order, with two entries that must vanish: an archived team and one whose
    // id has the right length of 36 but its hyphens in the wrong places.
    teams.teams = Json::array({
        Json{{"id", "00000000-0000-4000-8000-0000000000b2"}, {"displayName", "beta"}},
        Json{{"id", std::string(kTeam)}, {"displayName", "Alpha"}},
        Json{{"id", "00000000-0000-4000-8000-0000000000a1"}, {"displayName", "alpha"}},
        Json{{"id", "00000000-00000-400-8000-0000000000a1"}, {"displayName", "Misshapen id"}},
        Json{{"id", "00000000-0000-4000-8000-0000000000c3"}, {"displayName", "Old"}, {"isArchived", true}},
    });
    teams.channels[std::string(kTeam)] = Json::array({
        Json{{"id", std::string(kChannel)}, {"displayName", "General"}},
        Json{{"id", "19:old@thread.tacv2"}, {"displayName", "Old"}, {"isArchived", true}},
        Json{{"id", "20:x"}, {"displayName", "Wrong id"}},
    });
    // A one-on-one chat has no topic and takes its name from the other member, with the blanks
    // around it trimmed. The hidden chat, and the one whose only member is the user, are left out
    // of the listing.
    teams.chats = Json::array({
        Json{{"id", std::string(kChat)},
             {"chatType", "oneOnOne"},
             {"members", Json::array({Json{{"userId", teams.user_id}, {"displayName", "Me"}},
                                      Json{{"userId", "u2"}, {"displayName", " Ana Lima "}}})}},
        Json{{"id", "19:hidden@unq"},
             {"chatType", "group"},
             {"topic", "Hidden"},
             {"viewpoint", {{"isHidden", true}}}},
        Json{{"id", "19:nobody@unq"},
             {"chatType", "oneOnOne"},
             {"members", Json::array({Json{{"userId", teams.user_id}, {"displayName", "Me"}}})}},
    });
    // Stores the connection directly, without a sign-in. Its user_id equals that of the member
    // "Me" in the chats above, which is what tells the user from the other person. The secret is
    // the refresh token, so an access token must be fetched before the first request.
    app.replace([&](Configuration& configuration) {
      configuration.connections[IntegrationProvider::teams] =
          Connection{.label = "ana@example.com",
                     .fields = {{"user_id", teams.user_id}},
                     .secret = teams.refresh_token,
                     .enabled = true};
    });
  }

  Json channel_draft(std::string text = "Budget approved.\nNext: send the slides.") {
    return Json{{"action", "teams_message"}, {"text", text}, {"team", kTeam}, {"channel", kChannel}};
  }
  // Returns the review as JSON, or the command's error unchanged. A null origin stands for a draft
  // that does not come from a suggestion; the once-only rule for proposed steps then has nothing
  // to go by.
  Result<Json> preview(const Json& draft, const Json& origin = nullptr) {
    auto answer = app.call("preview_integration_action", Json{{"draft", draft}, {"origin", origin}});
    if (!answer) return fail(answer.error());
    return Json::parse(*answer);
  }
  // Takes only the id of a review and never a draft, so what is sent can only be what the preview
  // stored.
  Result<Json> execute(const std::string& id) {
    auto answer = app.call("execute_integration_action", Json{{"id", id}});
    if (!answer) return fail(answer.error());
    return Json::parse(*answer);
  }
};

TEST_F(TeamsFixture, DestinationsListTeamsByNameWithTheirChannelsAndNamedChats) {
  const Json listed = Json::parse(app.call("teams_destinations").value());
  std::vector<std::string> names;
  for (const auto& team : listed["teams"]) names.push_back(team["name"]);
  // The fake answers beta, Alpha, alpha; the archived and the misshapen team are gone.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha", "beta"}));
  EXPECT_EQ(listed["teams"][0]["channels"],
            Json::parse(R"([{"id":"19:general@thread.tacv2","name":"General"}])"));
  EXPECT_EQ(listed["chats"],
            Json::parse(R"([{"id":"19:chat-with-ana@unq.gbl.spaces","name":"Ana Lima","kind":"oneOnOne"}])"));
  // One refresh served both listings' token.
  EXPECT_EQ(teams.refreshes(), 1);
}

// Whether the user must connect Teams again is told by the token endpoint's error code: a grant that is
// gone rejects the connection, anything else (a rate limit, a server fault, a request we got wrong)
// passes as a failed connection.
TEST_F(TeamsFixture, ARefusedRenewalRejectsTheConnectionOnlyWhenTheGrantIsGone) {
  const struct {
    int status;
    std::string body;
    std::string_view code;
  } cases[] = {
      {400, R"({"error":"invalid_grant","error_description":"AADSTS70008: The refresh token has expired."})",
       errors::kConnectionRejected},
      {400, R"({"error":"interaction_required","error_description":"AADSTS50076: MFA"})",
       errors::kConnectionRejected},
      {400, R"({"error":"unauthorized_client"})", errors::kConnectionRejected},
      {429, R"({"error":"invalid_grant"})", errors::kConnectionFailed},
      {500, R"({"error":"server_error","error_description":"no longer connected"})", errors::kConnectionFailed},
      {400, R"({"error":"invalid_request","error_description":"Connect again."})", errors::kConnectionFailed},
  };
  // The code alone decides, not the description: "Connect again." still counts as a failed
  // connection. The status matters too, as invalid_grant with 429 is no rejection. No case obtains
  // an access token, so each one asks the token endpoint again and takes the reply queued for it.
  for (const auto& c : cases) {
    teams.server().push_reply("/organizations/oauth2/v2.0/token", corvalune::testing::FakeOAuthServer::reply(c.status, c.body));
    EXPECT_EQ(app.call("teams_destinations").error().code(), c.code) << c.body;
  }
}

TEST_F(TeamsFixture, ExecutesExactlyThePreviewedMessageOnceAndOpensItsLink) {
  // Taken before the preview, so that the check of the expiry below holds however long the preview
  // takes: a review lasts at least 300'000 ms from here.
  const auto before = base::clock().unix_millis();
  const Json shown = preview(channel_draft()).value();
  ASSERT_EQ(shown["id"].get<std::string>().size(), 32u);
  EXPECT_EQ(shown["provider"], "teams");
  EXPECT_EQ(shown["action"], "message");
  // Team, channel and account are shown by name, although the draft holds only ids.
  EXPECT_EQ(shown["destination"], "Alpha \u00b7 General \u00b7 ana@example.com");
  EXPECT_EQ(shown["fields"], Json::parse(R"([["Message","Budget approved.\nNext: send the slides."]])"));
  EXPECT_GE(shown["expires_at_ms"].get<std::int64_t>(), before + 300'000);
  EXPECT_TRUE(teams.posted().empty()) << "a preview sends nothing";

  const Json record = execute(shown["id"]).value();
  // ASSERT, because the next lines read the first posted message.
  ASSERT_EQ(teams.posted().size(), 1u);
  EXPECT_EQ(teams.posted()[0].text, "Budget approved.\nNext: send the slides.");
  EXPECT_EQ(record["outcome"], "accepted");
  EXPECT_EQ(record["reference"], teams.posted()[0].reference);

  // Executing uses the review up, so a second approval gets the same answer as one that came too
  // late.
  EXPECT_EQ(execute(shown["id"]), errors::failed("review_expired"));
  EXPECT_EQ(teams.posted().size(), 1u) << "a second approval sends nothing";

  // The id still finds the stored link after the review is spent; opening it does not need a live
  // review.
  EXPECT_TRUE(app.call("open_action_reference", Json{{"id", shown["id"]}}));
  ASSERT_FALSE(app.opened.empty());
  EXPECT_EQ(app.opened.back(), teams.posted()[0].reference);
}

TEST_F(TeamsFixture, AReviewEndsWithoutSendingWhenExpiredOrItsConnectionChanged) {
  // The override is declared after the clock it refers to and so is undone first, while the clock
  // still exists.
  base::ManualClock clock(1'700'000'000'000);
  base::ScopedClockOverride override_clock(clock);
  const Json late = preview(channel_draft()).value();
  const Json changed = preview(channel_draft()).value();
  // One second more than the 300 seconds a review lasts.
  clock.advance(301s);
  EXPECT_EQ(execute(late["id"]), errors::failed("review_expired"));
  EXPECT_EQ(execute(late["id"]), errors::failed("review_expired"));

  // Made after the clock was moved, and the clock stands still from here on, so only the save on
  // the next line can end this review.
  const Json fresh = preview(channel_draft()).value();
  app.replace([](Configuration&) {});  // any save of the connections
  EXPECT_EQ(execute(fresh["id"]), errors::failed("review_expired"));
  EXPECT_EQ(execute(changed["id"]), errors::failed("review_expired"));
  EXPECT_TRUE(teams.posted().empty());
}

TEST_F(TeamsFixture, TheSameProposedActionIsSentOnlyOnce) {
  // Suggestion and step together identify a proposed action. The text is no part of it, so the
  // reworded draft below counts as the same one.
  const Json origin = {{"suggestion", "suggestion-7"}, {"step", 0}};
  // Two reviews of one proposed step, both approved: only the first goes out.
  const Json first = preview(channel_draft(), origin).value();
  // Both previews come before either execution. A check at preview time alone would let the second
  // through, so the execution has to look again.
  const Json second = preview(channel_draft("Reworded."), origin).value();
  EXPECT_EQ(execute(first["id"]).value()["outcome"], "accepted");
  EXPECT_EQ(execute(second["id"]),
            errors::failed("already_dispatched",
                           "This action was already dispatched. Check its delivery result before creating "
                           "another action."));
  EXPECT_EQ(teams.posted().size(), 1u);
  // Nor can it be previewed again; another step can.
  EXPECT_FALSE(preview(channel_draft(), origin));
  EXPECT_TRUE(preview(channel_draft(), Json{{"suggestion", "suggestion-7"}, {"step", 1}}));
}

TEST_F(TeamsFixture, ARefusalIsRejectedWithTheServicesReasonAndNoCredential) {
  // A chat is shown with its name and the account, without a team or channel part.
  const Json shown = preview(Json{{"action", "teams_message"}, {"text", "Hello"}, {"chat", kChat}}).value();
  EXPECT_EQ(shown["destination"], "Ana Lima \u00b7 ana@example.com");
  const std::string token = teams.access_token();
  // The refusal's message repeats the access token, to see whether it gets through to the user.
  teams.server().push_reply(
      "/v1.0/chats/" + std::string(kChat) + "/messages",
      corvalune::testing::FakeOAuthServer::reply(
          403,
          Json{{"error", {{"code", "Forbidden"}, {"message", "Not a member of this chat; token " + token}}}}
              .dump()));
  // A refusal by the service is a result and not an error: the call succeeds and returns a record
  // with the outcome, the reason and no reference.
  const Json record = execute(shown["id"]).value();
  EXPECT_EQ(record["outcome"], "rejected");
  EXPECT_TRUE(record["reference"].is_null());
  const std::string reason = record["reason"];
  EXPECT_NE(reason.find("Not a member of this chat"), std::string::npos) << reason;
  EXPECT_EQ(reason.find(token), std::string::npos);
}

// After these replies the message may or may not have been posted, so the record says neither
// accepted nor rejected. The last case is the contrast: its id is valid and the message counts as
// accepted, but its http link is not kept as a reference.
TEST_F(TeamsFixture, RepliesThatProveNothingStayUnknown) {
  struct Case {
    int status;
    std::string body;
    std::string outcome;
  } cases[] = {
      {201, R"({"id":"abc"})", "unknown"},  // an id that is not Graph's
      {201, "not json", "unknown"},
      {409, R"({"error":{"message":"conflict"}})", "unknown"},
      {502, "", "unknown"},
      {201, R"({"id":"42","webUrl":"http://teams.microsoft.com/l/x"})", "accepted"},
  };
  for (const auto& c : cases) {
    // Each round needs a preview of its own, because the execution uses it up.
    const Json shown = preview(Json{{"action", "teams_message"}, {"text", "Hello"}, {"chat", kChat}}).value();
    teams.server().push_reply("/v1.0/chats/" + std::string(kChat) + "/messages",
                              corvalune::testing::FakeOAuthServer::reply(c.status, c.body));
    const Json record = execute(shown["id"]).value();
    EXPECT_EQ(record["outcome"], c.outcome) << c.body;
    EXPECT_TRUE(record["reference"].is_null()) << c.body;
    // Only an https link of the provider's own hosts is opened.
    EXPECT_EQ(app.call("open_action_reference", Json{{"id", shown["id"]}}),
              errors::failed("reference_unavailable"));
  }
}

TEST_F(TeamsFixture, PreviewRefusesWhatCannotBeSent) {
  // In order: a channel and a chat at once, a text one unit over the limit of 4000, an archived
  // channel, and two providers that cannot be used here, each with its own error code.
  struct Case {
    Json draft;
    std::string error;
  } cases[] = {
      {{{"action", "teams_message"}, {"text", "x"}, {"team", kTeam}, {"channel", kChannel}, {"chat", kChat}},
       "invalid_input"},
      {{{"action", "teams_message"}, {"text", std::string(4001, 'a')}, {"chat", kChat}}, "invalid_input"},
      {{{"action", "teams_message"}, {"text", "x"}, {"team", kTeam}, {"channel", "19:old@thread.tacv2"}},
       "invalid_input"},
      {{{"action", "gmail_send"}, {"to", Json::array({"a@b.c"})}, {"subject", "s"}, {"text", "x"}},
       "provider_unavailable"},
      {{{"action", "slack_message"}, {"text", "x"}, {"channel", "C1"}}, "not_connected"},
  };
  for (const auto& c : cases) EXPECT_EQ(preview(c.draft), errors::failed(c.error)) << c.draft.dump();
  EXPECT_TRUE(teams.posted().empty());
  // A 4000-unit text (an emoji counts two) passes.
  std::string text(3998, 'a');
  // One emoji of four bytes that takes two UTF-16 units: 3998 + 2 = 4000, just within the limit,
  // while a count of bytes would give 4002 and refuse it.
  text += "\xF0\x9F\x98\x80";
  EXPECT_TRUE(preview(Json{{"action", "teams_message"}, {"text", text}, {"chat", kChat}}));
}

TEST_F(TeamsFixture, AtMostEightReviewsWaitAtOnce) {
  // A clock that stands still keeps all eight reviews alive until the ninth is asked for.
  base::ManualClock clock(1'700'000'000'000);
  base::ScopedClockOverride override_clock(clock);
  const Json draft = {{"action", "teams_message"}, {"text", "x"}, {"chat", kChat}};
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(preview(draft));
  EXPECT_EQ(preview(draft), errors::failed("too_many_reviews"));
  // Once their time is over the eight no longer count, although none of them was executed or
  // cancelled.
  clock.advance(301s);
  EXPECT_TRUE(preview(draft));
}

// Does without the fixture, which would already have a connection; here the sign-in itself has to
// create it.
TEST(TeamsSignIn, SavesTheUserAndRefusesAMissingPermission) {
  corvalune::testing::FakeTeams teams;
  ProviderServices app{teams.ca_file()};
  app.environment.set("CORVALUNE_MICROSOFT_CLIENT_ID", "fake-microsoft-client");
  app.services.endpoints.microsoft_login = teams.base_url();
  app.services.endpoints.graph_api = teams.graph_url();
  // The granted names differ in form, one with a host in front and one in lower case, but one
  // permission is missing from the list.
  teams.granted_scope =
      "https://graph.microsoft.com/User.Read Team.ReadBasic.All channel.readbasic.all "
      "ChannelMessage.Send ChatMessage.Send";
  EXPECT_EQ(app.call("connect_teams"), errors::failed("microsoft_permission"));
  // A refused sign-in leaves no half-made connection behind.
  EXPECT_FALSE(app.configuration().connections.contains(IntegrationProvider::teams));

  teams.granted_scope.reset();  // a reply without "scope" passes
  ASSERT_TRUE(app.call("connect_teams"));
  // Label, user id and refresh token are the values the fixture writes by hand; the two should
  // stay alike.
  const Connection saved = app.configuration().connections.at(IntegrationProvider::teams);
  EXPECT_EQ(saved.label, "ana@example.com");
  EXPECT_EQ(saved.fields, (std::map<std::string, std::string>{{"user_id", teams.user_id}}));
  EXPECT_EQ(saved.secret, teams.refresh_token);
  const auto authorize = teams.server().requests_to("/organizations/oauth2/v2.0/authorize");
  ASSERT_FALSE(authorize.empty());
  // The sign-in uses PKCE with a hashed challenge. The last authorize request belongs to the
  // second, successful attempt.
  EXPECT_NE(authorize.back().query.find("code_challenge_method=S256"), std::string::npos);
}

TEST(ActionDelivery, StatusClasses) {
  using providers::ReplyClass;
  // Only a 2xx reply is worth reading. A 4xx means that nothing was sent, except 408 and 409,
  // which leave that open just as redirects, server errors and 101 do.
  const std::pair<int, ReplyClass> cases[] = {
      {200, ReplyClass::read_body}, {201, ReplyClass::read_body}, {404, ReplyClass::rejected},
      {400, ReplyClass::rejected},  {408, ReplyClass::unknown},   {409, ReplyClass::unknown},
      {302, ReplyClass::unknown},   {500, ReplyClass::unknown},   {101, ReplyClass::unknown}};
  for (const auto& [status, expected] : cases)
    EXPECT_EQ(providers::classify_status(status), expected) << status;
}

TEST(TeamsIds, Forms) {
  EXPECT_TRUE(teams::is_guid("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b"));
  // Same length and characters as the valid id above, with only the first hyphen moved by one
  // place, so a check of the length alone would accept it.
  EXPECT_FALSE(teams::is_guid("6f1c2a3b4-d5e-4f60-8a7b-9c0d1e2f3a4b"));
  EXPECT_TRUE(teams::is_conversation_id("19:abc"));
  EXPECT_FALSE(teams::is_conversation_id("19:a c"));
  EXPECT_FALSE(teams::is_conversation_id("20:abc"));
  Endpoints endpoints;
  // The link must match the Graph endpoint in scheme, host and port, and the ones below each break
  // one thing: another port, a user name before the host, and http in place of https. Comparing
  // the host name alone would accept all three.
  EXPECT_TRUE(teams::is_graph_link(endpoints, "https://graph.microsoft.com/v1.0/me/chats?$skiptoken=x"));
  EXPECT_FALSE(teams::is_graph_link(endpoints, "https://graph.microsoft.com:8443/v1.0/me/chats"));
  EXPECT_FALSE(teams::is_graph_link(endpoints, "https://user@graph.microsoft.com/v1.0/me/chats"));
  EXPECT_FALSE(teams::is_graph_link(endpoints, "http://graph.microsoft.com/v1.0/me/chats"));
}

}  // namespace
}  // namespace corvalune::integrations
