// A service that quotes the credential it was sent back in its error, in any form (upper-cased, encoded,
// cut short), never gets it onto the page: the failure's text and detail carry the service's own error
// fields with every form of the stored secret hidden. Each case goes through the command a page calls,
// against the service's fake.

#include <cctype>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/text.h"
#include "integrations/http.h"
#include "integrations/provider_fixture.h"

namespace corvalune::integrations {
namespace {

using Json = nlohmann::json;
using corvalune::testing::FakeOAuthServer;
using provider_testing::ProviderServices;

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string hex(std::string_view text) {
  std::string out;
  for (unsigned char c : text) out += fmt::format("{:02X}", c);
  return out;
}

std::string percent(std::string_view text) {
  std::string out;
  for (unsigned char c : text)
    out += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02x}", c);
  return out;
}

struct Echo {
  const char* name;
  std::function<std::string(const std::string& secret)> form;
};

const std::vector<Echo>& echoes() {
  static const std::vector<Echo> all{
      {"as stored", [](const std::string& s) { return s; }},
      {"upper-cased", [](const std::string& s) { return upper(s); }},
      {"base64", [](const std::string& s) { return base::base64_encode(s); }},
      {"base64url", [](const std::string& s) { return base::base64url_encode(s); }},
      {"base64 inside a basic credential",
       [](const std::string& s) { return base::base64_encode("app:" + s); }},
      {"first 12 characters", [](const std::string& s) { return s.substr(0, 12); }},
      {"hex", [](const std::string& s) { return hex(s); }},
      {"url-encoded", [](const std::string& s) { return percent(s); }},
  };
  return all;
}

// What of `secret` must not be read in `text`: its echo, or the first eight characters of any of its forms.
void expect_hidden(const std::string& text, const std::string& secret, const std::string& context) {
  const std::string lower = base::ascii_lower(text);
  for (const Echo& echo : echoes()) {
    std::string form = base::ascii_lower(echo.form(secret));
    if (std::string_view(echo.name).starts_with("base64 inside")) form = form.substr(8);  // past "app:"
    EXPECT_EQ(lower.find(form.substr(0, 8)), std::string::npos)
        << context << ": " << echo.name << " form shown in \"" << text << "\"";
  }
}

// One service: how its stored secret is sent, how it words a refusal that quotes it, and the command
// that meets the refusal.
struct Service {
  std::string name;
  std::string secret;
  FakeOAuthServer* server;
  std::string path;
  std::function<Json(const std::string& echo)> refusal;
  std::function<Result<std::string>()> call;
  std::string own_words;  // the start of the service's own error field
};

void check_every_echo(const Service& service) {
  for (const Echo& echo : echoes()) {
    const std::string quoted = echo.form(service.secret);
    service.server->push_reply(service.path, FakeOAuthServer::reply(401, service.refusal(quoted).dump()));
    const auto refused = service.call();
    const std::string context = service.name + ", " + echo.name;
    ASSERT_FALSE(refused) << context;
    EXPECT_EQ(refused.error().code(), "connection_rejected") << context;
    EXPECT_TRUE(refused.error().detail().starts_with(service.own_words))
        << context << ": " << refused.error().detail();
    EXPECT_NE(refused.error().detail().find("[hidden]"), std::string::npos)
        << context << ": " << refused.error().detail();
    for (const std::string& text : {refused.error().text(), refused.error().detail()})
      expect_hidden(text, service.secret, context);
  }
}

TEST(SecretEchoes, HubSpotWhatsAppTelegramAndSalesforceShowNoFormOfTheSecret) {
  corvalune::testing::FakeHubSpot hubspot;
  ProviderServices hub{hubspot.ca_file()};
  hub.services.endpoints.hubspot_api = hubspot.base_url();
  hub.replace([&](Configuration& configuration) {
    configuration.connections[IntegrationProvider::hubspot] =
        Connection{.label = "CRM",
                   .fields = {{"portal_id", std::to_string(hubspot.portal)}},
                   .secret = hubspot.token,
                   .enabled = true};
  });
  check_every_echo(Service{
      .name = "HubSpot",
      .secret = hubspot.token,
      .server = &hubspot.server(),
      .path = "/crm/v3/objects/contacts/search",
      .refusal =
          [](const std::string& echo) {
            return Json{{"status", "error"},
                        {"message", "Authentication credentials not found for " + echo + "."},
                        {"category", "INVALID_AUTHENTICATION"},
                        {"sent", echo}};
          },
      .call =
          [&] {
            return hub.call("crm_search",
                            Json{{"provider", "hubspot"}, {"recordType", "contact"}, {"query", "ana"}});
          },
      .own_words = "Authentication credentials not found for ",
  });

  corvalune::testing::FakeWhatsApp whatsapp;
  ProviderServices wa{whatsapp.ca_file()};
  wa.services.endpoints.whatsapp_api = whatsapp.api_url();
  wa.replace([&](Configuration& configuration) {
    configuration.connections[IntegrationProvider::whatsapp] =
        Connection{.label = "WhatsApp",
                   .fields = {{"business_id", whatsapp.business_id}, {"phone_id", "1"}},
                   .secret = whatsapp.token,
                   .enabled = true};
  });
  check_every_echo(Service{
      .name = "WhatsApp",
      .secret = whatsapp.token,
      .server = &whatsapp.server(),
      .path = "/v24.0/" + whatsapp.business_id + "/phone_numbers",
      .refusal =
          [](const std::string& echo) {
            return Json{{"error",
                         {{"message", "Invalid OAuth access token - Cannot parse access token " + echo},
                          {"type", "OAuthException"},
                          {"code", 190},
                          {"fbtrace_id", echo}}}};
          },
      .call = [&] { return wa.call("whatsapp_destinations"); },
      .own_words = "Invalid OAuth access token - Cannot parse access token ",
  });

  corvalune::testing::FakeTelegram bot;
  ProviderServices tg{bot.ca_file()};
  tg.services.endpoints.telegram_api = bot.api_url();
  ASSERT_TRUE(tg.call("connect_telegram", {{"token", bot.token}}));
  check_every_echo(Service{
      .name = "Telegram",
      .secret = bot.token,
      .server = &bot.server(),
      .path = "/bot" + bot.token + "/getUpdates",
      .refusal =
          [](const std::string& echo) {
            return Json{{"ok", false}, {"error_code", 401}, {"description", "Unauthorized: bot " + echo}};
          },
      .call = [&] { return tg.call("telegram_find_chats"); },
      .own_words = "Unauthorized: bot ",
  });

  corvalune::testing::FakeSalesforce salesforce;
  ProviderServices sf{salesforce.ca_file()};
  sf.services.endpoints.salesforce_override = salesforce.base_url();
  sf.replace([&](Configuration& configuration) {
    configuration.connections[IntegrationProvider::salesforce] = Connection{
        .label = "Org",
        .fields = {{"client_id", salesforce.client_id}, {"site", "https://Acme.my.salesforce.com/"}},
        .secret = salesforce.client_secret,
        .enabled = true};
  });
  check_every_echo(Service{
      .name = "Salesforce",
      .secret = salesforce.client_secret,
      .server = &salesforce.server(),
      .path = "/services/oauth2/token",
      .refusal =
          [](const std::string& echo) {
            return Json{{"error", "invalid_client"},
                        {"error_description", "invalid client credentials " + echo}};
          },
      .call =
          [&] {
            return sf.call("crm_search",
                           Json{{"provider", "salesforce"}, {"recordType", "contact"}, {"query", "ana"}});
          },
      .own_words = "invalid_client: invalid client credentials ",
  });
}

// The forms hidden, and what is left alone: a piece shorter than eight characters of a longer secret,
// and text around the secret.
TEST(SecretEchoes, HideSecretsCases) {
  const std::string secret = "pat-na1-fake-hubspot";
  const std::vector<std::string_view> secrets{secret};
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"token " + secret + " refused", "token [hidden] refused"},
      {"token " + upper(secret), "token [hidden]"},
      {"cut " + secret.substr(0, 8) + "…", "cut [hidden]…"},
      {"cut " + secret.substr(0, 7), "cut " + secret.substr(0, 7)},
      {"b64=" + base::base64_encode(secret), "b64=[hidden]="},
      {"url " + base::base64url_encode(secret), "url [hidden]"},
      // Past "user:", the symbols that carry only the secret's bits.
      {"basic " + base::base64_encode("user:" + secret),
       "basic " + base::base64_encode("user:" + secret).substr(0, 7) + "[hidden]=="},
      {"pct " + percent(secret), "pct [hidden]"},
      {"hex:" + hex(secret), "hex:[hidden]"},
      {"twice " + secret + secret, "twice [hidden]"},
      {"nothing here", "nothing here"},
  };
  for (const auto& each : cases) EXPECT_EQ(hide_secrets(each.text, secrets), each.shown) << each.text;
  EXPECT_EQ(hide_secrets("abc abcd", std::vector<std::string_view>{"abc"}), "[hidden] [hidden]d")
      << "a short secret is hidden whole, never by a piece";
}

}  // namespace
}  // namespace corvalune::integrations
