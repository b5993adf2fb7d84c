// Connected imports end to end against a scripted note-taker over HTTPS with the test CA: the sign-in
// with discovery, registration and the account tool, the checks of discovered metadata, and syncs through
// the worker into a real store. Also what must hold when work overlaps: a disconnect during a sign-in or a
// sync sticks, a renewed sign-in is kept even when the sync then fails, the state answers while a sync
// waits on the network, rate limits are told by status, and the sync log is private and never follows a
// link.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include <gtest/gtest.h>

#include "base/http.h"
#include "base/ignore_failure.h"
#include "command/handler.h"
#include "connected_import/commands.h"
#include "connected_import/sign_in.h"
#include "connected_import/state.h"
#include "integrations/connection_keychain.h"
#include "platform/keychain.h"
#include "store/store_handle.h"
#include "support/fake_oauth_server.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace corvalune::connected_import {
namespace {

using namespace std::chrono_literals;
using testing::FakeOAuthServer;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// Replies are scripted before the request they answer exists, so no real id can be copied into
// them.
std::string rpc_result(const Json& result) {
  // The client matches a JSON body by position, whatever its id.
  return Json{{"jsonrpc", "2.0"}, {"id", 0}, {"result", result}}.dump();
}
// The payload is dumped into a string field, so a tool result is JSON inside JSON and the client
// has to parse it a second time.
Json text_result(const Json& payload) {
  return {{"content", Json::array({{{"type", "text"}, {"text", payload.dump()}}})}};
}

// Takes the place of the application's command table, so a test can run a handler by its name.
// Registering a name again replaces the earlier handler.
struct Handlers final : command::Registrar {
  std::map<std::string, command::CommandFn, std::less<>> handlers;
  Result<void> set_handler(std::string_view name, command::CommandFn handler) override {
    handlers.insert_or_assign(std::string(name), std::move(handler));
    return ok();
  }
};

// Runs the real import code against the scripted server, with a store in a temporary directory and
// a keychain in memory. The callbacks given to the host capture this, so threads that may call
// them have to end before the members are destroyed; the destructor sees to that.
struct ImportsFixture : ::testing::Test {
  FakeOAuthServer server;
  testing::TempDir data;
  std::shared_ptr<store::StoreHandle> store{testing::open_store(data.path()).release()};
  std::shared_ptr<platform::MemoryKeychain> keychain = std::make_shared<platform::MemoryKeychain>();
  Services services;
  Handlers commands;
  std::vector<std::thread> browsers;
  std::mutex browsers_mutex;
  // Receives the id of each saved recording from the recording_saved callback, so a test can count
  // how many were handed on.
  std::vector<std::int64_t> summarised;

  ImportsFixture() {
    ImportEndpoints endpoints;
    // Each source gets the same address, so whichever one a test uses talks to the scripted
    // server.
    for (auto& endpoint : endpoints.mcp) endpoint = server.base_url() + "/mcp";
    endpoints.ca_file = server.ca_file();
    // The sign-in deadline of 10 s is shorter than the 20 s the tests wait, so a sign-in that
    // hangs has ended before the test gives up on it.
    Host host{.emit = [](std::string) {},
              .keychain = keychain,
              .data_dir = [this]() -> Result<fs::path> { return data.path(); },
              .store = [this]() -> Result<std::shared_ptr<store::StoreHandle>> { return store; },
              .recording_saved = [this](std::int64_t id) { summarised.push_back(id); },
              .endpoints = endpoints,
              .browser = {},
              .sign_in_limits = {.deadline = 10s, .poll = 20ms, .receive_timeout = 1s},
              .timings = {}};
    // The address is followed on a thread of its own, so the sign-in that called this can go on at
    // once. It is copied into a string first, because the view need not outlive the call.
    host.browser.open_url = [this](std::string_view url) -> Result<void> {
      std::lock_guard lock(browsers_mutex);
      browsers.emplace_back([this, url = std::string(url)] { follow(url); });
      return ok();
    };
    services.imports.set(std::make_shared<ConnectedImports>(std::move(host)));
    EXPECT_TRUE(install_connected_import_commands(commands, services));
  }
  // The order matters. The imports are stopped and joined before the mutex is taken, since a
  // sign-in still running may need it in open_url and would otherwise never end. After that no new
  // browser thread can appear, and each must be joined because destroying a joinable std::thread
  // terminates the program.
  ~ImportsFixture() override {
    services.imports.get()->request_stop();
    services.imports.get()->join();
    std::lock_guard lock(browsers_mutex);
    for (auto& thread : browsers) thread.join();
  }

  ConnectedImports& imports() { return *services.imports.get(); }

  // Plays the browser: it opens the authorization address and follows the redirects. The total
  // timeout keeps the destructor from waiting on this request for longer than about 10 s.
  void follow(const std::string& url) {
    base::http::Request request;
    request.url = url;
    request.max_redirects = 5;
    request.ca_file = server.ca_file();
    request.total_timeout = 10s;
    base::ignore_failure(base::http::send(request), "the test checks what the application saved");
  }

  // Arguments and results pass as JSON text, the way a real command call carries them. An
  // unregistered name throws from at(), while a refusal by the handler comes back as an error
  // holding its message.
  Result<Json> call(const std::string& name, const Json& args = Json::object()) {
    auto value = commands.handlers.at(name)(command::CommandCall{name, "main", args.dump(), nullptr});
    if (!value) return fail(value.error().message);
    return Json::parse(value->json);
  }
  // Granola is the first entry of the state; the code that edits slots[0] further down relies on
  // the same order.
  Json granola() { return call("connected_import_state").value()["sources"][0]; }

  // Reads the keychain itself and not the slot, so a test sees what would survive a restart. Empty
  // when no sign-in is stored. The account name is derived from the path of the authorization
  // file, so it has to be the same path the application uses.
  std::optional<std::string> stored_sign_in() {
    auto path = data.path() / "granola-import-authorization.json";
    auto account = integrations::connection_keychain::account_for(path);
    return keychain->load(integrations::connection_keychain::kService, account).value();
  }

  // The OAuth side of a well-behaved note-taker.
  void script_sign_in_server(Json resource_metadata = {}, Json server_metadata = {}) {
    const std::string base = server.base_url();
    // A null document, the default, stands for the well-behaved one. The authorization server is
    // written with a trailing slash and the issuer below without it, and the two must still count
    // as the same server.
    if (resource_metadata.is_null())
      resource_metadata = {{"resource", base + "/mcp"}, {"authorization_servers", {base + "/"}}, {"scopes_supported", {"read"}}};
    if (server_metadata.is_null())
      server_metadata = {{"issuer", base},
                         {"authorization_endpoint", base + "/authorize"},
                         {"token_endpoint", base + "/token"},
                         {"registration_endpoint", base + "/register"},
                         {"code_challenge_methods_supported", {"S256"}}};
    server.set_reply("/.well-known/oauth-protected-resource/mcp", FakeOAuthServer::reply(200, resource_metadata.dump()));
    server.set_reply("/.well-known/oauth-authorization-server", FakeOAuthServer::reply(200, server_metadata.dump()));
    server.set_reply("/register", FakeOAuthServer::reply(201, R"({"client_id":"client-7"})"));
    server.set_reply("/token", FakeOAuthServer::reply(200, R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":3600})"));
  }

  // "initialize", the notification and one page of tools.
  void script_opening(const Json& tools) {
    // An opening takes three requests and pushed replies are used up in order, so the first tool
    // call of a session is the fourth request to /mcp, index 3 in the recorded list.
    server.push_reply("/mcp", FakeOAuthServer::reply(200, rpc_result({{"protocolVersion", "2025-06-18"}})));
    server.push_reply("/mcp", FakeOAuthServer::reply(202, ""));
    server.push_reply("/mcp", FakeOAuthServer::reply(200, rpc_result({{"tools", tools}})));
  }
  // The schemas steer the client: the maximum of 20 is the limit it sends with the listing, and
  // the property name meeting_id is the argument it puts the identifier in.
  static Json sync_tools() {
    return Json::array({{{"name", "list_meetings"}, {"inputSchema", {{"properties", {{"limit", {{"maximum", 20}}}}}}}},
                        {{"name", "get_meeting_transcript"}, {"inputSchema", {{"properties", {{"meeting_id", Json::object()}}}}}}});
  }
  // The older meeting is listed first on purpose, so an import that starts with the newer one
  // shows that the sync orders them itself.
  static Json two_meetings() {
    return {{"meetings", {{{"id", "old"}, {"title", "Older"}, {"start_time", "2026-03-01T10:00:00Z"}},
                          {{"id", "new"}, {"title", "Newer"}, {"start_time", "2026-03-02T10:00:00Z"}, {"attendees", {"Ann"}}}}}};
  }
  static std::string transcript_reply(const char* text) {
    return rpc_result(text_result({{"transcript", text}}));
  }

  // Must run before start(), so that the sign-in is there when the imports begin. No expiry means
  // the stored access token is tried as it is, and 0 means it expired long ago and has to be
  // renewed first.
  void store_credentials(std::optional<std::int64_t> expires_at = std::nullopt) {
    Credentials credentials;
    credentials.client_id = "client-7";
    credentials.token_endpoint = server.base_url() + "/token";
    credentials.resource = server.base_url() + "/mcp";
    credentials.access_token = "at-0";
    credentials.refresh_token = "rt-0";
    credentials.expires_at = expires_at;
    credentials.account = "ann@example.com";
    ASSERT_TRUE(save_credentials(imports().credential_home(), credentials));
  }
  // Waits until the first sync has been applied to the slot.
  Json wait_for_sync() {
    Json slot;
    EXPECT_TRUE(testing::eventually([&] {
      slot = granola();
      // A sync that fails need not set lastSyncAt, so the two failure phases end the wait as well.
      // Once a first sync has set the time, this condition holds at once, which makes the helper
      // unfit for waiting on a second one.
      return !slot["lastSyncAt"].is_null() || slot["phase"] == "failing" || slot["phase"] == "expired";
    }, 20s));
    // On a timeout this is the last state seen, so the checks that follow still print something
    // useful.
    return slot;
  }
};

TEST_F(ImportsFixture, ConnectDiscoversRegistersSignsInAndLearnsTheAccount) {
  script_sign_in_server();
  // The first request goes out without a sign-in. The 401 names the metadata address in its
  // header, which is where discovery begins.
  server.push_reply("/mcp", FakeOAuthServer::reply(401, "", "application/json",
                                                   {{"WWW-Authenticate", "Bearer resource_metadata=\"" + server.base_url() +
                                                                              "/.well-known/oauth-protected-resource/mcp\""}}));
  script_opening(Json::array({{{"name", "get_account_info"}}}));
  // The address has spaces around it, and the account shown below is expected without them.
  server.push_reply("/mcp", FakeOAuthServer::reply(200, rpc_result(text_result({{"user", {{"email", " ann@example.com "}}}}))));
  auto started = call("connect_import_source", {{"source", "granola"}});
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->at("sources")[0]["phase"], "authorizing");
  // The first sign-in is still open, so a second connect is refused and does not start another.
  EXPECT_EQ(call("connect_import_source", {{"source", "granola"}}).error().text(),
            "Granola sign-in is already open in your browser.");
  ASSERT_TRUE(testing::eventually([&] { return granola()["phase"] == "connected"; }, 20s)) << granola().dump();
  EXPECT_EQ(granola()["account"], "ann@example.com");

  // at(0) throws when no registration was sent, which fails the test before the body is read.
  auto registration = Json::parse(server.requests_to("/register").at(0).body);
  // The app registers as a public client with no secret, which is why the flow relies on PKCE.
  EXPECT_EQ(registration["token_endpoint_auth_method"], "none");
  // The scope asked for is the one the resource metadata lists.
  EXPECT_EQ(registration["scope"], "read");
  auto form = FakeOAuthServer::decode_form(server.requests_to("/token").at(0).body);
  EXPECT_EQ(form["grant_type"], "authorization_code");
  // The token request names the resource it is meant for, and the client id is the one handed out
  // by the registration reply.
  EXPECT_EQ(form["resource"], server.base_url() + "/mcp");
  EXPECT_EQ(form["client_id"], "client-7");
  auto stored = stored_sign_in();
  ASSERT_TRUE(stored);
  // The refresh token is what a later start needs to renew the sign-in, so finding it shows that
  // the whole grant was saved.
  EXPECT_NE(stored->find("rt-1"), std::string::npos);
}

TEST_F(ImportsFixture, DiscoveredMetadataIsCheckedBeforeItIsUsed) {
  const std::string base = server.base_url();
  // Takes the document by value and overwrites the given keys, so good_server stays unchanged from
  // case to case.
  const auto with = [](Json document, const Json& changes) {
    document.update(changes);
    return document;
  };
  // Does not say which PKCE methods it supports, and the last part of the test still accepts it. A
  // list that is there but lacks S256 is what gets refused.
  const Json good_server = {{"issuer", base},
                            {"authorization_endpoint", base + "/authorize"},
                            {"token_endpoint", base + "/token"},
                            {"registration_endpoint", base + "/register"}};
  // Each case expects a different message, so a document refused by the wrong check fails the
  // test. The text in why is added to the failure output.
  struct Case {
    const char* why;
    Json resource;
    Json metadata;
    std::string message;
  };
  const Case cases[] = {
      {"metadata about another resource", {{"resource", "https://elsewhere.example/mcp"}, {"authorization_servers", {base}}},
       good_server, "Granola's sign-in directions are for another server."},
      {"an issuer that is not the server asked",
       {{"authorization_servers", {base}}},
       with(good_server, {{"issuer", "https://evil.example"}}),
       "Granola's sign-in server gave directions for another server."},
      {"a plain-http sign-in server", {{"authorization_servers", {"http://127.0.0.1:9"}}}, good_server,
       "Granola's sign-in server does not use https."},
      {"no PKCE", {{"authorization_servers", {base}}},
       with(good_server, {{"code_challenge_methods_supported", {"plain"}}}), "Granola's sign-in does not support PKCE."},
      {"registration over http", {{"authorization_servers", {base}}},
       with(good_server, {{"registration_endpoint", "http://127.0.0.1:9/register"}}),
       "Granola's sign-in does not accept new apps, so Corvalune cannot connect."},
  };
  const auto client = sign_in_client(imports().host().endpoints);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A bare 401 carries no hint, so discovery has to ask the well-known address, where the
    // document of the case is waiting.
    server.set_reply("/mcp", FakeOAuthServer::reply(401, ""));
    server.set_reply("/.well-known/oauth-protected-resource/mcp", FakeOAuthServer::reply(200, c.resource.dump()));
    server.set_reply("/.well-known/oauth-authorization-server", FakeOAuthServer::reply(200, c.metadata.dump()));
    auto discovered = discover(client, base + "/mcp", "Granola");
    ASSERT_FALSE(discovered);
    // The message is compared in full, because it tells which of the checks stopped the discovery.
    EXPECT_EQ(discovered.error().message, c.message);
  }
  // A hint that is not https is not followed: the well-known address is asked instead.
  server.set_reply("/mcp", FakeOAuthServer::reply(401, "", "application/json",
                                                  {{"WWW-Authenticate", "Bearer resource_metadata=http://127.0.0.1:9/x"}}));
  // This document has no resource field. That is accepted, and the address that was asked becomes
  // the resource, as the last line checks.
  server.set_reply("/.well-known/oauth-protected-resource/mcp",
                   FakeOAuthServer::reply(200, Json{{"authorization_servers", {base}}}.dump()));
  server.set_reply("/.well-known/oauth-authorization-server", FakeOAuthServer::reply(200, good_server.dump()));
  auto discovered = discover(client, base + "/mcp", "Granola");
  ASSERT_TRUE(discovered) << discovered.error().message;
  EXPECT_EQ(discovered->resource, base + "/mcp");
}

// The window is after the tokens have been received and before they are saved. If the sign-in did
// not look again at its slot once the account check returned, the disconnect would be undone.
TEST_F(ImportsFixture, ADisconnectDuringTheAccountCheckKeepsTheSignInOutOfTheKeychain) {
  script_sign_in_server();
  server.push_reply("/mcp", FakeOAuthServer::reply(401, ""));
  script_opening(Json::array({{{"name", "get_account_info"}}}));
  // The account tool answers late; the user disconnects meanwhile.
  server.push_reply("/mcp", FakeOAuthServer::reply(200, rpc_result(text_result({{"email", "a@b.c"}})), "application/json", {}, 1500ms));
  ASSERT_TRUE(call("connect_import_source", {{"source", "granola"}}));
  // One refused request, three for the opening and then the account tool: the fifth request is the
  // one whose answer is held back for 1.5 s, so the disconnect lands while it is awaited.
  ASSERT_FALSE(server.wait_for("/mcp", 5, 20s).empty());
  ASSERT_TRUE(call("disconnect_import_source", {{"source", "granola"}}));
  imports().join();  // the sign-in runs to its end
  EXPECT_EQ(granola()["phase"], "disconnected");
  // This means something only after the join, since before it an empty keychain might just mean
  // that the sign-in had not got that far.
  EXPECT_EQ(stored_sign_in(), std::nullopt);
}

TEST_F(ImportsFixture, ASyncImportsNewMeetingsNewestFirstAndASecondAddsNothing) {
  store_credentials();
  script_opening(sync_tools());
  server.push_reply("/mcp", FakeOAuthServer::reply(200, rpc_result(text_result(two_meetings()))));
  // The two transcripts use different layouts, a speaker line with a time and a "Name: words"
  // line, and both have to be read into recordings.
  server.push_reply("/mcp", FakeOAuthServer::reply(200, transcript_reply("Ann  0:01\nHello there\n")));
  server.push_reply("/mcp", FakeOAuthServer::reply(200, transcript_reply("Bob: earlier words")));
  // Starting is enough to begin a sync when a sign-in is stored; no command is sent.
  ASSERT_TRUE(imports().start());
  Json slot = wait_for_sync();
  EXPECT_EQ(slot["phase"], "connected") << slot.dump();
  EXPECT_EQ(slot["imported"], 2);
  EXPECT_EQ(slot["error"], nullptr);
  EXPECT_EQ(summarised.size(), 2u);
  const auto requests = server.requests_to("/mcp");
  // Three requests for the opening, one for the listing and one per transcript make six. This must
  // be an ASSERT, as the lines below index into the list.
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(Json::parse(requests[3].body)["params"]["arguments"], (Json{{"limit", 20}}));
  EXPECT_EQ(Json::parse(requests[4].body)["params"]["arguments"], (Json{{"meeting_id", "new"}}));
  // Ordered by id, the titles show the order in which the rows were written, newest meeting first.
  EXPECT_EQ(testing::query_text(*store, "SELECT group_concat(title, ',') FROM (SELECT title FROM sessions ORDER BY id)"),
            "Newer,Older");
  EXPECT_EQ(testing::query_text(*store, "SELECT calendar_key FROM sessions WHERE title = 'Newer'"), "granola:new");

  const fs::path log = data.path() / "diagnostics" / "connected-import-granola-latest.log";
  // The word struct is needed because a function named stat hides the type of the same name.
  struct stat status {};
  ASSERT_EQ(::stat(log.c_str(), &status), 0);
  // The mask removes the file type bits, leaving the permissions: read and write for the owner and
  // nothing for anyone else.
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  // The second sync lists the same meetings and fetches nothing.
  script_opening(sync_tools());
  server.push_reply("/mcp", FakeOAuthServer::reply(200, rpc_result(text_result(two_meetings()))));
  const Json before = granola();
  ASSERT_TRUE(call("sync_import_source", {{"source", "granola"}}));
  // The request count is a second way out, in case the new sync time equals the old one. It can be
  // reached while the sync is still working, so the next line also waits for the phase to settle.
  ASSERT_TRUE(testing::eventually([&] { return granola()["lastSyncAt"] != before["lastSyncAt"] || server.requests_to("/mcp").size() >= 10; }, 20s));
  ASSERT_TRUE(testing::eventually([&] { return granola()["phase"] == "connected"; }, 20s));
  // Six requests from the first sync plus three for the opening and one listing. An eleventh would
  // mean that a known meeting had its transcript fetched again.
  EXPECT_EQ(server.requests_to("/mcp").size(), 10u);
  EXPECT_EQ(testing::query_int(*store, "SELECT count(*) FROM sessions"), 2);
}

// A server may withdraw the old refresh token as soon as it issues a new one. If the renewed one
// were saved only after a good sync, a failure in between could leave the user signed out.
TEST_F(ImportsFixture, ARenewedSignInIsKeptWhenTheSyncThenFails) {
  store_credentials(0);  // long expired: renewed before connecting
  server.set_reply("/token", FakeOAuthServer::reply(200, R"({"access_token":"at-2","refresh_token":"rt-2","expires_in":3600})"));
  // A standing reply for /mcp, so the sync already fails at its first step; the error names that
  // step and the status.
  server.set_reply("/mcp", FakeOAuthServer::reply(500, "{}"));
  ASSERT_TRUE(imports().start());
  Json slot = wait_for_sync();
  EXPECT_EQ(slot["phase"], "failing");
  EXPECT_EQ(slot["error"], "initialize: HTTP 500");
  auto stored = stored_sign_in();
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->find("rt-2"), std::string::npos);
}

// Whether the slot waits for a new sign-in is told by the kind of the failure (the token endpoint's error
// code, the note-taker refusing a renewed token), never by the words of the message.
struct SignInRefusal {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores and must
  // be unique in the list.
  std::string name;
  bool token_expired;  // the stored access token is past its time: renewed before connecting
  int token_status;
  std::string token_body;
  // Answers each request to /mcp. The cases that fail at the renewal use 500: had the sync gone on
  // to connect, the error would read "initialize: HTTP 500" instead of the one expected.
  int mcp_status;
  std::string phase;
  std::string error;
  std::string sentence;  // the template the error travels with, empty when it has none
  std::vector<std::string> args = {"Granola"};  // the values that fill it
};

struct SignInRefusals : ImportsFixture, ::testing::WithParamInterface<SignInRefusal> {};

TEST_P(SignInRefusals, OnlyAGoneGrantAsksForANewSignIn) {
  const SignInRefusal& c = GetParam();
  // An expiry of 0 forces a renewal before connecting. With none, the stored token is tried first,
  // refused with 401, renewed through /token and refused again, which is the one route here to an
  // expired sign-in after a successful renewal.
  store_credentials(c.token_expired ? std::optional<std::int64_t>(0) : std::nullopt);
  server.set_reply("/token", FakeOAuthServer::reply(c.token_status, c.token_body));
  server.set_reply("/mcp", FakeOAuthServer::reply(c.mcp_status, "{}"));
  ASSERT_TRUE(imports().start());
  Json slot = wait_for_sync();
  EXPECT_EQ(slot["phase"], c.phase);
  EXPECT_EQ(slot["error"], c.error);
  if (c.sentence.empty()) {
    EXPECT_FALSE(slot.contains("error_sentence")) << slot.dump();
  } else {
    // The sentence travels as a template with its values beside the finished text. "{0} did not
    // renew the sign-in: {1}" with "Granola" and "HTTP 500" gives the error of the ServerFault
    // case.
    EXPECT_EQ(slot["error_sentence"], Json({{"key", c.sentence}, {"args", c.args}})) << slot.dump();
  }
}

// The pairs that matter: invalid_grant with status 400 ends the sign-in, while the same code with
// 429 is a passing failure, so the status is weighed before the code. A description that repeats
// the words of a refusal changes nothing when the code is invalid_request.
INSTANTIATE_TEST_SUITE_P(
    ImportsFixture, SignInRefusals,
    ::testing::Values(
        SignInRefusal{"InvalidGrant", true, 400, R"({"error":"invalid_grant"})", 500, "expired",
                      "Granola sign-in has expired. Connect Granola again.",
                      "{0} sign-in has expired. Connect {0} again."},
        SignInRefusal{"InvalidToken", true, 400, R"({"error":"invalid_token","error_description":"unknown"})",
                      500, "expired", "Granola sign-in has expired. Connect Granola again.",
                      "{0} sign-in has expired. Connect {0} again."},
        SignInRefusal{"TokenRefusedAfterRenewal", false, 200,
                      R"({"access_token":"at-2","refresh_token":"rt-2","expires_in":3600})", 401, "expired",
                      "Granola no longer accepts the sign-in. Connect Granola again.",
                      "{0} no longer accepts the sign-in. Connect {0} again."},
        SignInRefusal{"WordsThatReadLikeARefusal", true, 400,
                      R"({"error":"invalid_request","error_description":"Connect Granola again."})", 500,
                      "failing",
                      "Granola did not renew the sign-in: invalid_request (Connect Granola again.)",
                      "{0} did not renew the sign-in: {1}", {"Granola", "invalid_request (Connect Granola again.)"}},
        SignInRefusal{"ServerFault", true, 500, "{}", 500, "failing", "Granola did not renew the sign-in: HTTP 500",
                      "{0} did not renew the sign-in: {1}", {"Granola", "HTTP 500"}},
        SignInRefusal{"RateLimited", true, 429, R"({"error":"invalid_grant"})", 500, "failing",
                      "Granola did not renew the sign-in: invalid_grant", "{0} did not renew the sign-in: {1}",
                      {"Granola", "invalid_grant"}}),
    [](const ::testing::TestParamInfo<SignInRefusal>& tested) { return tested.param.name; });

// A recording still open when a transcript arrives: the sync stops with a notice and tries again later,
// without counting the meeting as failed.
TEST_F(ImportsFixture, AnOpenRecordingHoldsTheImportUntilItEnds) {
  store_credentials();
  // Set before the start, so the first transcript to arrive already meets an open recording.
  store->in_progress().recording.with_locked([](std::optional<std::int64_t>& open) { open = 99; });
  script_opening(sync_tools());
  server.push_reply("/mcp", FakeOAuthServer::reply(200, rpc_result(text_result(two_meetings()))));
  // One transcript is enough for two meetings, because the sync stops at the first refused save
  // and does not ask for the second.
  server.push_reply("/mcp", FakeOAuthServer::reply(200, transcript_reply("Ann  0:01\nHello there\n")));
  ASSERT_TRUE(imports().start());
  Json slot = wait_for_sync();
  EXPECT_EQ(slot["phase"], "connected") << slot.dump();
  // The notice uses the error field while the phase stays connected: the sign-in works and nothing
  // has to be done by the user.
  EXPECT_EQ(slot["error"], "Waiting for the current recording to finish before importing more.");
  EXPECT_EQ(slot["withoutTranscript"], 0);
  EXPECT_EQ(testing::query_int(*store, "SELECT count(*) FROM sessions"), 0);
}

TEST_F(ImportsFixture, RateLimitsAreToldByStatusNotByWords) {
  store_credentials();
  script_opening(sync_tools());
  server.push_reply("/mcp", FakeOAuthServer::reply(200, rpc_result(text_result(two_meetings()))));
  // Words alone are a failed call; the status is what asks to slow down.
  server.push_reply("/mcp", FakeOAuthServer::reply(500, R"({"error":{"code":-32000,"message":"rate limit 429 words"}})"));
  // The first transcript call failed with 500, so that meeting is counted and the sync goes on to
  // the next. This 429 ends the sync, and its meeting is left for later without being counted,
  // which is why withoutTranscript is 1 and not 2.
  server.push_reply("/mcp", FakeOAuthServer::reply(429, "{}"));
  ASSERT_TRUE(imports().start());
  Json slot = wait_for_sync();
  EXPECT_EQ(slot["phase"], "connected");
  EXPECT_EQ(slot["error"], "Granola asked Corvalune to slow down; the rest will follow.");
  EXPECT_EQ(slot["withoutTranscript"], 1);
  EXPECT_EQ(testing::query_int(*store, "SELECT count(*) FROM sessions"), 0);
}

// Raw bytes that are not UTF-8 in one meeting of the listing and in another one's transcript: those two
// are left out and named, and the good one is imported.
TEST_F(ImportsFixture, MeetingsWithBytesThatAreNotUtf8AreLeftOutAloneAndNamed) {
  // The bytes go in after the JSON has been written out, because dump() throws on a string that is
  // not valid UTF-8. The marker and its replacement are both five bytes long, and the new bytes do
  // not contain the marker, so the loop ends.
  const auto with_raw_bytes = [](std::string body) {
    for (std::size_t at; (at = body.find("@RAW@")) != std::string::npos;) body.replace(at, 5, "\xFF\xFE\xC0\x80\xED");
    return body;
  };
  store_credentials();
  script_opening(sync_tools());
  const Json listed = {{"meetings",
                        {{{"id", "good"}, {"title", "Good"}, {"start_time", "2026-03-03T10:00:00Z"}},
                         {{"id", "words"}, {"title", "Words"}, {"start_time", "2026-03-02T10:00:00Z"}},
                         {{"id", "bad"}, {"title", "Bad@RAW@"}, {"start_time", "2026-03-01T10:00:00Z"}}}}};
  // The bad title sits in the oldest meeting, so the transcripts asked for are those of "good" and
  // then "words", in the order of the two replies below.
  server.push_reply("/mcp", FakeOAuthServer::reply(200, with_raw_bytes(rpc_result(text_result(listed)))));
  server.push_reply("/mcp", FakeOAuthServer::reply(200, transcript_reply("Ann: the good words")));
  server.push_reply("/mcp", FakeOAuthServer::reply(200, with_raw_bytes(transcript_reply("Bob: raw @RAW@ bytes"))));
  ASSERT_TRUE(imports().start());
  Json slot = wait_for_sync();
  EXPECT_EQ(slot["phase"], "connected") << slot.dump();
  EXPECT_EQ(slot["imported"], 1);
  // Each of the five raw bytes is shown as one replacement character. "Bad" is named first
  // although it is the oldest, because its title is found out from the listing, before any
  // transcript arrives.
  EXPECT_EQ(slot["error"],
            "Granola sent 2 meetings with text that is not valid UTF-8, so they were not imported; the first is "
            "\u201cBad\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\u201d.");
  EXPECT_EQ(testing::query_text(*store, "SELECT group_concat(title, ',') FROM sessions"), "Good");
  // The meeting with the bad title was not even asked for its transcript.
  EXPECT_EQ(server.requests_to("/mcp").size(), 6u);
}

TEST_F(ImportsFixture, TheStateAnswersWhileASyncWaitsAndTheLogNeverFollowsALink) {
  store_credentials();
  script_opening(sync_tools());
  server.push_reply("/mcp", FakeOAuthServer::reply(200, rpc_result(text_result(two_meetings()))));
  // The delay holds the sync inside a network call long enough for the state to be asked
  // meanwhile.
  server.push_reply("/mcp", FakeOAuthServer::reply(200, transcript_reply("Ann: one"), "application/json", {}, 1500ms));
  server.push_reply("/mcp", FakeOAuthServer::reply(200, transcript_reply("Ann: two")));
  fs::create_directories(data.path() / "diagnostics");
  const fs::path elsewhere = data.path() / "elsewhere.txt";
  { std::ofstream(elsewhere) << "keep"; }
  const fs::path log = data.path() / "diagnostics" / "connected-import-granola-latest.log";
  // The link lies where the sync log is to be written, and its target has known contents, so a
  // write through it would be seen.
  fs::create_symlink(elsewhere, log);
  ASSERT_TRUE(imports().start());
  // The fifth request is the first transcript, after three for the opening and one for the
  // listing.
  ASSERT_FALSE(server.wait_for("/mcp", 5, 20s).empty());
  // The transcript request is on its way: the state still answers, and says so.
  EXPECT_EQ(granola()["phase"], "syncing");
  ASSERT_TRUE(testing::eventually([&] { return granola()["phase"] == "connected"; }, 20s));
  // The files are looked at only after the threads have ended, so a log written at the very end of
  // the sync cannot come after the checks.
  imports().request_stop();
  imports().join();
  // The link has to be still there and its target unchanged: the log neither replaces it nor
  // writes through it.
  EXPECT_TRUE(fs::is_symlink(log));
  std::ifstream in(elsewhere);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
}

TEST_F(ImportsFixture, ADisconnectDuringASyncSticks) {
  store_credentials();
  script_opening(sync_tools());
  server.push_reply("/mcp", FakeOAuthServer::reply(200, rpc_result(text_result(two_meetings()))));
  // Refuses the first transcript after 1.5 s. The disconnect falls into that gap, and the refusal
  // then sends the sync off to renew its sign-in.
  server.push_reply("/mcp", FakeOAuthServer::reply(401, "{}", "application/json", {}, 1500ms));
  // The renewal has to succeed for this test to mean anything, since new tokens arriving after the
  // disconnect are what must not reach the slot or the keychain.
  server.set_reply("/token", FakeOAuthServer::reply(200, R"({"access_token":"at-9","refresh_token":"rt-9","expires_in":3600})"));
  ASSERT_TRUE(imports().start());
  ASSERT_FALSE(server.wait_for("/mcp", 5, 20s).empty());
  auto disconnected = call("disconnect_import_source", {{"source", "granola"}});
  ASSERT_TRUE(disconnected) << disconnected.error();
  // The command's own answer already shows the slot as disconnected; it does not wait for the sync
  // to finish.
  EXPECT_EQ(disconnected->at("sources")[0]["phase"], "disconnected");
  // The refused transcript call makes the sync renew the sign-in after the disconnect; the log is
  // written when that sync has ended.
  const fs::path log = data.path() / "diagnostics" / "connected-import-granola-latest.log";
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(log); }, 20s));
  EXPECT_EQ(granola()["phase"], "disconnected");
  EXPECT_EQ(stored_sign_in(), std::nullopt);
  EXPECT_EQ(testing::query_int(*store, "SELECT count(*) FROM sessions"), 0);
}

// A sign-in whose thread cannot start (the exit has begun) is over: the slot does not stay "authorizing",
// which would refuse every later connect as already open.
TEST_F(ImportsFixture, AConnectWhoseThreadCannotStartLeavesTheSlotFree) {
  imports().request_stop();
  // The second attempt is the real check: had the first left its slot authorizing, this one would
  // be refused as already open and the message would differ.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto refused = call("connect_import_source", {{"source", "granola"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "start Granola sign-in: " + std::string(base::kThreadGroupStopped));
    EXPECT_EQ(granola()["phase"], "disconnected");
  }
}

TEST_F(ImportsFixture, CommandRefusalsAndCancel) {
  EXPECT_EQ(call("sync_import_source", {{"source", "granola"}}).error().text(), "Connect Granola first.");
  // Cancelling a source with no sign-in under way is not an error.
  EXPECT_TRUE(call("cancel_import_source_connect", {{"source", "otter"}}));
  auto bad = call("sync_import_source", {{"source", "zoom"}});
  ASSERT_FALSE(bad);
  // An unknown source is refused with the list of names that are accepted.
  EXPECT_NE(bad.error().text().find("`granola`, `otter`, `fireflies`"), std::string::npos);
  const Json fresh = call("connected_import_state").value();
  ASSERT_EQ(fresh["sources"].size(), 3u);
  // The whole object is compared, so a new field in the state fails here too. It also shows that
  // error_sentence is left out, not null, when there is no error.
  EXPECT_EQ(fresh["sources"][1], (Json::parse(R"({"id":"otter","brand":"Otter.ai","phase":"disconnected","account":null,
      "imported":0,"withoutTranscript":0,"lastSyncAt":null,"progress":null,"error":null})")));
  // Cancelling a re-connect returns to the sign-in that was there.
  imports().slots().with_locked([&](Slots& slots) {
    // The earlier sign-in is put straight into the slot, with no sync started and nothing written
    // to the keychain.
    slots[0].credentials = Credentials();
    slots[0].credentials->access_token = "at-0";
    slots[0].credentials->account = "ann@example.com";
    slots[0].phase = SourcePhase::connected;
  });
  script_sign_in_server();
  server.set_reply("/mcp", FakeOAuthServer::reply(401, ""));
  // The consent page answers without a redirect, so the sign-in stays open, waiting for a user,
  // until it is cancelled.
  server.set_reply("/authorize", FakeOAuthServer::reply(200, "<html>consent</html>", "text/html"));
  ASSERT_TRUE(call("connect_import_source", {{"source", "granola"}}));
  // Waits until the browser has reached the consent page, so the cancel meets a sign-in that is
  // truly under way and not one still in discovery.
  ASSERT_FALSE(server.wait_for("/authorize", 1, 20s).empty());
  auto cancelled = call("cancel_import_source_connect", {{"source", "granola"}});
  ASSERT_TRUE(cancelled);
  EXPECT_NE(cancelled->at("sources")[0]["phase"], "authorizing");
  // The account comes from the sign-in that was there before, so giving up on a new one does not
  // cost the user the old one.
  EXPECT_EQ(cancelled->at("sources")[0]["account"], "ann@example.com");
}

}  // namespace
}  // namespace corvalune::connected_import
