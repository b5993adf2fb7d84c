// Connecting Jira end to end against the fake Atlassian server over HTTPS with its test CA: the browser is
// a test opener that follows the authorisation URL through the consent and relay redirects to the loopback
// listener. The grant lands in the keychain and nowhere else, survives a restart, is refreshed once for
// concurrent callers, and is forgotten on disconnect; forged and abandoned sign-ins change nothing.

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/environment.h"
#include "base/http.h"
#include "base/ignore_failure.h"
#include "integrations/commands.h"
#include "integrations/connection_keychain.h"
#include "integrations/jira_connection.h"
#include "integrations/providers/fields.h"
#include "platform/keychain.h"
#include "support/fake_oauth_server.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace corvalune::integrations {
namespace {

using namespace std::chrono_literals;
using testing::FakeOAuthServer;
using testing::TempDir;
using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view kRefreshToken = "rt-first-7c1d";
constexpr std::string_view kAccessToken = "at-first-55aa";

std::string token_reply(std::string_view access, std::string_view refresh, int expires_in = 3600) {
  return Json{{"access_token", access},
              {"refresh_token", refresh},
              {"scope", "read:jira-work write:jira-work read:jira-user offline_access"},
              {"expires_in", expires_in}}
      .dump();
}

// Every file under `dir` that holds `needle`.
std::vector<fs::path> files_holding(const fs::path& dir, std::string_view needle) {
  std::vector<fs::path> found;
  if (!fs::exists(dir)) return found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    if (bytes.find(needle) != std::string::npos) found.push_back(entry.path());
  }
  return found;
}

// The handlers as the application installs them, called the way the dispatcher calls them.
struct InstalledHandlers final : command::Registrar {
  std::map<std::string, command::CommandFn, std::less<>> handlers;
  Result<void> set_handler(std::string_view name, command::CommandFn handler) override {
    handlers.insert_or_assign(std::string(name), std::move(handler));
    return ok();
  }
};

struct JiraFixture : ::testing::Test {
  FakeOAuthServer server;
  TempDir data;
  std::shared_ptr<platform::MemoryKeychain> keychain = std::make_shared<platform::MemoryKeychain>();
  base::Environment environment;
  std::unique_ptr<Services> current;
  InstalledHandlers commands;
  // What the test opener does with the authorisation URL; by default it plays a consenting user.
  std::function<void(const std::string& url)> browser = [this](const std::string& url) { follow(url); };
  std::vector<std::thread> browsers;
  std::mutex browsers_mutex;

  JiraFixture() {
    environment.set("CORVALUNE_ATLASSIAN_CLIENT_ID", "client-1");
    environment.set("CORVALUNE_ATLASSIAN_CLIENT_SECRET", "client-secret-1");
    restart();
    server.set_reply("/oauth/token", FakeOAuthServer::reply(200, token_reply(kAccessToken, kRefreshToken)));
    server.set_reply(
        "/oauth/token/accessible-resources",
        FakeOAuthServer::reply(200, R"([{"id":"site-1","name":"Acme","url":"https://acme.atlassian.net/","scopes":["write:jira-work","read:jira-work"]}])"));
  }
  ~JiraFixture() override {
    for (auto& thread : browsers) thread.join();
  }

  Services& services() { return *current; }

  // A new manager over the same keychain and data folder, as after a restart of the application.
  void restart() {
    current = std::make_unique<Services>();
    Services& made = *current;
    made.environment = &environment;
    made.endpoints.atlassian_auth = server.base_url();
    made.endpoints.atlassian_api = server.base_url();
    made.endpoints.jira_relay = server.base_url() + "/relay";
    made.endpoints.ca_file = server.ca_file();
    made.validate_fields = &providers::validate_fields;
    made.sign_in_limits = oauth_loopback::WaitLimits{.deadline = 5s, .poll = 20ms, .receive_timeout = 1s};
    made.browser.open_url = [this](std::string_view url) -> Result<void> {
      std::lock_guard lock(browsers_mutex);
      // The browser of this moment, copied: a test sets the next one while an earlier browser still runs.
      browsers.emplace_back([open = browser, url = std::string(url)] { open(url); });
      return ok();
    };
    made.manager.set(
        std::make_shared<IntegrationManager>(keychain, [this]() -> Result<fs::path> { return data.path(); }));
    EXPECT_TRUE(install_integration_commands(commands, made));
  }

  // The answer as the page gets it: the value, or the failure with its code, message and words.
  Result<std::string> call(const std::string& name, const Json& args = Json::object()) {
    auto value = commands.handlers.at(name)(command::CommandCall{name, "main", args.dump(), nullptr});
    if (!value) return fail(integrations::errors::failure(value.error().code, value.error().message, value.error().detail));
    return value->json;
  }

  // The user's browser: follows the consent and relay redirects to the loopback callback.
  void follow(const std::string& url) {
    base::http::Request request;
    request.url = url;
    request.max_redirects = 5;
    request.ca_file = server.ca_file();
    request.total_timeout = 5s;
    base::ignore_failure(base::http::send(request), "the test checks what the application saved");
  }

  Configuration configuration() {
    return services()
        .manager.get()
        ->locked([](IntegrationStore& store, const StoreContext& context) -> Result<Configuration> {
          TRY(store.load(context));
          return store.configuration;
        })
        .value();
  }
  std::string connections_item() {
    return keychain
        ->load(connection_keychain::kService,
               connection_keychain::account_for(data.path() / "integrations" / "connections.json"))
        .value()
        .value_or("");
  }
};

TEST_F(JiraFixture, ConnectStoresTheGrantInTheKeychainOnlyAndSurvivesARestart) {
  auto connected = call("connect_jira");
  ASSERT_TRUE(connected) << connected.error().text();
  const Json snapshot = Json::parse(*connected);
  EXPECT_EQ(snapshot["connections"][1]["provider"], "jira");
  EXPECT_EQ(snapshot["connections"][1]["label"], "Acme");
  EXPECT_EQ(snapshot["connections"][1]["saved"], true);
  EXPECT_EQ(connected->find(kRefreshToken), std::string::npos);  // the secret never leaves the store

  // The authorisation request carried the PKCE challenge and the relayed state; the exchange its verifier.
  const auto authorize = FakeOAuthServer::decode_form(server.requests_to("/authorize").at(0).query);
  EXPECT_EQ(authorize.at("code_challenge_method"), "S256");
  EXPECT_EQ(authorize.at("redirect_uri"), server.base_url() + "/relay");
  EXPECT_EQ(authorize.at("audience"), "127.0.0.1");
  const Json exchange = Json::parse(server.requests_to("/oauth/token").at(0).body);
  EXPECT_EQ(exchange["grant_type"], "authorization_code");
  EXPECT_EQ(exchange["code"], "fake-code");
  EXPECT_EQ(oauth::pkce_challenge(exchange["code_verifier"].get<std::string>()),
            authorize.at("code_challenge"));
  EXPECT_NE(server.requests_to("/oauth/token/accessible-resources")
                .at(0)
                .headers.find(std::string("Bearer ") + std::string(kAccessToken)),
            std::string::npos);

  // In the keychain, and in no file of the data folder.
  EXPECT_NE(connections_item().find(kRefreshToken), std::string::npos);
  EXPECT_EQ(connections_item().find(kAccessToken), std::string::npos);
  EXPECT_TRUE(files_holding(data.path(), kRefreshToken).empty());
  const auto saved = configuration().connections.at(IntegrationProvider::jira);
  EXPECT_EQ(saved.fields.at("sites"),
            R"([{"id":"site-1","name":"Acme","url":"https://acme.atlassian.net"}])");

  restart();
  EXPECT_EQ(configuration().connections.at(IntegrationProvider::jira), saved);
  const Json after_restart = Json::parse(call("integration_state").value());
  EXPECT_EQ(after_restart["connections"][1]["label"], "Acme");
  EXPECT_EQ(after_restart["connections"][1]["saved"], true);
}

TEST_F(JiraFixture, AnExpiredTokenIsRefreshedOnceForConcurrentCallersAndTheRenewalStoredAtOnce) {
  ASSERT_TRUE(jira::connect(services()));
  base::ManualClock clock;
  base::ScopedClockOverride use_clock(clock);
  // Both callers at once, the refresh slow enough for them to overlap.
  const auto two_callers = [&] {
    auto first = std::async(std::launch::async, [&] { return jira::refresh_access_token(services()); });
    auto second = std::async(std::launch::async, [&] { return jira::refresh_access_token(services()); });
    return std::pair{first.get(), second.get()};
  };

  // The sign-in's access token is not kept: the first use refreshes.
  server.set_reply("/oauth/token", FakeOAuthServer::reply(200, token_reply("at-second", "rt-second", 120), "application/json", {}, 400ms));
  auto [first, second] = two_callers();
  EXPECT_EQ(first.value(), "at-second");
  EXPECT_EQ(second.value(), "at-second");
  auto refreshes = server.requests_to("/oauth/token");
  ASSERT_EQ(refreshes.size(), 2u);  // the exchange, then one refresh
  const Json refresh = Json::parse(refreshes[1].body);
  EXPECT_EQ(refresh["grant_type"], "refresh_token");
  EXPECT_EQ(refresh["refresh_token"], kRefreshToken);
  EXPECT_NE(connections_item().find("rt-second"), std::string::npos);
  EXPECT_EQ(connections_item().find(kRefreshToken), std::string::npos);

  // Cached while it stays valid for more than a minute.
  clock.advance(59s);
  EXPECT_EQ(jira::refresh_access_token(services()).value(), "at-second");
  EXPECT_EQ(server.requests_to("/oauth/token").size(), 2u);

  // Then it counts as expired: one refresh for both callers, with the renewed refresh token.
  clock.advance(2s);
  server.set_reply("/oauth/token", FakeOAuthServer::reply(200, token_reply("at-third", "rt-third", 120), "application/json", {}, 400ms));
  auto [renewed, sharing_renewal] = two_callers();
  EXPECT_EQ(renewed.value(), "at-third");
  EXPECT_EQ(sharing_renewal.value(), "at-third");
  refreshes = server.requests_to("/oauth/token");
  ASSERT_EQ(refreshes.size(), 3u);
  EXPECT_EQ(Json::parse(refreshes[2].body)["refresh_token"], "rt-second");
  EXPECT_NE(connections_item().find("rt-third"), std::string::npos);

  // A failed refresh is shared and stores nothing.
  clock.advance(61s);
  server.set_reply("/oauth/token", FakeOAuthServer::reply(400, R"({"error":"invalid_grant"})", "application/json", {}, 300ms));
  auto [failing, sharing_failure] = two_callers();
  EXPECT_EQ(failing.error().code(), "connection_rejected");
  EXPECT_EQ(sharing_failure.error().code(), "connection_rejected");
  EXPECT_EQ(server.requests_to("/oauth/token").size(), 4u);
  EXPECT_NE(connections_item().find("rt-third"), std::string::npos);
}

TEST_F(JiraFixture, DisconnectForgetsTheGrant) {
  ASSERT_TRUE(jira::connect(services()));
  ASSERT_EQ(jira::refresh_access_token(services()).value(), kAccessToken);  // an access token is cached
  auto forgotten = call("forget_integration", {{"provider", "jira"}});
  ASSERT_TRUE(forgotten) << forgotten.error().text();
  EXPECT_EQ(Json::parse(*forgotten)["connections"][1]["saved"], false);
  EXPECT_EQ(connections_item().find(kRefreshToken), std::string::npos);
  EXPECT_TRUE(services().manager.get()->state().with_locked(
      [](IntegrationStore& store) { return store.access_tokens.empty(); }));
  EXPECT_EQ(jira::refresh_access_token(services()).error().code(), "not_connected");
  restart();
  EXPECT_FALSE(configuration().connections.contains(IntegrationProvider::jira));
  EXPECT_EQ(jira::refresh_access_token(services()).error().code(), "not_connected");
}

TEST_F(JiraFixture, AForgedCallbackEndsTheSignInAndChangesNothing) {
  // A page that guessed the port calls back with its own state; the real consent comes after it.
  std::promise<std::uint16_t> port_seen;
  browser = [&](const std::string& url) {
    const auto query = FakeOAuthServer::decode_form(url.substr(url.find('?') + 1));
    const std::string state = query.at("state");
    const std::string port = state.substr(state.rfind('.') + 1);
    base::http::Request forged;
    forged.url = "http://127.0.0.1:" + port + "/oauth/callback?state=forged." + port + "&code=evil";
    const auto answered = base::http::send(forged);
    EXPECT_TRUE(answered && answered->status == 400);
    port_seen.set_value(static_cast<std::uint16_t>(std::stoi(port)));
    follow(url);
  };
  EXPECT_EQ(jira::connect(services()).error().code(), "authorization_failed");
  // The forged code was never exchanged, nothing was saved, and the real callback found nobody listening.
  EXPECT_TRUE(server.requests_to("/oauth/token").empty());
  base::http::Request late;
  late.url =
      "http://127.0.0.1:" + std::to_string(port_seen.get_future().get()) + "/oauth/callback?state=x&code=y";
  late.connect_timeout = 1s;
  EXPECT_FALSE(base::http::send(late));
  EXPECT_FALSE(configuration().connections.contains(IntegrationProvider::jira));
  EXPECT_EQ(connections_item(), "");
  // The slot is free for the next attempt.
  browser = [this](const std::string& url) { follow(url); };
  ASSERT_TRUE(jira::connect(services()));
}

TEST_F(JiraFixture, AnAbandonedSignInTimesOutCleanly) {
  browser = [](const std::string&) {};  // the user closes the browser tab
  services().sign_in_limits.deadline = 400ms;
  EXPECT_EQ(jira::connect(services()).error().code(), "authorization_failed");
  EXPECT_TRUE(server.requests_to("/oauth/token").empty());
  EXPECT_FALSE(configuration().connections.contains(IntegrationProvider::jira));
  EXPECT_EQ(connections_item(), "");
  // The slot is free again.
  browser = [this](const std::string& url) { follow(url); };
  services().sign_in_limits.deadline = 5s;
  EXPECT_TRUE(jira::connect(services()));
}

TEST_F(JiraFixture, ASecondSignInIsBusyAndACancelledOneSavesNothing) {
  std::promise<void> opened;
  std::promise<void> release;
  auto released = release.get_future().share();
  browser = [&, released](const std::string& url) {
    opened.set_value();
    released.wait();
    follow(url);
  };
  auto pending = std::async(std::launch::async, [&] { return jira::connect(services()); });
  opened.get_future().wait();
  EXPECT_EQ(jira::connect(services()).error().code(), "authorization_busy");
  // Cancelling (as the page does when the dialog closes) ends the wait; the late consent changes nothing.
  services().manager.get()->state().with_locked(
      [](IntegrationStore& store) { store.reset_transient(); });
  EXPECT_EQ(pending.get().error().code(), "authorization_cancelled");
  release.set_value();
  EXPECT_FALSE(configuration().connections.contains(IntegrationProvider::jira));
}

TEST_F(JiraFixture, RefusedGrantsAndMissingClientsAreReported) {
  environment.unset("CORVALUNE_ATLASSIAN_CLIENT_ID");
  EXPECT_EQ(jira::connect(services()).error().code(), "jira_unavailable");
  environment.set("CORVALUNE_ATLASSIAN_CLIENT_ID", "client-1");

  server.set_reply("/oauth/token",
                   FakeOAuthServer::reply(200, R"({"access_token":"a","refresh_token":"r","scope":"read:jira-work"})"));
  EXPECT_EQ(jira::connect(services()).error().code(), "jira_permission");
  server.set_reply("/oauth/token", FakeOAuthServer::reply(200, token_reply(kAccessToken, kRefreshToken)));
  server.set_reply(
      "/oauth/token/accessible-resources",
      FakeOAuthServer::reply(200, R"([{"id":"s","name":"R","url":"https://r.atlassian.net","scopes":["read:jira-work"]}])"));
  EXPECT_EQ(jira::connect(services()).error().code(), "jira_no_sites");
  server.set_reply("/oauth/token", FakeOAuthServer::reply(401, "{}"));
  EXPECT_EQ(jira::connect(services()).error().code(), "authorization_failed");
  EXPECT_EQ(configuration().revision, 0u);
}

}  // namespace
}  // namespace corvalune::integrations
