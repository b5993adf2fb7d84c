// What the provider clients share: the field check of a saved connection, the authenticated JSON lookup
// against the fake server, the small value readers, and the reading of sent actions' replies.

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "integrations/providers/fields.h"
#include "integrations/providers/reply_reference.h"
#include "integrations/providers/requests.h"
#include "support/fake_oauth_server.h"

namespace corvalune::integrations::providers {
namespace {

using testing::FakeOAuthServer;
using Kind = ReplyKind::Kind;

TEST(ProviderFields, EachProviderAllowsItsOwnFieldsAndForms) {
  struct Case {
    IntegrationProvider provider;
    std::string secret;
    std::map<std::string, std::string> fields;
    bool valid;
  };
  const std::string sites = R"([{"id":"a-1","name":"Acme","url":"https://acme.atlassian.net"}])";
  const Case cases[] = {
      {IntegrationProvider::hubspot, "pat", {{"portal_id", "123"}}, true},
      {IntegrationProvider::hubspot, "pat", {{"portal_id", ""}}, false},
      {IntegrationProvider::hubspot, "pat", {}, false},
      {IntegrationProvider::whatsapp, "EAAG", {{"business_id", "1"}, {"phone_id", "22"}}, true},
      {IntegrationProvider::whatsapp, "EAAG", {{"business_id", "1"}, {"phone_id", "2x"}}, false},
      {IntegrationProvider::salesforce,
       "cs",
       {{"site", "https://acme.my.salesforce.com/"}, {"client_id", "3MVG.x_y-z"}},
       true},
      {IntegrationProvider::salesforce,
       "cs",
       {{"site", "https://acme.my.salesforce.com:8443"}, {"client_id", "c"}},
       false},
      {IntegrationProvider::salesforce,
       "cs",
       {{"site", "https://acme.my.salesforce.com/x"}, {"client_id", "c"}},
       false},
      {IntegrationProvider::salesforce,
       "cs",
       {{"site", "https://evil.example.com"}, {"client_id", "c"}},
       false},
      {IntegrationProvider::slack, "xoxb-1-abc", {{"team_id", "T1"}}, true},
      {IntegrationProvider::slack, "xoxp-1-abc", {}, false},
      {IntegrationProvider::jira, "rt", {{"sites", sites}}, true},
      {IntegrationProvider::jira, "rt", {{"sites", "[]"}}, false},
      {IntegrationProvider::teams, "rt", {{"user_id", "0f8fad5b-d9cb-469f-a165-70867728950e"}}, true},
      {IntegrationProvider::teams, "rt", {{"user_id", "0f8fad5b"}}, false},
      {IntegrationProvider::telegram, "123:AbC_-", {{"chat_id", "-100"}, {"bot", "corva_bot"}}, true},
      {IntegrationProvider::telegram, "123:a:b", {}, false},
      {IntegrationProvider::gmail, "x", {}, false},
  };
  for (const auto& c : cases) {
    const Connection connection{.label = "Label", .fields = c.fields, .secret = c.secret, .enabled = true};
    EXPECT_EQ(validate_fields(c.provider, connection).has_value(), c.valid)
        << provider_id(c.provider) << " " << c.secret;
  }
  Connection long_label{
      .label = std::string(121, 'a'), .fields = {{"portal_id", "1"}}, .secret = "s", .enabled = true};
  EXPECT_FALSE(validate_fields(IntegrationProvider::hubspot, long_label));
  long_label.label = std::string(60, 'a') + "\xF0\x9F\x98\x80";  // 62 UTF-16 units
  EXPECT_TRUE(validate_fields(IntegrationProvider::hubspot, long_label));
  EXPECT_EQ(crm::salesforce_instance("https://ACME.my.salesforce.com").value(),
            "https://acme.my.salesforce.com");
}

TEST(ProviderLookup, GetJsonMapsStatusesAndBodies) {
  FakeOAuthServer server;
  server.set_reply("/ok", FakeOAuthServer::reply(200, R"({"data":[1]})"));
  server.set_reply("/empty", FakeOAuthServer::reply(204, ""));
  server.set_reply("/missing", FakeOAuthServer::reply(404, std::string(300'000, 'x')));
  server.set_reply("/html", FakeOAuthServer::reply(200, "<html>", "text/html"));
  Endpoints endpoints;
  endpoints.ca_file = server.ca_file();
  const HttpClient client = http_client(endpoints).value();
  EXPECT_EQ(get_json(client, server.base_url() + "/ok", std::string("tok")).value()["data"][0], 1);
  EXPECT_NE(server.requests_to("/ok").at(0).headers.find("Authorization: Bearer tok"), std::string::npos);
  EXPECT_EQ(get_json(client, server.base_url() + "/empty", std::nullopt).error().code(), "invalid_response");
  EXPECT_EQ(get_json(client, server.base_url() + "/missing", std::nullopt).error().code(),
            "connection_rejected");
  EXPECT_EQ(get_json(client, server.base_url() + "/html", std::nullopt).error().code(), "invalid_response");
  EXPECT_EQ(get_json(client, "not a url", std::nullopt).error().code(), "connection_failed");
}

TEST(ProviderLookup, ValueReaders) {
  EXPECT_EQ(display_name(std::string("  Team  ")), "Team");
  EXPECT_FALSE(display_name(std::string(201, 'a')));
  EXPECT_FALSE(display_name(std::string("  ")));
  EXPECT_FALSE(display_name(std::string("a\nb")));
  EXPECT_FALSE(display_name(std::nullopt));
  EXPECT_EQ(crm::salesforce_record_id(std::string("001000000000001")), "001000000000001");
  EXPECT_FALSE(crm::salesforce_record_id(std::string("0010000000000012")));
  EXPECT_FALSE(crm::salesforce_record_id(std::string("00100000000-001")));
}

TEST(ReplyReferences, EachKindProvesDeliveryItsOwnWay) {
  struct Case {
    Kind kind;
    std::string body;
    ReplyReading expected;
  };
  const ReplyReading unread{};
  const auto read = [](std::optional<std::string> reference) {
    return ReplyReading{true, std::move(reference)};
  };
  const std::string note_ok =
      R"({"compositeResponse":[{"referenceId":"note","httpStatusCode":201,"body":{"id":"0695e00000AbCdE","success":true,"errors":[]}},)"
      R"({"referenceId":"link","httpStatusCode":201,"body":{"id":"06A5e00000AbCdE","success":true,"errors":[]}}]})";
  std::string note_refused = note_ok;
  note_refused.replace(note_refused.rfind("201"), 3, "400");
  const Case cases[] = {
      {Kind::telegram, R"({"ok":true,"result":{"message_id":42}})", read("42")},
      {Kind::telegram, R"({"ok":true,"result":{"message_id":0}})", unread},
      {Kind::telegram, R"({"ok":true,"result":{"message_id":-5}})", unread},
      {Kind::telegram, R"({"ok":true,"result":{"message_id":12.0}})", unread},
      {Kind::calendar, R"({"id":"ev1"})", read("ev1")},
      {Kind::calendar, R"({"id":"ev2"})", unread},
      {Kind::gmail, R"({"id":")" + std::string(257, 'a') + R"("})", unread},
      {Kind::gmail, R"({"id":"a+b"})", unread},
      {Kind::docs, R"({"mimeType":"application/vnd.google-apps.document","id":"d_1"})",
       read("https://docs.google.com/document/d/d_1/edit")},
      {Kind::docs, R"({"mimeType":"text/plain","id":"d_1"})", unread},
      {Kind::whatsapp, R"({"messages":[]})", unread},
      {Kind::whatsapp, R"({"messages":[{"id":"wamid.A=/b"}]})", read("wamid.A=/b")},
      {Kind::teams, R"({"id":"17","webUrl":"https://teams.microsoft.com/l/message/1"})",
       read("https://teams.microsoft.com/l/message/1")},
      {Kind::teams, R"({"id":"17","webUrl":"https://x.teams.microsoft.com/l"})",
       read("https://x.teams.microsoft.com/l")},
      {Kind::teams, R"({"id":"17","webUrl":"http://teams.microsoft.com/l"})", read(std::nullopt)},
      {Kind::teams, R"({"id":"17","webUrl":"https://teams.microsoft.com/)" + std::string(2030, 'a') + R"("})",
       read(std::nullopt)},
      {Kind::teams, R"({"id":"17","webUrl":"https://evil.example/l"})", read(std::nullopt)},
      {Kind::teams, R"({"id":"1a"})", unread},
      {Kind::google_chat, R"({"name":"spaces/AAA/messages/"})", read("spaces/AAA/messages/")},
      {Kind::google_chat, R"({"name":"spaces/BBB/messages/x"})", unread},
      {Kind::hubspot, R"({"id":"0123"})", read("0123")},
      {Kind::hubspot, R"({"id":123})", unread},
      {Kind::salesforce_task, R"({"id":"00T5e00000AbCdE","success":true,"errors":[]})",
       read("00T5e00000AbCdE")},
      {Kind::salesforce_task, R"({"id":"00T5e00000AbCdE","success":true,"errors":[{}]})", unread},
      {Kind::salesforce_note, note_ok, read("0695e00000AbCdE")},
      {Kind::salesforce_note, note_refused, unread},
      {Kind::hubspot, "not json", unread},
  };
  for (const auto& c : cases) {
    ReplyKind kind{.kind = c.kind, .site_url = "", .issue_key = "", .event_id = "ev1", .space = "spaces/AAA"};
    EXPECT_EQ(reply_reference(kind, c.body), c.expected)
        << static_cast<int>(c.kind) << " " << c.body.substr(0, 80);
  }
  EXPECT_EQ(unknown_outcome().status, "unknown");
}

}  // namespace
}  // namespace corvalune::integrations::providers
