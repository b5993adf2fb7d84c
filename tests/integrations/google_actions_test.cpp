// The Google action commands, which this version refuses without touching anything, and the Google actions
// client against the fake Google service: the token refreshed from the stored grant, the granted-scope
// check, the Chat space's name in the destination, a Chat message read back into the fake's name, and the
// exact requests of the four kinds.

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/environment.h"
#include "integrations/provider_fixture.h"
#include "integrations/providers/google.h"
#include "integrations/providers/reply_reference.h"

namespace corvalune::integrations {
namespace {

using Json = nlohmann::json;

// The tests build requests with the google functions and finish them with google::complete, since
// the commands themselves refuse. No connection is stored: each test passes its own grant, and the
// fixture supplies only the client credentials, the endpoints and one known Chat space.
struct GoogleActionsFixture : ::testing::Test {
  corvalune::testing::FakeGoogle google;
  provider_testing::ProviderServices app{google.ca_file()};
  const std::string prefix = "https://www.googleapis.com/auth/";

  GoogleActionsFixture() {
    app.environment.set("CORVALUNE_GOOGLE_CLIENT_ID", "google-client");
    app.environment.set("CORVALUNE_GOOGLE_CLIENT_SECRET", "google-secret");
    // All three endpoints lead to one fake, so token refreshes, space lookups and posts end up in
    // the same request log.
    app.services.endpoints.google_oauth = google.base_url();
    app.services.endpoints.google_chat_api = google.base_url();
    app.services.endpoints.google_calendar_api = google.base_url();
    google.spaces["spaces/AAA"] = "Team room";
  }
  // The refresh token is the one the fake accepts; what the tests vary is the list of scopes.
  GoogleGrant grant(std::vector<std::string> scopes) {
    return GoogleGrant{
        .refresh_token = google.refresh_token, .account = "ann@example.com", .scopes = std::move(scopes)};
  }
  // Both scopes sit in one string separated by a space, and it is passed as a single list entry. A
  // grant stored that way must still count as holding both.
  std::string chat_scope() { return prefix + "chat.messages.create " + prefix + "chat.spaces.readonly"; }
};

// The three names fail at different points: gmail is a Google provider and reaches the refusal,
// slack is a provider but not one for this command, and fax is no provider at all and fails while
// the arguments are read.
TEST_F(GoogleActionsFixture, TheConnectionCommandsRefuseAndChangeNothing) {
  EXPECT_EQ(app.call("connect_google_actions", {{"provider", "gmail"}}).error().code(), "provider_unavailable");
  EXPECT_EQ(app.call("connect_google_actions", {{"provider", "slack"}}).error().code(), "invalid_input");
  EXPECT_NE(app.call("connect_google_actions", {{"provider", "fax"}})
                .error()
                .text()
                .find("invalid args `provider`"),
            std::string::npos);
  EXPECT_EQ(app.call("google_chat_spaces").error().code(), "provider_unavailable");
  // A refusal must leave no trace: nothing was opened, the fake received no request, and the
  // configuration is still at revision 0.
  EXPECT_TRUE(app.opened.empty());
  EXPECT_TRUE(google.server().requests().empty());
  EXPECT_EQ(app.configuration().revision, 0u);
}

TEST_F(GoogleActionsFixture, AChatMessageIsNamedAfterItsSpaceSentAndReadBack) {
  auto request = google::chat_request(app.services.endpoints, {.text = "a<b", .space = "spaces/AAA"}).value();
  // complete writes into the request it is given: the destination label, which needs the space's
  // name, and the bearer token. Posting before this step would send no usable token.
  ASSERT_TRUE(google::complete(request, grant({chat_scope()}), app.environment, app.services.endpoints));
  EXPECT_EQ(request.destination_label, "Team room \u00b7 ann@example.com");
  EXPECT_EQ(request.bearer_token, google.access_token());
  const auto form =
      corvalune::testing::FakeOAuthServer::decode_form(google.server().requests_to("/token").at(0).body);
  // The whole form is compared, so an extra parameter fails as surely as a missing one.
  EXPECT_EQ(form, (std::map<std::string, std::string>{{"client_id", "google-client"},
                                                      {"client_secret", "google-secret"},
                                                      {"grant_type", "refresh_token"},
                                                      {"refresh_token", google.refresh_token}}));

  const auto sent =
      provider_testing::post_prepared(google.ca_file(), request.url, request.body, request.bearer_token);
  ASSERT_EQ(google.posted().size(), 1u);
  EXPECT_EQ(google.posted()[0].text, "a<\u200bb");
  EXPECT_EQ(request.fields.at(0).value, "a<b");
  // reply_kind travels with the request and tells the reader how to find the reference in this
  // kind of reply.
  const auto reading = providers::reply_reference(request.reply_kind, sent.body);
  EXPECT_TRUE(reading.read);
  EXPECT_EQ(reading.reference, google.posted()[0].reference);
}

TEST_F(GoogleActionsFixture, GrantsTokensAndScopesAreChecked) {
  auto request = google::chat_request(app.services.endpoints, {.text = "hi", .space = "spaces/AAA"}).value();
  // Only one of the two Chat scopes: the grant does not cover the kind.
  EXPECT_EQ(google::complete(request, grant({prefix + "chat.messages.create"}), app.environment,
                             app.services.endpoints)
                .error()
                .code(),
            "not_connected");
  // Having no grant gives the same code as a grant that is too narrow, so callers see both as not
  // connected.
  EXPECT_EQ(google::complete(request, std::nullopt, app.environment, app.services.endpoints).error().code(),
            "not_connected");
  auto gmail = google::gmail_request(app.services.endpoints,
                                     {.to = {"bo@example.com"}, .subject = "s", .text = "t"}, "a1")
                   .value();
  // The stored grant does cover gmail.send, so the first check passes. What fails is the scope the
  // fake grants at refresh, and this has its own code, apart from not_connected.
  google.granted_scopes = prefix + "drive.file";
  EXPECT_EQ(google::complete(gmail, grant({prefix + "gmail.send"}), app.environment, app.services.endpoints)
                .error()
                .code(),
            "authorization_permission");
  // With the override gone the same request completes, so the earlier failure did not spoil it.
  google.granted_scopes.reset();
  EXPECT_TRUE(
      google::complete(gmail, grant({prefix + "gmail.send"}), app.environment, app.services.endpoints));
  // Grant and token are good here; only the lookup of the space's name fails, and Google's message
  // is kept behind the code.
  google.spaces.clear();
  EXPECT_EQ(google::complete(request, grant({chat_scope()}), app.environment, app.services.endpoints)
                .error()
                .text(),
            "connection_rejected: Space not found.");
  // The space is still missing at this point, so reaching the lookup would give
  // connection_rejected again. Getting authorization_failed shows that the token is refreshed
  // first.
  GoogleGrant revoked = grant({chat_scope()});
  revoked.refresh_token = "1//revoked";
  EXPECT_EQ(google::complete(request, revoked, app.environment, app.services.endpoints).error().code(),
            "authorization_failed");
  // This stays last because the secret is not put back; a later complete in this test would fail
  // for the same reason.
  app.environment.unset("CORVALUNE_GOOGLE_CLIENT_SECRET");
  EXPECT_EQ(
      google::complete(request, grant({chat_scope()}), app.environment, app.services.endpoints).error().code(),
      "google_unavailable");
}

TEST_F(GoogleActionsFixture, ACalendarEventIsCreatedUnderTheActionId) {
  // The end reads earlier than the start on the clock but is later in time: 10:00+01:00 is 09:00Z,
  // and the event ends at 09:30Z. The id given as the last argument reappears as the requestId of
  // the conference.
  auto request = google::calendar_request(app.services.endpoints,
                                          {.title = "Review",
                                           .text = "Agenda",
                                           .start = "2026-01-05T10:00:00+01:00",
                                           .end = "2026-01-05T09:30:00Z",
                                           .attendees = {},
                                           .meet = true},
                                          "0123456789abcdef0123456789abcdef")
                     .value();
  // ends_with also fixes the position, so another query parameter appended after this one would
  // fail the check.
  EXPECT_TRUE(request.url.ends_with("sendUpdates=none"));
  const Json body = Json::parse(request.body);
  // Without attendees the key is still sent, as an empty array.
  EXPECT_EQ(body["attendees"], Json::array());
  EXPECT_EQ(body["conferenceData"]["createRequest"]["requestId"], "0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(google::complete(request, grant({prefix + "calendar.events.owned"}), app.environment,
                               app.services.endpoints));
  const auto sent =
      provider_testing::post_prepared(google.ca_file(), request.url, request.body, request.bearer_token);
  EXPECT_EQ(providers::reply_reference(request.reply_kind, sent.body).reference,
            google.posted()[0].reference);
}

TEST(GoogleRequests, FieldChecksAndEncodings) {
  // Default endpoints are enough, because these calls only check input and build requests; nothing
  // is sent.
  const Endpoints endpoints;
  // 42 bytes become 56 base64 characters, and with the 12 of the wrapper the word is 68 long,
  // inside the 75 allowed for an encoded word. The 43rd byte starts a second word on a folded
  // line.
  EXPECT_EQ(google::subject_header(std::string(42, 'a')),
            "=?UTF-8?B?" + base::base64_encode(std::string(42, 'a')) + "?=");
  EXPECT_EQ(google::subject_header(std::string(43, 'a')),
            "=?UTF-8?B?" + base::base64_encode(std::string(42, 'a')) + "?=\r\n =?UTF-8?B?" +
                base::base64_encode("a") + "?=");
  // 22 two-byte letters are 44 bytes, so 21 of them fill the first word exactly and no letter is
  // cut in half. The line break therefore sits at 10 + 56 + 2 = 68.
  std::string two_byte;
  for (int i = 0; i < 22; ++i) two_byte += "\u00e9";
  EXPECT_EQ(google::subject_header(two_byte).find("\r\n"),
            10 + base::base64_encode(two_byte.substr(0, 42)).size() + 2);
  // 57 bytes encode to exactly 76 characters and fit on one line; 58 encode to 80 and need two.
  EXPECT_EQ(google::split_lines(base::base64_encode(std::string(57, 'x')), 76).size(), 1u);
  EXPECT_EQ(google::split_lines(base::base64_encode(std::string(58, 'x')), 76).size(), 2u);

  std::vector<std::string> many;
  for (int i = 0; i < 51; ++i) many.push_back("p" + std::to_string(i) + "@example.com");
  // The first pair differs only in case and counts as a duplicate. The 51 generated addresses are
  // distinct and well formed, so only their number can be the reason. The rest fail on a domain
  // without a dot, a leading dot and a label that begins with a hyphen.
  for (const auto& list : std::vector<std::vector<std::string>>{{"Ann@example.com", "ann@EXAMPLE.com"},
                                                                many,
                                                                {"ann@localhost"},
                                                                {".ann@example.com"},
                                                                {"ann@-x.com"}}) {
    EXPECT_EQ(google::check_email_list(list).error().code(), "invalid_input") << list.front();
  }
  EXPECT_TRUE(google::check_email_list({"a.b+c@mail.example.com"}));
  // 11:00+01:00 is 10:00Z, the very start time. Times must be compared as instants; as text the
  // end would look an hour later.
  EXPECT_EQ(google::calendar_request(endpoints,
                                     {.title = "t",
                                      .text = "d",
                                      .start = "2026-01-05T10:00:00Z",
                                      .end = "2026-01-05T11:00:00+01:00",
                                      .attendees = {},
                                      .meet = false},
                                     "id")
                .error()
                .code(),
            "invalid_input");  // the same instant
  // A document may not contain "corvalune_" followed by its own action id, here id1.
  EXPECT_EQ(google::docs_request(endpoints, {.title = "t", .text = "x corvalune_id1 y"}, "id1").error().code(),
            "invalid_input");
  EXPECT_EQ(google::gmail_request(endpoints, {.to = {}, .subject = "s", .text = "t"}, "id").error().code(),
            "invalid_input");
  // A space name has one segment after "spaces/"; a second slash is refused.
  EXPECT_EQ(google::chat_request(endpoints, {.text = "t", .space = "spaces/a/b"}).error().code(),
            "invalid_input");

  const auto gmail =
      google::gmail_request(
          endpoints, {.to = {"a@example.com", "b@example.com"}, .subject = "Hi", .text = "Body"}, "id9")
          .value();
  const std::string raw = base::base64url_decode(Json::parse(gmail.body)["raw"].get<std::string>()).value();
  // The full message is compared, so header order and every CRLF count. Each further recipient
  // goes on a folded line that begins with a space, the action id forms the Message-ID, and an
  // empty line separates the headers from the body, where "Body" is encoded as Qm9keQ==.
  EXPECT_EQ(raw,
            "To: a@example.com,\r\n b@example.com\r\nSubject: =?UTF-8?B?SGk=?=\r\nMessage-ID: "
            "<id9@corvalune.local>\r\n"
            "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: "
            "base64\r\n\r\n"
            "Qm9keQ==\r\n");
}

}  // namespace
}  // namespace corvalune::integrations
