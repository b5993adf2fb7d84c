// Google and Outlook calendars end to end against the fake Google Calendar and Microsoft Graph over HTTPS
// with the test CA: the browser sign-in (a test opener that follows the consent redirect to the loopback
// listener), the saved sign-in in the keychain, the merged meetings, expired and refused tokens,
// throttling, and disconnecting one calendar.
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/clock.h"
#include "base/http.h"
#include "base/ignore_failure.h"
#include "base/sha256.h"
#include "calendar/google_calendar.h"
#include "calendar/manager.h"
#include "calendar/outlook_calendar.h"
#include "calendar/web_authorization.h"
#include "calendar/web_sign_in.h"
#include "integrations/connection_keychain.h"
#include "support/fake_calendars.h"
#include "support/fake_oauth_server.h"
#include "support/loopback_listener.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace corvalune::calendar {
namespace {

using namespace std::chrono_literals;
using testing::FakeAttendee;
using testing::FakeCalendars;
using testing::FakeEvent;
using testing::FakeOAuthServer;
using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr std::int64_t kMinuteMs = 60'000;

std::int64_t now_ms() {
  return base::clock().unix_millis();
}

// One meeting that both calendars list (same UID, same minute), and one of each calendar alone.
struct Meetings {
  std::int64_t start = (now_ms() / kMinuteMs + 10) * kMinuteMs;
  FakeEvent shared_google{"g-shared", "shared-uid", "Design review", start, start + 30 * kMinuteMs,
                          "https://meet.google.com/aaa-bbbb-ccc", "", {{"ada@example.com", "Ada", "accepted", false}}, false};
  FakeEvent google_only{"g-only", "google-uid", "Google only", start + 60 * kMinuteMs, start + 90 * kMinuteMs,
                        "https://meet.google.com/ddd-eeee-fff", "", {}, false};
  FakeEvent shared_graph{"o-shared", "shared-uid", "Design review (Outlook)", start, start + 30 * kMinuteMs,
                         "https://teams.microsoft.com/l/meetup-join/shared", "", {{"", "Me", "accepted", true}}, false};
  FakeEvent graph_only{"o-only", "outlook-uid", "Outlook only", start + 120 * kMinuteMs, start + 150 * kMinuteMs,
                       "https://teams.microsoft.com/l/meetup-join/only", "", {}, false};
};

struct WebCalendars : ::testing::Test {
  FakeOAuthServer server;
  FakeCalendars calendars{server};
  testing::TempDir data;
  std::shared_ptr<platform::MemoryKeychain> keychain = std::make_shared<platform::MemoryKeychain>();
  std::shared_ptr<Remote> remote = std::make_shared<Remote>();
  std::mutex mutex;
  std::vector<std::thread> browsers;
  std::vector<std::string> opened;
  std::vector<std::optional<std::string>> forgotten_accounts;
  std::vector<store::LinkedMeeting> attached;
  std::unique_ptr<CalendarManager> manager;
  Meetings meetings;

  WebCalendars() {
    const std::string base = server.base_url();
    remote->endpoints.google_accounts = remote->endpoints.google_oauth = remote->endpoints.google_openid =
        remote->endpoints.google_calendar_api = remote->endpoints.microsoft_login = base;
    remote->endpoints.graph_api = base + "/v1.0";
    remote->endpoints.ca_file = server.ca_file();
    remote->google = integrations::OAuthClient{"google-client", std::string("google-secret-from-settings")};
    remote->microsoft_client_id = "test-microsoft-client";
    remote->keychain = keychain;
    remote->sign_in_limits = {.deadline = 10s, .poll = 20ms, .receive_timeout = 2s};
    remote->browser.open_url = [this](std::string_view url) -> Result<void> {
      std::lock_guard lock(mutex);
      opened.emplace_back(url);
      browsers.emplace_back([this, address = std::string(url)] { follow(address); });
      return ok();
    };
    remote->forget_google_calendar_action =
        [this](const std::optional<std::string>& account) -> Result<void> {
      std::lock_guard lock(mutex);
      forgotten_accounts.push_back(account);
      return {};
    };
    calendars.set_google_events({meetings.shared_google, meetings.google_only});
    calendars.set_graph_events({meetings.shared_graph, meetings.graph_only});
  }
  ~WebCalendars() override {
    if (manager) manager->stop();
    for (auto& thread : browsers) thread.join();
  }

  void follow(const std::string& url) {
    base::http::Request request;
    request.url = url;
    request.max_redirects = 5;
    request.ca_file = server.ca_file();
    request.total_timeout = 5s;
    base::ignore_failure(base::http::send(request), "the test checks what the calendar did with it");
  }

  void start() {
    Hooks hooks;
    hooks.local_service_present = [] { return false; };
    hooks.remote = remote;
    hooks.attach_to_recording = [this](const store::LinkedMeeting& meeting,
                                       const std::string&) -> Result<bool> {
      std::lock_guard lock(mutex);
      attached.push_back(meeting);
      return true;
    };
    manager = std::make_unique<CalendarManager>(data.path(), std::move(hooks),
                                                Timings{5ms, std::chrono::seconds(30), std::chrono::seconds(1)});
    manager->start();
  }

  CalendarSnapshot snapshot() { return *manager->snapshot(); }
  bool phase_is(std::size_t slot, SlotPhase phase) { return snapshot().providers.at(slot).phase == phase; }
  std::vector<std::string> titles() {
    std::vector<std::string> out;
    for (const CalendarMeeting& meeting : snapshot().upcoming) out.push_back(meeting.title);
    return out;
  }
  // Connects a slot through the browser and waits for its first fetch.
  void connect(std::size_t slot) {
    ASSERT_TRUE(testing::eventually([&] { return !phase_is(slot, SlotPhase::restoring); }));
    auto started = manager->connect(slot);
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(testing::eventually([&] { return snapshot().providers.at(slot).last_checked_ms.has_value(); }, 15s))
        << snapshot().providers.at(slot).status;
  }
  std::optional<std::string> keychain_item(std::size_t slot) {
    return *keychain->load(integrations::connection_keychain::kService,
                           integrations::connection_keychain::account_for(data.path() / authorization_descriptor(slot).name));
  }
};

TEST_F(WebCalendars, BothSignInsMergeTheSharedMeetingAndKeepTheirGrantsInTheKeychainOnly) {
  start();
  connect(0);
  EXPECT_EQ(titles(), (std::vector<std::string>{"Design review", "Google only"}));
  connect(3);
  EXPECT_EQ(titles(), (std::vector<std::string>{"Design review", "Google only", "Outlook only"}));
  const CalendarSnapshot state = snapshot();
  EXPECT_EQ(state.upcoming[0].slot, 0);  // the Google copy represents the shared meeting
  EXPECT_EQ(state.providers[0].account, "person@example.com");
  EXPECT_EQ(state.providers[3].account, "person@example.org");
  EXPECT_EQ(state.providers[3].status, kConnectedStatus);

  // PKCE on both sign-ins: the exchanged verifier hashes to the challenge the consent page got, and
  // Google's client secret is the one the settings gave.
  for (const auto& [authorize, token] : {std::pair{"/o/oauth2/v2/auth", "/token"},
                                         std::pair{"/common/oauth2/v2.0/authorize", "/common/oauth2/v2.0/token"}}) {
    const auto query = FakeOAuthServer::decode_form(server.requests_to(authorize).at(0).query);
    const auto form = FakeOAuthServer::decode_form(server.requests_to(token).at(0).body);
    EXPECT_EQ(query.at("code_challenge_method"), "S256");
    base::Sha256 digest;
    digest.update(form.at("code_verifier"));
    const auto bytes = digest.finish();
    EXPECT_EQ(query.at("code_challenge"),
              base::base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  }
  EXPECT_EQ(FakeOAuthServer::decode_form(server.requests_to("/token").at(0).body).at("client_secret"),
            "google-secret-from-settings");
  EXPECT_FALSE(FakeOAuthServer::decode_form(server.requests_to("/common/oauth2/v2.0/token").at(0).body).contains("client_secret"));

  EXPECT_NE(keychain_item(0).value_or("").find("google-refresh"), std::string::npos);
  EXPECT_NE(keychain_item(3).value_or("").find("microsoft-refresh"), std::string::npos);
  for (const auto& entry : fs::recursive_directory_iterator(data.path())) {
    std::ifstream in(entry.path());
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(bytes.find("refresh"), std::string::npos) << entry.path();
  }

  // A restart reconnects both from the keychain without a browser.
  manager->stop();
  const std::size_t opened_before = opened.size();
  start();
  ASSERT_TRUE(testing::eventually([&] { return titles().size() == 3; }, 15s));
  EXPECT_EQ(opened.size(), opened_before);
}

TEST_F(WebCalendars, DisconnectingGoogleDropsItsMeetingsRevokesAndForgetsOnlyItsCalendarConnection) {
  start();
  connect(0);
  connect(3);
  auto disconnected = manager->disconnect(0);
  ASSERT_TRUE(disconnected) << disconnected.error();
  EXPECT_EQ(titles(), (std::vector<std::string>{"Design review (Outlook)", "Outlook only"}));
  const CalendarSnapshot state = snapshot();
  EXPECT_EQ(state.providers[0].status, "Google Calendar is not connected.");
  EXPECT_FALSE(state.providers[0].account);
  EXPECT_EQ(FakeOAuthServer::decode_form(server.requests_to("/revoke").at(0).body).at("token"), "google-refresh");
  EXPECT_FALSE(keychain_item(0));
  EXPECT_TRUE(keychain_item(3));
  EXPECT_EQ(forgotten_accounts, (std::vector<std::optional<std::string>>{std::string("person@example.com")}));
}

TEST_F(WebCalendars, AnExpiredAccessTokenIsRenewedAndARevokedGrantAsksForANewSignIn) {
  start();
  connect(0);
  calendars.expire_access_tokens();
  const auto first = manager->fetch_slot(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->failure.text(), google::kExpired);
  EXPECT_TRUE(first->drop_access_token);
  const std::size_t refreshes = server.requests_to("/token").size();
  EXPECT_FALSE(manager->fetch_slot(0));  // renewed through the refresh token
  EXPECT_EQ(server.requests_to("/token").size(), refreshes + 1);
  EXPECT_EQ(FakeOAuthServer::decode_form(server.requests_to("/token").back().body).at("grant_type"), "refresh_token");

  // The grant itself is gone: the loop turns the refusal into the reconnect state and forgets the grant.
  calendars.expire_access_tokens();
  calendars.revoke_refresh_tokens();
  // The first fetch finds its access token refused and drops it; the next one cannot renew it.
  manager->slot_control(0).refresh_requested = true;
  ASSERT_TRUE(testing::eventually([&] { return phase_is(0, SlotPhase::failing); }, 10s));
  manager->slot_control(0).refresh_requested = true;
  ASSERT_TRUE(testing::eventually([&] { return phase_is(0, SlotPhase::disconnected); }, 10s));
  EXPECT_EQ(snapshot().providers[0].status, "Google authorization expired · connect Calendar again");
  EXPECT_TRUE(snapshot().upcoming.empty());
  EXPECT_TRUE(testing::eventually([&] { return !keychain_item(0); }));  // forgotten right after
}

// Whether a slot must be connected again is told by the kind of its failure, set where the provider's
// reply is read: a grant that is gone or a calendar permission no longer granted takes the slot's
// authorization; a server fault, or words that merely read like a refusal leave the slot connected with a
// passing failure. (A rate limit is left out: after a 429 the client holds every request to the fake
// server's one origin for its back-off, so the rows after it would not reach the server.)
TEST_F(WebCalendars, OnlyAGoneGrantOrAMissingPermissionTakesTheAuthorization) {
  start();
  connect(0);
  connect(3);
  const std::string google_token = "/token";
  const std::string microsoft_token = "/common/oauth2/v2.0/token";
  const struct {
    std::size_t slot;
    std::string path;
    int status;
    std::string body;
    bool lost;
    bool permission;
  } cases[] = {
      {0, google_token, 400, R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})",
       true, false},
      {0, google_token, 401, R"({"error":"unauthorized_client"})", true, false},
      {0, google_token, 200, R"({"access_token":"at-x","expires_in":3600,"scope":"openid email"})", true, true},
      {0, google_token, 500, R"({"error":"server_error","error_description":"The calendar is no longer connected."})",
       false, false},
      {3, microsoft_token, 400, R"({"error":"interaction_required","error_description":"AADSTS50076: MFA."})", true,
       false},
      {3, microsoft_token, 400, R"({"error":"invalid_grant","error_description":"AADSTS70008: expired."})", true,
       false},
      {3, microsoft_token, 200, R"({"access_token":"at-x","expires_in":3600,"scope":"User.Read"})", true, true},
      {3, microsoft_token, 503, "", false, false},
      {3, microsoft_token, 400,
       R"({"error":"invalid_request","error_description":"Outlook Calendar permission was not granted · connect again and allow Corvalune to read your calendar."})",
       false, false},
  };
  // Each slot's access token is refused once and dropped, so every fetch below renews it first.
  calendars.expire_access_tokens();
  for (const std::size_t slot : {0u, 3u}) {
    const auto dropped = manager->fetch_slot(slot);
    ASSERT_TRUE(dropped && dropped->drop_access_token) << slot;
  }
  for (const auto& c : cases) {
    server.push_reply(c.path, FakeOAuthServer::reply(c.status, c.body));
    const auto failure = manager->fetch_slot(c.slot);
    ASSERT_TRUE(failure) << c.body;
    EXPECT_EQ(failure->authorization_lost, c.lost) << c.status << " " << c.body;
    EXPECT_EQ(failure->permission_missing, c.permission) << c.status << " " << c.body;
  }

  // The calendars themselves answering that the permission is gone: both slots disconnect and say so.
  server.push_reply("/calendar/v3/calendars/primary/events",
                    FakeOAuthServer::reply(403, R"({"error":{"code":403,"errors":[{"reason":"insufficientPermissions"}]}})"));
  server.push_reply("/v1.0/me/calendarView",
                    FakeOAuthServer::reply(403, R"({"error":{"code":"ErrorAccessDenied","message":"Access is denied."}})"));
  for (const std::size_t slot : {0u, 3u}) {
    manager->slot_control(slot).refresh_requested = true;
    ASSERT_TRUE(testing::eventually([&] { return phase_is(slot, SlotPhase::disconnected); }, 10s)) << slot;
  }
  EXPECT_EQ(snapshot().providers[0].status, google::kPermission);
  EXPECT_EQ(snapshot().providers[3].status, microsoft::kPermission);
  EXPECT_TRUE(snapshot().upcoming.empty());
}

TEST_F(WebCalendars, OutlookThrottlingCarriesTheServersDelayAndKeepsTheSlotConnected) {
  start();
  connect(3);
  server.push_reply("/v1.0/me/calendarView",
                    FakeOAuthServer::reply(429, "{}", "application/json", {{"Retry-After", "120"}}));
  const auto throttled = manager->fetch_slot(3);
  ASSERT_TRUE(throttled);
  EXPECT_EQ(throttled->failure.text(), "Outlook Calendar returned HTTP 429 Too Many Requests.");
  ASSERT_TRUE(throttled->retry_after);
  EXPECT_EQ(*throttled->retry_after, std::chrono::duration<double>(120));
  server.push_reply("/v1.0/me/calendarView", FakeOAuthServer::reply(500, "{}"));
  const auto failed = manager->fetch_slot(3);
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->retry_after);
  EXPECT_EQ(titles().size(), 2u);  // the last meetings stay

  // Shown as a passing failure whose reason travels as a sentence of its own, so a page translates both.
  server.push_reply("/v1.0/me/calendarView", FakeOAuthServer::reply(500, "{}"));
  manager->slot_control(3).refresh_requested = true;
  ASSERT_TRUE(testing::eventually([&] { return phase_is(3, SlotPhase::failing); }, 10s));
  const auto shown = nlohmann::json::parse(snapshot().to_json())["providers"][3];
  EXPECT_EQ(shown["status"],
            "Calendar check failed: Outlook Calendar returned HTTP 500 Internal Server Error.");
  EXPECT_EQ(
      shown["status_sentence"].dump(),
      R"j({"args":[{"args":["500 Internal Server Error"],"key":"Outlook Calendar returned HTTP {0}."}],)j"
      R"j("key":"Calendar check failed: {0}"})j");
}

// A sign-in the account's identity refused leaves the slot disconnected with that failure as its sentence.
TEST_F(WebCalendars, AnIdentityRefusalIsShownWithItsSentence) {
  start();
  ASSERT_TRUE(testing::eventually([&] { return phase_is(0, SlotPhase::disconnected); }));
  server.push_reply("/v1/userinfo", FakeOAuthServer::reply(500, "{}"));
  ASSERT_TRUE(manager->connect(0));
  ASSERT_TRUE(testing::eventually(
      [&] { return snapshot().providers[0].status == "Google account identity returned HTTP 500."; }, 10s))
      << snapshot().providers[0].status;
  EXPECT_TRUE(phase_is(0, SlotPhase::disconnected));
  const auto shown = nlohmann::json::parse(snapshot().to_json())["providers"][0];
  EXPECT_EQ(shown["status_sentence"].dump(),
            R"({"args":["500"],"key":"Google account identity returned HTTP {0}."})");
}

TEST_F(WebCalendars, GoogleAccountsConnectInOrderAndOnlyOnce) {
  start();
  ASSERT_TRUE(testing::eventually([&] { return phase_is(1, SlotPhase::disconnected); }));
  EXPECT_EQ(manager->connect(1).error().text(), "Connect the preceding Google account first.");
  connect(0);
  ASSERT_TRUE(manager->connect(1));
  ASSERT_TRUE(testing::eventually(
      [&] { return phase_is(1, SlotPhase::disconnected) && !manager->slot_control(1).connecting.load(); }, 10s));
  EXPECT_EQ(snapshot().providers[1].status, "This Google account is already connected. Choose another account.");
  EXPECT_TRUE(phase_is(0, SlotPhase::connected));
  EXPECT_FALSE(keychain_item(1));

  // Another account in the second slot lists the same event under a key of its own.
  calendars.set_google_account("second@example.com");
  connect(1);
  const auto upcoming = snapshot().upcoming;
  ASSERT_EQ(upcoming.size(), 2u);  // merged by identity keys with the first account's copies
  EXPECT_EQ(upcoming[0].slot, 0);
}

// A meeting of each web calendar that starts now goes with a recording started now, with its title and
// its people (the desktop calendar's meetings do the same, tested with the real calendar service).
TEST_F(WebCalendars, AMeetingStartingNowGoesWithTheRecordingStartedNow) {
  const std::int64_t now = now_ms();
  FakeEvent google_now{"g-now", "now-google", "Google standup", now - 1000, now + 15 * kMinuteMs,
                       "https://meet.google.com/now-now-now", "", {{"ada@example.com", "Ada", "accepted", false}}, false};
  FakeEvent outlook_now{"o-now", "now-outlook", "Outlook standup", now - 1000, now + 15 * kMinuteMs,
                        "https://teams.microsoft.com/l/meetup-join/now", "", {{"bo@example.org", "Bo", "accepted", false}}, false};
  calendars.set_google_events({google_now});
  calendars.set_graph_events({outlook_now});
  start();
  connect(0);
  manager->listening_started();
  manager->recording_saved();
  ASSERT_TRUE(manager->disconnect(0));
  connect(3);
  manager->listening_started();
  ASSERT_EQ(attached.size(), 2u);
  EXPECT_EQ(attached[0].title, "Google standup");
  EXPECT_EQ(attached[0].participants, std::vector<std::string>{"Ada · ada@example.com"});
  EXPECT_EQ(attached[1].title, "Outlook standup");
  EXPECT_EQ(attached[1].participants, std::vector<std::string>{"Bo · bo@example.org"});
  EXPECT_EQ(snapshot().recording->title, "Outlook standup");
}

TEST_F(WebCalendars, WithoutAGoogleSecretTheSlotIsNotConfigured) {
  remote->google.reset();
  start();
  EXPECT_EQ(manager->connect(0).error().text(),
            "This build has no Google OAuth Desktop client secret. Set CORVALUNE_GOOGLE_CLIENT_SECRET when "
            "building "
            "or launching Corvalune.");
  EXPECT_EQ(snapshot().providers[0].phase, SlotPhase::unavailable);
}

TEST_F(WebCalendars, ALegacyTokenFileMovesIntoTheKeychainAndIsDeletedOnlyOnceVerified) {
  const fs::path legacy = data.path() / "google-calendar-authorization.json";
  std::ofstream(legacy) << R"({"version":1,"refresh_token":"legacy-refresh"})";
  keychain->set_unavailable(true);
  EXPECT_FALSE(load_authorization(*keychain, data.path(), 0));
  EXPECT_TRUE(fs::exists(legacy));  // nothing lost while the keychain refuses
  keychain->set_unavailable(false);
  EXPECT_EQ(*load_authorization(*keychain, data.path(), 0), "legacy-refresh");
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_NE(keychain_item(0).value_or("").find("legacy-refresh"), std::string::npos);

  std::ofstream(data.path() / "microsoft-calendar-authorization.json") << R"({"version":1,"refresh_token":" "})";
  EXPECT_EQ(load_authorization(*keychain, data.path(), 3).error().text(),
            "Microsoft returned a malformed Calendar authorization.");
}

// A Microsoft identity endpoint over plain HTTP on loopback: consent redirect and token reply with an
// unsigned ID token. Such a token did not come over verified TLS, so its claims are not believed.
TEST_F(WebCalendars, AnUnsignedIdTokenFromAnUnverifiedEndpointGivesNoAccount) {
  auto listener = testing::listen_on_loopback(4, "plain identity endpoint");
  std::thread endpoint([&] {
    for (int served = 0; served < 2; ++served) {
      const int client = ::accept(listener.socket, nullptr, nullptr);
      if (client < 0) return;
      std::string request;
      char buffer[4096];
      // The head, then as much body as it declares (unread bytes would reset the connection on close).
      auto complete = [&] {
        const auto head_end = request.find("\r\n\r\n");
        if (head_end == std::string::npos) return false;
        const auto length_at = request.find("Content-Length: ");
        const std::size_t length =
            length_at == std::string::npos || length_at > head_end ? 0 : std::stoul(request.substr(length_at + 16));
        return request.size() >= head_end + 4 + length;
      };
      while (!complete()) {
        const auto got = ::read(client, buffer, sizeof buffer);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      std::string answer;
      if (request.starts_with("GET")) {
        const auto query = FakeOAuthServer::decode_form(request.substr(request.find('?') + 1, request.find(' ', 4) - request.find('?') - 1));
        answer = "HTTP/1.1 302 Found\r\nLocation: " + query.at("redirect_uri") + "?code=c&state=" + query.at("state") +
                 "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      } else {
        const std::string body = Json{{"access_token", "a"}, {"refresh_token", "r"}, {"expires_in", 3600},
                                      {"id_token", FakeCalendars::unsigned_id_token("test-microsoft-client", "mallory@example.org", "Mallory")}}
                                     .dump();
        answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\nConnection: close\r\n\r\n" + body;
      }
      if (::write(client, answer.data(), answer.size()) < 0) ADD_FAILURE() << "the answer was not written";
      ::close(client);
    }
  });
  remote->endpoints.microsoft_login = "http://127.0.0.1:" + std::to_string(listener.port);
  auto sign_in = microsoft::authorize(*remote, [] { return false; });
  endpoint.join();
  ::close(listener.socket);
  ASSERT_TRUE(sign_in) << sign_in.error();
  EXPECT_FALSE(sign_in->account);
  EXPECT_TRUE(sign_in->addresses.empty());
  EXPECT_FALSE(sign_in->display_name);
}

}  // namespace
}  // namespace corvalune::calendar
