// The web shell through its real interface: HTTP and WebSocket requests on 127.0.0.1.

#include "shell/web_shell.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app_config/assets/asset_table.h"
#include "base/environment.h"
#include "base/sentence.h"
#include "command/call.h"
#include "shell/web_page.h"
#include "shell/web_server.h"
#include "support/loopback_listener.h"
#include "support/wait.h"
#include "support/web_client.h"

namespace corvalune::shell {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::BridgeClient;
using testing::Headers;
using testing::http_request;

constexpr std::string_view kPagePolicy = "default-src 'self'; script-src 'self'; connect-src 'self'";
// The sign-in test compares the whole served body with this text plus the bridge script right
// after <head>, so a change here must be made there as well.
constexpr std::string_view kPage =
    "<!doctype html><html><head><title>t</title></head><body>page</body></html>";

using corvalune::testing::eventually;

// What the shell handed to the application, recorded for the test.
struct Seen {
  // Guards the fields below: the shell's callbacks write them while the test thread reads them, so
  // both sides go through with().
  std::mutex mutex;
  std::vector<command::CommandCall> calls;
  // Runs parallel to calls: handle() pushes to both under one lock, so the same index means the
  // same call.
  std::vector<bool> calls_on_main;
  std::vector<std::string> asset_paths;
  std::vector<AppEvent::Kind> app_events;
  std::vector<WindowEvent> window_events;
  std::vector<std::string> tray_clicks;
  // Describes the latest click only, since each click overwrites it.
  bool tray_click_on_main = false;

  // Runs f under the lock and returns its result by value, so something like asset_paths.back() is
  // copied out before the lock is released. The mutex is not recursive: f must not call with()
  // again.
  template <class F>
  auto with(F f) {
    std::lock_guard lock(mutex);
    return f();
  }
};

// Gives each test a shell of its own on a free port. A separate thread plays the application's
// main thread by sitting in run(), while the test body acts both as the application calling the
// shell and as an outside client over HTTP and WebSocket. The callbacks record into seen_, and
// handle() answers the commands. Because the test body is not the main thread, a check that
// something ran "on main" compares thread ids.
class WebShellTest : public ::testing::Test {
 protected:
  // Builds the shell, starts its main thread, then waits for the serving address and takes the
  // port and token from it. A failed assertion here skips the test body, but TearDown still runs
  // and has to cope with a shell or thread that was never made.
  void SetUp() override {
    ShellConfig config;
    config.main_window.label = "main";
    config.main_window.page = "index.html";
    config.page_scripts = app_config::shell_scripts();
    environment_.set("HOME", "/home/me");  // where the file dialogs' paths start
    config.environment = &environment_;
    // Two refusals in one rule: "secret" is refused in every window, and the window "quiet" is
    // refused every command. So "echo" passes from "main" and fails from "quiet".
    config.is_allowed = [](std::string_view command, std::string_view label) {
      return command != "secret" && label != "quiet";
    };
    config.serve_asset = [this](std::string_view path) {
      // The path is recorded before the answer is made, so once a page's response has arrived the
      // test can find its path here.
      seen_.with([&] { seen_.asset_paths.emplace_back(path); });
      AssetResponse response;
      if (path.ends_with(".html")) {
        response.content_type = "text/html; charset=utf-8";
        response.body = std::string(kPage);
        response.content_security_policy = std::string(kPagePolicy);
      } else {
        // The 404 carries no policy of its own; the sign-in test checks that the shell then sends
        // no such header either.
        response.status = 404;
        response.content_type = "text/plain";
      }
      return response;
    };
    config.command_handler = [this](command::CommandCall call) { return handle(std::move(call)); };
    config.on_app_event = [this](const AppEvent& event) {
      seen_.with([&] { seen_.app_events.push_back(event.kind); });
    };
    config.on_window_event = [this](const WindowEvent& event) {
      seen_.with([&] { seen_.window_events.push_back(event); });
    };
    config.on_tray_item = [this](std::string_view id) {
      // Comparing without a lock works because main_thread_id_ is written once, before run()
      // starts, and SetUp waits for that write.
      const bool on_main = std::this_thread::get_id() == main_thread_id_;
      seen_.with([&] {
        seen_.tray_clicks.emplace_back(id);
        seen_.tray_click_on_main = on_main;
      });
    };

    // Shared with the main thread, which may still be inside set_value when the waiter wakes.
    auto address = std::make_shared<std::promise<std::string>>();
    WebShellOptions options;
    // Port 0 lets the system pick a free port, so shells can run side by side; the port really
    // taken is read back from the address below.
    options.port = 0;
    // A promise can be set only once and throws on a second try, so this relies on the shell
    // announcing its address a single time.
    options.on_serving = [address](std::string_view text) { address->set_value(std::string(text)); };
    auto made = make_web_shell(std::move(config), std::move(options));
    ASSERT_TRUE(made) << made.error();
    shell_ = std::move(*made);

    // Signals that main_thread_id_ has been written. It is shared with the thread for the same
    // reason as the address: the waiter may go on while set_value is still returning.
    auto started = std::make_shared<std::promise<void>>();
    main_thread_ = std::thread([this, started] {
      main_thread_id_ = std::this_thread::get_id();
      started->set_value();
      exit_code_ = shell_->run();
    });
    started->get_future().wait();
    auto serving = address->get_future();
    // The wait is bounded so that a shell that never serves fails the test instead of hanging it.
    ASSERT_EQ(serving.wait_for(10s), std::future_status::ready);
    address_ = serving.get();
    std::smatch match;
    // The whole address must match: group 1 is the port, group 2 the token of exactly 64
    // lower-case hex digits. The match holds iterators into address_, so address_ must not change
    // before both groups are copied out.
    ASSERT_TRUE(
        std::regex_match(address_, match, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64}))")))
        << address_;
    port_ = static_cast<std::uint16_t>(std::stoi(match[1]));
    token_ = match[2];
  }

  // The order matters. The exit request lets run() return and frees workers waiting in dialogs;
  // joining the main thread next means handle() can no longer add to workers_ while the loop walks
  // it. A test that joined the main thread itself is covered by the joinable() check.
  void TearDown() override {
    if (shell_) shell_->request_exit(0);
    if (main_thread_.joinable()) main_thread_.join();
    for (auto& worker : workers_) worker.join();
  }

  // Returns true when it has taken the call, even if a worker answers it later, and false for a
  // name it does not know, which the shell reports to the page as not handled.
  bool handle(command::CommandCall call) {
    const bool on_main = std::this_thread::get_id() == main_thread_id_;
    // Recorded before any answer goes out, so a test that has read the reply to a call will find
    // that call in seen_.
    seen_.with([&] {
      seen_.calls.push_back(call);
      seen_.calls_on_main.push_back(on_main);
    });
    if (call.name == "echo") {
      // The arguments are pasted in as raw JSON and the label is not escaped, so this works only
      // for labels without quotes or backslashes.
      call.reply->resolve_json(
          fmt::format(R"({{"label":"{}","args":{}}})", call.window_label, call.args_json));
    } else if (call.name == "measure") {
      // How the arguments reached the command: their size and how they begin, as the command got them.
      call.reply->resolve_json(json{{"bytes", call.args_json.size()}, {"head", call.args_json.substr(0, 24)}}.dump());
    } else if (call.name == "build_info") {
      call.reply->resolve_json(R"({"version":"1.2.3","builtAt":"2024-01-01"})");
    } else if (call.name == "later") {
      // The worker holds the reply alone and answers after handle() may have returned, which
      // covers replies that come from a thread other than the main one. Being uncoded, the failure
      // reaches the page without a "code" member.
      workers_.emplace_back([reply = call.reply] { reply->reject(uncoded, "not today"); });
    } else if (call.name == "refuse") {
      // The three parts travel separately: the page sees the code as "code", the full message as
      // "error" and the bare reason as "detail".
      workers_.emplace_back([reply = call.reply] {
        reply->reject(command::CommandError("connection_rejected", "connection_rejected: app not installed",
                                            "app not installed"));
      });
    } else if (call.name == "refuse_saying") {
      // Carries the template and its argument as well as the text: the page gets "Connect Otter
      // first." as the error, plus the key "Connect {0} first." with the argument "Otter".
      call.reply->reject(command::CommandError(uncoded, base::sentence("Connect {0} first.", "Otter")));
    } else {
      return false;
    }
    return true;
  }

  // Runs a dialog on a worker thread (dialogs block their caller); the answer comes through the future.
  std::future<std::optional<std::filesystem::path>> in_worker(
      std::function<std::optional<std::filesystem::path>()> dialog) {
    auto promise = std::make_shared<std::promise<std::optional<std::filesystem::path>>>();
    auto answer = promise->get_future();
    // A future taken from a promise does not join its thread, so the thread is kept for TearDown.
    // workers_ has no lock: this appends on the test thread and handle() on the main thread, so a
    // test must not start a dialog while a "later" or "refuse" call is being handled.
    workers_.emplace_back([promise, dialog = std::move(dialog)] { promise->set_value(dialog()); });
    return answer;
  }

  std::string token_query() const { return "token=" + token_; }
  std::string cookie() const { return fmt::format("corvalune_{}={}", port_, token_); }
  std::string origin() const { return fmt::format("http://127.0.0.1:{}", port_); }

  // Uses EXPECT because ASSERT can only leave a function that returns void. After a refusal the
  // empty body makes json::parse throw, which also fails the test.
  json windows() {
    auto reply = http_request(port_, "GET", "/shell/windows?" + token_query());
    EXPECT_EQ(reply.status, 200);
    return json::parse(reply.body);
  }

  json window(std::string_view label) {
    for (const auto& listed : windows()) {
      if (listed["label"] == label) return listed;
    }
    // A null value means there is no such window; callers check with is_null() or use the label
    // only while the window exists.
    return json();
  }

  // The path of a window's page, e.g. "/w/<id>/index.html".
  std::string page_path(std::string_view label) {
    const json listed = window(label);
    if (listed.is_null()) {
      ADD_FAILURE() << "no window " << label;
      return {};
    }
    return listed["url"].get<std::string>().substr(origin().size());
  }

  std::string bridge_path(std::string_view label) {
    const std::string page = page_path(label);
    // Replaces everything after the last slash, so "/w/<id>/reminder.html?id=7" gives
    // "/w/<id>/bridge". A slash inside a page's query would be taken for that last one.
    return page.substr(0, page.rfind('/')) + "/bridge";
  }

  // Connects with the right cookie and origin. A refusal is recorded as a failure and comes back
  // as null, so callers assert on the pointer before using it.
  std::unique_ptr<BridgeClient> open_bridge(std::string_view label) {
    auto client =
        BridgeClient::connect(port_, bridge_path(label), {{"Cookie", cookie()}, {"Origin", origin()}});
    EXPECT_TRUE(client) << "handshake refused with " << client.error();
    return client ? std::move(*client) : nullptr;
  }

  // Takes the next frame of any kind. When none arrives it notes a failure and returns null, which
  // lets call() stop instead of looping.
  static json next(BridgeClient& client) {
    auto frame = client.receive();
    if (!frame) {
      ADD_FAILURE() << "no frame arrived";
      return json();
    }
    return json::parse(*frame);
  }

  // Sends a call and returns the frame that answers it (other frames before it are skipped).
  static json call(BridgeClient& client, int id, std::string_view command,
                   const json& args = json::object()) {
    client.send(json{{"id", id}, {"cmd", command}, {"args", args}}.dump());
    for (;;) {
      // Frames passed over here are gone for good: an event or dialog that arrives before the
      // answer cannot be read with next() afterwards. Tests that care about such frames use next()
      // directly.
      json frame = next(client);
      if (frame.is_null() || (frame.contains("id") && frame["id"] == id)) return frame;
    }
  }

  Seen seen_;
  base::Environment environment_;  // outlives the shell
  // Declared after seen_ and environment_, so it is destroyed before them: its callbacks write to
  // the one and its configuration points to the other.
  std::unique_ptr<Shell> shell_;
  std::thread main_thread_;
  std::thread::id main_thread_id_;
  std::vector<std::thread> workers_;
  // Written by the main thread when run() returns, without a lock, so it may be read only after
  // main_thread_ has been joined. Until then -1 means that no exit code has come.
  int exit_code_ = -1;
  std::string address_;
  std::uint16_t port_ = 0;
  std::string token_;
};

// Sends each request with one thing wrong, then the accepted forms. The endpoints and the sign-in
// want the token itself, in the query or as a bearer; a window's page is opened with the cookie,
// and the Host must name this machine and this port.
TEST_F(WebShellTest, RefusesRequestsWithoutTheTokenOrForAnotherHost) {
  const std::string page = page_path("main");
  // As long as the real token and sure to differ in the first character: a token starting with "a"
  // gives all "b", any other gives all "a". The length alone therefore cannot explain the refusal.
  const std::string wrong_token(token_.size(), token_[0] == 'a' ? 'b' : 'a');
  const std::string here = fmt::format("127.0.0.1:{}", port_);
  struct Case {
    std::string what;
    std::string target;
    Headers headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"no token", "/shell/windows", {}, 403},
      {"wrong token of the same length", "/shell/windows?token=" + wrong_token, {}, 403},
      {"token as a prefix", "/shell/windows?token=" + token_.substr(0, 10), {}, 403},
      {"foreign host name",
       "/shell/windows?" + token_query(),
       {{"Host", fmt::format("evil.test:{}", port_)}},
       403},
      {"other port",
       "/shell/windows?" + token_query(),
       {{"Host", fmt::format("127.0.0.1:{}", port_ + 1)}},
       403},
      {"no host", "/shell/windows?" + token_query(), {{"Host", ""}}, 403},
      {"endpoints do not take the page cookie", "/shell/windows", {{"Cookie", cookie()}}, 403},
      {"sign-in does not take the page cookie", "/", {{"Cookie", cookie()}}, 403},
      {"page without cookie", page, {}, 403},
      {"page with a wrong cookie",
       page,
       {{"Cookie", fmt::format("corvalune_{}={}", port_, wrong_token)}},
       403},
      {"page with another port's cookie",
       page,
       {{"Cookie", fmt::format("corvalune_{}={}", port_ + 1, token_)}},
       403},
      {"unknown path", "/etc/passwd", {}, 403},
      {"token in the query", "/shell/windows?" + token_query(), {}, 200},
      {"bearer token", "/shell/windows", {{"Authorization", "Bearer " + token_}}, 200},
      {"localhost", "/shell/windows?" + token_query(), {{"Host", fmt::format("localhost:{}", port_)}}, 200},
      {"page with cookie", page, {{"Cookie", cookie()}}, 200},
  };
  for (const auto& c : cases) {
    auto reply = http_request(port_, "GET", c.target, c.headers);
    EXPECT_EQ(reply.status, c.status) << c.what;
    // A refusal must have an empty body, so the caller cannot tell which check it failed. An
    // unknown path without a token gets the same 403 and not a 404.
    if (c.status == 403) {
      EXPECT_EQ(reply.body, "") << c.what;
    }
  }
}

// The upgrade needs all of these at once: the right host, exactly the shell's origin, and the
// token by cookie or query. The unknown window is tried with valid credentials, which is why it
// may answer 404 where the others get 403.
TEST_F(WebShellTest, BridgeUpgradeChecksTokenAndOrigin) {
  const std::string bridge = bridge_path("main");
  struct Case {
    std::string what;
    std::string target;
    Headers headers;
    int status;  // 0: accepted
  };
  const std::vector<Case> cases = {
      {"no origin", bridge, {{"Cookie", cookie()}}, 403},
      {"foreign origin", bridge, {{"Cookie", cookie()}, {"Origin", "http://evil.test"}}, 403},
      {"other port's origin",
       bridge,
       {{"Cookie", cookie()}, {"Origin", fmt::format("http://127.0.0.1:{}", port_ + 1)}},
       403},
      {"no token", bridge, {{"Origin", origin()}}, 403},
      {"foreign host", bridge, {{"Cookie", cookie()}, {"Origin", origin()}, {"Host", "evil.test"}}, 403},
      {"unknown window",
       "/w/0123456789abcdef0123456789abcdef/bridge",
       {{"Cookie", cookie()}, {"Origin", origin()}},
       404},
      {"cookie", bridge, {{"Cookie", cookie()}, {"Origin", origin()}}, 0},
      {"token in the query", bridge + "?" + token_query(), {{"Origin", origin()}}, 0},
  };
  for (const auto& c : cases) {
    auto client = BridgeClient::connect(port_, c.target, c.headers);
    if (c.status == 0) {
      EXPECT_TRUE(client) << c.what << ": refused with " << client.error();
    } else {
      // Fatal, unlike the other checks, because error() is read next and means something only for
      // a refused connection.
      ASSERT_FALSE(client) << c.what;
      EXPECT_EQ(client.error(), c.status) << c.what;
    }
  }
}

TEST_F(WebShellTest, SignInSetsTheCookieAndPagesCarryTheBridgeScript) {
  auto sign_in = http_request(port_, "GET", "/?" + token_query());
  EXPECT_EQ(sign_in.status, 303);
  const std::string page = sign_in.header("location");
  EXPECT_EQ(page, page_path("main"));
  const std::string set_cookie = sign_in.header("set-cookie");
  // The semicolon is part of the check: it shows that the cookie's value ends right after the
  // token, with its attributes following.
  EXPECT_TRUE(set_cookie.starts_with(cookie() + ";")) << set_cookie;
  EXPECT_NE(set_cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(set_cookie.find("SameSite=Strict"), std::string::npos);

  // Signing in through "localhost" moves the browser to the one origin the bridge accepts.
  auto via_localhost =
      http_request(port_, "GET", "/?" + token_query(), {{"Host", fmt::format("localhost:{}", port_)}});
  EXPECT_EQ(via_localhost.status, 303);
  EXPECT_EQ(via_localhost.header("location"), address_);

  auto served = http_request(port_, "GET", page + "?lang=en#top", {{"Cookie", cookie()}});
  // Fatal because the next line takes back() of the recorded paths, which is undefined when no
  // asset was asked for.
  ASSERT_EQ(served.status, 200);
  // The window's prefix, the query and the fragment are gone by the time the asset handler sees
  // the path.
  EXPECT_EQ(seen_.with([&] { return seen_.asset_paths.back(); }), "/index.html");
  EXPECT_EQ(served.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(served.header("access-control-allow-origin"), origin());
  EXPECT_EQ(served.header("cache-control"), "no-store");
  EXPECT_EQ(served.header("x-content-type-options"), "nosniff");
  const std::string policy = served.header("content-security-policy");
  // A browser runs an inline script under this policy only if its hash matches the exact text
  // between the tags. Hash and text are therefore both worked out here from the same script list
  // that SetUp gave the shell.
  EXPECT_NE(
      policy.find(fmt::format("script-src 'self' {}", web::bridge_script(app_config::shell_scripts()).hash)),
      std::string::npos)
      << policy;
  EXPECT_NE(policy.find(fmt::format("connect-src 'self' ws://127.0.0.1:{}", port_)), std::string::npos)
      << policy;
  const std::string script =
      fmt::format("<script>{}</script>", web::bridge_script(app_config::shell_scripts()).text);
  // The script has to come first in the head, ahead of anything the page itself holds, and the
  // rest of the page must be unchanged.
  EXPECT_EQ(
      served.body,
      fmt::format("<!doctype html><html><head>{}<title>t</title></head><body>page</body></html>", script));

  auto missing =
      http_request(port_, "GET", page.substr(0, page.rfind('/')) + "/missing.js", {{"Cookie", cookie()}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.header("content-security-policy"), "");
}

// Two windows, one bridge each: what the handler receives as the label must follow the connection,
// and each call must run on the thread inside run().
TEST_F(WebShellTest, CallsRunOnTheMainThreadWithTheLabelOfTheirConnection) {
  WindowOptions panel;
  panel.label = "panel";
  panel.page = "reminder.html?id=7";
  ASSERT_TRUE(shell_->create_window(panel));
  EXPECT_FALSE(shell_->create_window(panel)) << "labels are unique";
  EXPECT_TRUE(page_path("panel").ends_with("/reminder.html?id=7"));

  auto main = open_bridge("main");
  auto reminder = open_bridge("panel");
  ASSERT_TRUE(main && reminder);

  // Comparing parsed JSON ignores the order of members. That suits this check, while the
  // build_info one below compares the raw text because there the order is the point.
  EXPECT_EQ(call(*main, 1, "echo", {{"b", 1}, {"a", 2}}),
            json::parse(R"({"id":1,"ok":true,"value":{"label":"main","args":{"b":1,"a":2}}})"));
  // The page cannot name its window: whatever it claims, the connection decides.
  reminder->send(R"({"id":"x","cmd":"echo","label":"main","window":"main","args":{"label":"main"}})");
  EXPECT_EQ(next(*reminder),
            json::parse(R"({"id":"x","ok":true,"value":{"label":"panel","args":{"label":"main"}}})"));

  // The value reaches the page as the command wrote it, member order included.
  main->send(R"({"id":2,"cmd":"build_info"})");
  EXPECT_EQ(main->receive(), R"({"id":2,"ok":true,"value":{"version":"1.2.3","builtAt":"2024-01-01"}})");

  // Three calls by now: echo from main, echo from panel, then build_info. The last was sent
  // without arguments and still reaches the command as an empty object. The size check guards the
  // indexing, since ASSERT leaves the lambda at once.
  seen_.with([&] {
    ASSERT_EQ(seen_.calls.size(), 3u);
    EXPECT_EQ(seen_.calls[1].window_label, "panel");
    EXPECT_EQ(seen_.calls[2].args_json, "{}");
    for (bool on_main : seen_.calls_on_main) EXPECT_TRUE(on_main);
  });
}

TEST_F(WebShellTest, RefusalsAndFailuresReachThePageWithTheirWords) {
  WindowOptions quiet;
  quiet.label = "quiet";
  ASSERT_TRUE(shell_->create_window(quiet));
  auto main = open_bridge("main");
  auto muted = open_bridge("quiet");
  ASSERT_TRUE(main && muted);

  struct Case {
    // Borrowed from main or muted above, which must stay open as long as the cases are used.
    BridgeClient* client;
    std::string command;
    json args;
    std::string error;
    std::string code;  // none for the command's own failure
    json sentence;     // the refusal's sentence, where it carries the command's name
  };
  const auto named = [](std::string key, const std::string& command) {
    return json{{"key", std::move(key)}, {"args", {command}}};
  };
  // The permission check comes before the command is looked up: "secret" is unknown to handle()
  // too, yet the answer speaks of the ACL. It also covers the shell's own event commands, as the
  // muted "listen" shows.
  const std::vector<Case> cases = {
      {main.get(), "secret", json::object(), "Command secret not allowed by ACL", "window_not_allowed",
       named("Command {0} not allowed by ACL", "secret")},
      {muted.get(), "echo", json::object(), "Command echo not allowed by ACL", "window_not_allowed",
       named("Command {0} not allowed by ACL", "echo")},
      {muted.get(),
       "plugin:event|listen",
       {{"event", "corvalune://state"}},
       "Command plugin:event|listen not allowed by ACL",
       "window_not_allowed",
       named("Command {0} not allowed by ACL", "plugin:event|listen")},
      {main.get(), "later", json::object(), "not today", "", nullptr},  // answered from a worker thread
      {main.get(), "unknown", json::object(), "Command unknown not handled", "command_not_handled",
       named("Command {0} not handled", "unknown")},
      {main.get(), "echo", json::array({1}), "command arguments must be an object", "invalid_argument", nullptr},
      {main.get(), "plugin:event|listen", {{"event", "bad name!"}}, "invalid event name", "invalid_event_name",
       nullptr},
  };
  // Raised before each use, so the first call has id 11. Each answer can then be matched to its
  // own call.
  int id = 10;
  for (const auto& c : cases) {
    // Every refusal of the shell's own is told apart by its code, the command's name apart.
    json expected{{"id", ++id}, {"ok", false}, {"error", c.error}};
    // Left out, not set to empty, when there is none: the comparison is exact, so a stray "code"
    // or "sentence" in the answer fails the case.
    if (!c.code.empty()) expected["code"] = c.code;
    if (!c.sentence.is_null()) expected["sentence"] = c.sentence;
    EXPECT_EQ(call(*c.client, id, c.command, c.args), expected) << c.command;
  }
  // A failure a page acts on travels with its code and the service's own words beside the message.
  const json refused = call(*main, ++id, "refuse", json::object());
  EXPECT_EQ(refused,
            (json{{"id", id},
                  {"ok", false},
                  {"error", "connection_rejected: app not installed"},
                  {"code", "connection_rejected"},
                  {"detail", "app not installed"}}));
  // A message that carries a name travels with its sentence, by which the page translates it.
  const json said = call(*main, ++id, "refuse_saying", json::object());
  EXPECT_EQ(said, (json{{"id", id},
                        {"ok", false},
                        {"error", "Connect Otter first."},
                        {"sentence", {{"key", "Connect {0} first."}, {"args", {"Otter"}}}}}));
  seen_.with([&] {
    for (const auto& seen : seen_.calls) EXPECT_NE(seen.name, "secret");
  });
}

// Every frame gets an answer: a lone surrogate (text cut inside an emoji) reads as U+FFFD, a refused frame
// whose id can be told is answered with the refusal, and any other one closes the connection with a reason.
TEST_F(WebShellTest, EveryFrameIsAnsweredOrClosesTheConnection) {
  auto main = open_bridge("main");
  ASSERT_TRUE(main);
  main->send(R"({"id":1,"cmd":"echo","args":{"title":"cut \ud83d","pair":"\ud83d\ude00","low":"\ude00x"}})");
  EXPECT_EQ(next(*main), json::parse(R"({"id":1,"ok":true,"value":{"label":"main","args":)"
                                     R"({"title":"cut \ufffd","pair":"\ud83d\ude00","low":"\ufffdx"}}})"));

  // 200 nested arrays, well past the limit of 128 that the expected message names.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // Each frame is broken, but its id can still be read: it may be a string, may follow "cmd", and
  // may stand before the point where the text breaks off.
  const std::vector<std::pair<std::string, std::string>> answered = {
      {R"({"id":2,"cmd":"echo","cmd":"other"})", "duplicate member"},
      {R"({"id":"3","cmd":"echo","args":{"a":)" + deep + "}}", "nesting deeper than 128 levels"},
      {R"({"cmd":"echo","id":4,"args":{"broken":)", "at line 1"},
      {R"({"id":5,"cmd":"echo","args":{"list":[{"a":1,"a":2}]}})", "duplicate member \"a\""},
      {R"({"id":6,"cmd":"echo","args":{"n":1e999}})", "number out of range"},
      {R"({"id":7,"cmd":"echo","args":{"t":"\x"}})", "at line 1 column"},
  };
  for (const auto& [frame, reason] : answered) {
    main->send(frame);
    const json answer = next(*main);
    // The default is true, so an answer without an "ok" member fails instead of passing as a
    // refusal.
    EXPECT_EQ(answer.value("ok", true), false) << frame;
    EXPECT_TRUE(answer.contains("id")) << frame;
    EXPECT_TRUE(answer.value("error", "").starts_with("invalid bridge message: ")) << answer;
    EXPECT_NE(answer.value("error", "").find(reason), std::string::npos) << answer;
  }

  // In none of these can one usable id be told: it is negative, an object, absent or given twice,
  // or the frame is no object or no JSON at all.
  for (const std::string frame : {R"({"id":-5,"cmd":"echo"})", R"({"id":{"n":1},"cmd":"echo"})",
                                  R"({"cmd":"echo"})", R"([1,"echo"])", "not json",
                                  R"({"id":6,"id":7,"cmd":"echo","cmd":"x"})"}) {
    // A fresh bridge for each frame, since the one before was closed by its own.
    auto page = open_bridge("main");
    ASSERT_TRUE(page);
    page->send(frame);
    // 1007 is the WebSocket close code for a message whose content does not fit its type.
    EXPECT_EQ(page->wait_closed(), std::optional<std::uint16_t>(1007)) << frame;
  }
}

// A call's arguments reach the command as the page wrote them, however large (here 12 MiB): the shell
// checks them but neither builds them nor writes them anew, so a command that refuses large arguments does
// so before anything has read them. Arguments that are not an object are still refused by the shell.
TEST_F(WebShellTest, ArgumentsReachTheCommandAsThePageWroteThem) {
  auto main = open_bridge("main");
  ASSERT_TRUE(main);
  const std::string written = R"({ "name" : "\u00e9)" + std::string(12u << 20, 'x') + R"(", "n": [1, 2.50] })";
  main->send(R"({"id":1,"cmd":"measure","args":)" + written + "}");
  const auto answer = main->receive(std::chrono::seconds(120));
  ASSERT_TRUE(answer);
  EXPECT_EQ(json::parse(*answer),
            (json{{"id", 1}, {"ok", true}, {"value", {{"bytes", written.size()}, {"head", written.substr(0, 24)}}}}));

  // The same arguments in a small call, read by the command: the value the page meant.
  EXPECT_EQ(call(*main, 2, "echo", json::parse(R"({ "name" : "\u00e9", "n": [1, 2.50] })")),
            json::parse(R"({"id":2,"ok":true,"value":{"label":"main","args":{"name":"\u00e9","n":[1,2.5]}}})"));
  // Reusing id 3 is fine because each answer is read before the next frame is sent.
  for (const std::string args : {"[1]", "\"text\"", "7"}) {
    main->send(R"({"id":3,"cmd":"echo","args":)" + args + "}");
    EXPECT_EQ(next(*main), (json{{"id", 3},
                                 {"ok", false},
                                 {"error", "command arguments must be an object"},
                                 {"code", "invalid_argument"}}))
        << args;
  }
  // Null counts as no arguments and reaches the command as an empty object, unlike the values
  // refused above.
  main->send(R"({"id":4,"cmd":"echo","args":null})");
  EXPECT_EQ(next(*main), json::parse(R"({"id":4,"ok":true,"value":{"label":"main","args":{}}})"));
}

// A local process floods the listener with connections that never finish a request head (more than the
// whole connection budget, a bounded count): the page with the token is still served at once, and the
// shell closes every flooding connection within a few seconds.
TEST_F(WebShellTest, HalfOpenConnectionsNeitherLockThePagesOutNorStayOpen) {
  std::vector<int> flood;
  for (int i = 0; i < 300; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing::connect_to_loopback(fd, port_));
    // The blank line that ends a request head is missing, so the server goes on waiting for more.
    const std::string_view partial = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    ASSERT_EQ(::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL), static_cast<ssize_t>(partial.size()));
    flood.push_back(fd);
  }
  // Sent while all 300 connections are still held open by this test, so the answer shows that they
  // do not use up the page's way in.
  EXPECT_EQ(http_request(port_, "GET", "/?" + token_query()).status, 303);

  // One deadline for the whole flood, not 15 seconds for each connection. Once it has passed, the
  // remaining sockets are only closed and not counted.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  std::size_t closed = 0;
  for (const int fd : flood) {
    pollfd watch{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() > 0 && ::poll(&watch, 1, static_cast<int>(left.count())) == 1) {
      char byte = 0;
      // A connection that was sent even one byte does not count: the shell has to let go without
      // answering.
      if (::recv(fd, &byte, 1, 0) <= 0) ++closed;  // end of stream or reset: the shell let go
    }
    ::close(fd);
  }
  EXPECT_EQ(closed, flood.size());
}

// Tells two filters apart: the window an event is addressed to, and whether the connection asked
// for that event. Two bridges share the window "main", but only one of them listens for the state.
TEST_F(WebShellTest, EventsReachOnlySubscribedConnectionsOfTheirWindow) {
  WindowOptions panel;
  panel.label = "panel";
  ASSERT_TRUE(shell_->create_window(panel));
  auto subscribed = open_bridge("main");
  auto unsubscribed = open_bridge("main");
  auto other_window = open_bridge("panel");
  ASSERT_TRUE(subscribed && unsubscribed && other_window);

  // The answer's value identifies this subscription and is handed back further down to end it.
  const json listened = call(*subscribed, 1, "plugin:event|listen", {{"event", "corvalune://state"}});
  ASSERT_TRUE(listened["ok"].get<bool>()) << listened;
  ASSERT_TRUE(
      call(*other_window, 1, "plugin:event|listen", {{"event", "corvalune://state"}})["ok"].get<bool>());
  for (auto* client : {subscribed.get(), unsubscribed.get(), other_window.get()}) {
    ASSERT_TRUE(call(*client, 2, "plugin:event|listen", {{"event", "marker"}})["ok"].get<bool>());
  }

  // Frames of one connection arrive in order, so the marker shows what came before it.
  ASSERT_TRUE(shell_->emit("corvalune://state", R"({"phase":"recording"})", "main"));
  // Without a label the event goes to every window. All three connections listen for the marker,
  // so a connection whose next frame is the marker was sent nothing before it.
  ASSERT_TRUE(shell_->emit("marker", "1"));
  EXPECT_EQ(next(*subscribed),
            json::parse(R"({"event":"corvalune://state","payload":{"phase":"recording"}})"));
  for (auto* client : {subscribed.get(), unsubscribed.get(), other_window.get()}) {
    EXPECT_EQ(next(*client), json::parse(R"({"event":"marker","payload":1})"));
  }

  ASSERT_TRUE(shell_->emit("corvalune://state", "[]"));
  ASSERT_TRUE(shell_->emit("marker", "2"));
  EXPECT_EQ(next(*subscribed)["payload"], json::array());
  EXPECT_EQ(next(*other_window)["payload"], json::array());
  // Marker 2 comes straight away here, while the other two connections got the state first and
  // still have their marker 2 unread.
  EXPECT_EQ(next(*unsubscribed)["payload"], 2);

  // The unread marker 2 is skipped by call() while it waits for answer 3, so the next frame read
  // from this connection is marker 3 or, if unlistening failed, the state.
  EXPECT_EQ(call(*subscribed, 3, "plugin:event|unlisten",
                 {{"event", "corvalune://state"}, {"id", listened["value"]}}),
            json::parse(R"({"id":3,"ok":true,"value":null})"));
  ASSERT_TRUE(shell_->emit("corvalune://state", "3", "main"));
  ASSERT_TRUE(shell_->emit("marker", "3"));
  EXPECT_EQ(next(*subscribed), json::parse(R"({"event":"marker","payload":3})"));

  // Both refusals come back to the caller: a payload has to be valid JSON, and an event name may
  // not contain a space.
  EXPECT_FALSE(shell_->emit("corvalune://state", "{not json"));
  EXPECT_FALSE(shell_->emit("bad name", "1"));
}

// No page is open, so the dialog can be seen only through the endpoint. Waiting until it is listed
// makes sure that the worker really is blocked in it when the exit is requested.
TEST_F(WebShellTest, ExitDeliversTheExitEventAndEndsTheMainQueue) {
  auto answer = in_worker([this] { return shell_->open_file_dialog(FileFilter{}); });
  ASSERT_TRUE(eventually([&] {
    return json::parse(http_request(port_, "GET", "/shell/dialogs?" + token_query()).body).size() == 1;
  }));

  std::atomic<bool> ran = false;
  ASSERT_TRUE(shell_->post_to_main([&] { ran = true; }));
  shell_->request_exit(7);
  // Joining here makes exit_code_ readable and shows that run() returns by itself; TearDown then
  // finds nothing left to join.
  main_thread_.join();
  EXPECT_EQ(exit_code_, 7);
  EXPECT_TRUE(ran) << "tasks posted before the exit request still run";
  EXPECT_FALSE(shell_->post_to_main([] {}));
  seen_.with([&] {
    // The exact list matters: ready first, exit last, each once.
    EXPECT_EQ(seen_.app_events, (std::vector{AppEvent::Kind::ready, AppEvent::Kind::exit}));
  });
  // A worker still waiting in a dialog is let go rather than blocking the application's exit.
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(answer.get(), std::nullopt);
  EXPECT_EQ(http_request(port_, "GET", "/shell/windows?" + token_query()).status, 0)
      << "the listener is gone";
}

// Tasks queued behind the exit request never run: the loop ends at the request, and they are released
// once it has, outside the queue's lock (a capture that posts when released is refused, not deadlocked).
// A second request does not change the code.
TEST_F(WebShellTest, TasksBehindTheExitRequestAreDroppedWhenTheLoopEnds) {
  std::promise<void> release;
  std::promise<void> blocking;
  // Keeps the main thread busy, so everything posted until release is set stays queued, in the
  // order this test chose.
  ASSERT_TRUE(shell_->post_to_main([&blocking, gate = release.get_future().share()] {
    blocking.set_value();
    gate.wait();
  }));
  blocking.get_future().wait();  // the main thread is inside the first task

  // Its destructor runs when the last copy of the task's capture goes, and reports whether a post
  // made at that moment was accepted. If tasks were released under the queue's lock, this post
  // would wait for that lock and the report would not come.
  struct PostsWhenReleased {
    Shell* shell;
    std::promise<bool>* posted;
    ~PostsWhenReleased() {
      posted->set_value(shell->post_to_main([] {}).has_value());
    }
  };
  std::promise<bool> posted;
  auto refused_later = posted.get_future();
  std::atomic<bool> ran = false;
  shell_->request_exit(3);
  shell_->request_exit(9);
  {
    // The block drops the test's own reference at its end. The queued task then holds the last
    // one, and only releasing that task can run the destructor.
    auto capture = std::make_shared<PostsWhenReleased>(shell_.get(), &posted);
    // Posting after the exit request is still accepted, because the loop has not reached the
    // request yet; the task is merely never run.
    ASSERT_TRUE(shell_->post_to_main([capture, &ran] { ran = true; }));
  }
  // Only now can the main thread go on to the exit request, with the second request and the task
  // already behind it.
  release.set_value();
  ASSERT_EQ(refused_later.wait_for(10s), std::future_status::ready) << "the queued task was not released";
  EXPECT_FALSE(refused_later.get());
  main_thread_.join();
  EXPECT_EQ(exit_code_, 3);
  EXPECT_FALSE(ran);
}

TEST_F(WebShellTest, DialogsAreAnsweredThroughTheEndpointOrTheMainPage) {
  WindowOptions panel;
  panel.label = "panel";
  ASSERT_TRUE(shell_->create_window(panel));
  auto main = open_bridge("main");
  auto other = open_bridge("panel");
  ASSERT_TRUE(main && other);

  auto opened = in_worker([this] {
    return shell_->open_file_dialog(FileFilter{.name = "Audio", .extensions = {"wav", "m4a"}});
  });
  // Dialog ids count up from 1 within a shell, which the fixed ids in this test rely on. The
  // folder is the HOME value set in SetUp.
  const json shown = next(*main);
  EXPECT_EQ(shown, json::parse(R"({"dialog":{"id":1,"kind":"open","title":"","message":"","defaultName":"",
                                   "folder":"/home/me","filters":[{"name":"Audio","extensions":["wav","m4a"]}]}})"));
  auto listed = http_request(port_, "GET", "/shell/dialogs?" + token_query());
  EXPECT_EQ(json::parse(listed.body), json::array({shown["dialog"]}));

  const std::string answer = "/shell/dialogs/answer?" + token_query();
  // A relative path is refused without using up the dialog: the next request answers the same id
  // with success.
  EXPECT_EQ(http_request(port_, "POST", answer, {}, R"({"id":1,"path":"relative.wav"})").status, 400);
  EXPECT_EQ(http_request(port_, "POST", answer, {}, R"({"id":1,"path":"/tmp/talk.wav"})").status, 200);
  EXPECT_EQ(opened.get(), std::filesystem::path("/tmp/talk.wav"));
  EXPECT_EQ(next(*main), json::parse(R"({"dialogDone":1})"));
  EXPECT_EQ(http_request(port_, "POST", answer, {}, R"({"id":1,"path":null})").status, 404)
      << "answered once";

  // The overlay in the main page answers the same way; another window's page cannot.
  auto saved = in_worker([this] { return shell_->save_file_dialog("notes.md", {}); });
  const json save = next(*main)["dialog"];
  EXPECT_EQ(save["defaultName"], "notes.md");
  EXPECT_EQ(save["folder"], "/home/me");
  other->send(R"({"dialogAnswer":2,"path":"/tmp/evil.md"})");
  call(*other, 1, "echo");  // the answer above has been handled once this call is answered
  // Still one dialog waiting, so the other window's answer for id 2 was ignored.
  EXPECT_EQ(json::parse(http_request(port_, "GET", "/shell/dialogs?" + token_query()).body).size(), 1u);
  main->send(R"({"dialogAnswer":2,"path":"/home/me/notes.md"})");
  EXPECT_EQ(saved.get(), std::filesystem::path("/home/me/notes.md"));
  EXPECT_EQ(next(*main), json::parse(R"({"dialogDone":2})"));

  // A page that opens later still sees a dialog that is waiting; cancelling answers nothing.
  auto cancelled = in_worker([this] { return shell_->open_file_dialog(FileFilter{}); });
  EXPECT_TRUE(next(*main).contains("dialog"));
  auto late = open_bridge("main");
  ASSERT_TRUE(late);
  EXPECT_EQ(next(*late)["dialog"]["id"], 3);
  // A null path means cancelled: the caller gets an empty optional, not an empty path.
  late->send(R"({"dialogAnswer":3,"path":null})");
  EXPECT_EQ(cancelled.get(), std::nullopt);
}

// A dialog is answered as cancelled once every page that showed it has gone; a page that opens later
// finds none of the dialogs left behind.
TEST_F(WebShellTest, ADialogWhosePagesHaveGoneEndsCancelled) {
  const auto listed = [&] {
    return json::parse(http_request(port_, "GET", "/shell/dialogs?" + token_query()).body).size();
  };
  auto first = open_bridge("main");
  ASSERT_TRUE(first);
  std::vector<std::future<std::optional<std::filesystem::path>>> abandoned;
  for (int i = 0; i < 3; ++i) {
    abandoned.push_back(in_worker([this] { return shell_->open_file_dialog(FileFilter{}); }));
    // Reading each dialog's frame before starting the next makes sure that all three were shown on
    // the first page before the second one opens.
    EXPECT_TRUE(next(*first).contains("dialog"));
  }
  auto second = open_bridge("main");  // shown the waiting dialogs too
  ASSERT_TRUE(second);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(next(*second).contains("dialog"));
  first.reset();
  call(*second, 1, "echo");  // still answerable on the page that is left
  // All three still wait although the page that saw them first was closed, because the second page
  // shows them too.
  EXPECT_EQ(listed(), 3u);
  second.reset();
  for (auto& answer : abandoned) {
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready) << "a dialog with no page still waits";
    EXPECT_EQ(answer.get(), std::nullopt);
  }
  EXPECT_EQ(listed(), 0u);

  auto fresh = open_bridge("main");
  ASSERT_TRUE(fresh);
  // Sent by hand and not through call(), which would skip a leftover dialog frame and hide the
  // very thing being checked.
  fresh->send(json{{"id", 2}, {"cmd", "echo"}, {"args", json::object()}}.dump());
  EXPECT_EQ(next(*fresh)["id"], 2) << "the first frame a new page gets is no old dialog";
}

// With every bridge place taken, a new page still gets its answers: the bridge whose page spoke last the
// longest ago is closed and told why, and the pages that spoke since keep theirs.
TEST_F(WebShellTest, ANewPageBeyondTheBridgeBudgetTakesThePlaceOfTheQuietestOne) {
  // Has to equal the shell's own limit on bridges. If that limit were larger, nothing would be
  // closed below and the close codes would be missing.
  constexpr int kBudget = 256;
  std::vector<std::unique_ptr<BridgeClient>> pages;
  for (int i = 0; i < kBudget; ++i) {
    pages.push_back(open_bridge("main"));
    ASSERT_TRUE(pages.back()) << "page " << i;
  }
  // The first page speaks after the others opened: the second is now the quietest.
  EXPECT_EQ(call(*pages[0], 1, "echo")["id"], 1);
  // Once page 0 has spoken, the order from quietest on is 1, 2, 3, up to 255, then 0. Three more
  // pages push out 1, 2 and 3; each newcomer speaks and is kept open, so it holds its place and is
  // not the next to go.
  for (int extra = 0; extra < 3; ++extra) {
    auto newer = open_bridge("main");
    ASSERT_TRUE(newer);
    EXPECT_EQ(call(*newer, 2, "echo")["ok"], true) << "new page " << extra << " is answered";
    pages.push_back(std::move(newer));
  }
  for (int quiet = 1; quiet <= 3; ++quiet)
    EXPECT_EQ(pages[quiet]->wait_closed(), web::WebServer::kTooManyPages) << "page " << quiet;
  EXPECT_EQ(call(*pages[0], 3, "echo")["ok"], true) << "a page that spoke keeps its bridge";
  EXPECT_EQ(call(*pages[4], 4, "echo")["ok"], true);
}

TEST_F(WebShellTest, ClosingAWindowClosesItsPagesAndForgetsIt) {
  WindowOptions panel;
  panel.label = "panel";
  ASSERT_TRUE(shell_->create_window(panel));
  // Read before the window is closed, since the path comes from the list of windows and could not
  // be looked up afterwards.
  const std::string bridge = bridge_path("panel");
  auto page = open_bridge("panel");
  ASSERT_TRUE(page);
  ASSERT_TRUE(shell_->hide_window("panel"));
  EXPECT_FALSE(shell_->is_visible("panel"));
  EXPECT_FALSE(window("panel")["visible"].get<bool>());

  ASSERT_TRUE(shell_->close_window("panel"));
  // 4000 lies in the range that WebSocket leaves to applications, so a page can tell a closed
  // window from a lost connection.
  EXPECT_EQ(page->wait_closed(), 4000);
  EXPECT_FALSE(shell_->has_window("panel"));
  EXPECT_EQ(windows().size(), 1u);
  auto again = BridgeClient::connect(port_, bridge, {{"Cookie", cookie()}, {"Origin", origin()}});
  ASSERT_FALSE(again);
  // The credentials are valid, so 404 means that the window's old path no longer leads anywhere.
  EXPECT_EQ(again.error(), 404);
  EXPECT_FALSE(shell_->close_window("panel"));
  // The event is handed over separately from close_window's return, so the test waits for it.
  ASSERT_TRUE(eventually([&] { return seen_.with([&] { return !seen_.window_events.empty(); }); }));
  seen_.with([&] {
    EXPECT_EQ(seen_.window_events[0].kind, WindowEvent::Kind::destroyed);
    EXPECT_EQ(seen_.window_events[0].label, "panel");
  });
}

TEST_F(WebShellTest, TrayAndNotificationsAreReadableModels) {
  TrayModel tray;
  tray.tooltip = "Corvalune";
  // One item that can be clicked and one that cannot. The second also has its check mark set, so
  // the listing below shows that each flag is passed on.
  tray.items = {TrayItem{.id = "record",
                         .text = "Record",
                         .enabled = true,
                         .separator = false,
                         .checkable = false,
                         .checked = false},
                TrayItem{.id = "off",
                         .text = "Off",
                         .enabled = false,
                         .separator = false,
                         .checkable = true,
                         .checked = true}};
  ASSERT_TRUE(shell_->set_tray(tray));
  auto read = http_request(port_, "GET", "/shell/tray?" + token_query());
  EXPECT_EQ(
      json::parse(read.body)["items"][1],
      json::parse(
          R"({"id":"off","text":"Off","enabled":false,"separator":false,"checkable":true,"checked":true})"));

  const std::string click = "/shell/tray/click?" + token_query();
  // A disabled item answers like one that does not exist; only an id of the wrong type is a bad
  // request.
  EXPECT_EQ(http_request(port_, "POST", click, {}, R"({"id":"off"})").status, 404) << "disabled";
  EXPECT_EQ(http_request(port_, "POST", click, {}, R"({"id":"nope"})").status, 404);
  EXPECT_EQ(http_request(port_, "POST", click, {}, R"({"id":1})").status, 400);
  EXPECT_EQ(http_request(port_, "POST", click, {}, R"({"id":"record"})").status, 200);
  ASSERT_TRUE(eventually([&] { return seen_.with([&] { return !seen_.tray_clicks.empty(); }); }));
  seen_.with([&] {
    // Exactly one click: the three refused requests must not have reached the application.
    EXPECT_EQ(seen_.tray_clicks, std::vector<std::string>{"record"});
    EXPECT_TRUE(seen_.tray_click_on_main);
  });

  Notification saved;
  saved.title = "Saved";
  saved.body = "Your notes are ready";
  ASSERT_TRUE(shell_->notify(saved));
  auto notes = http_request(port_, "GET", "/shell/notifications?" + token_query());
  EXPECT_EQ(json::parse(notes.body),
            json::parse(R"([{"id":1,"title":"Saved","body":"Your notes are ready","actions":[]}])"));
}

TEST_F(WebShellTest, ANotificationsButtonsAreListedAndItsAnswerComesOnceOnTheMainThread) {
  struct Answer {
    std::string text;
    bool on_main = false;
  };
  // Shared with the callbacks, which the shell may hold longer than the test body lives: TearDown
  // ends the shell only after these locals are gone.
  auto answers = std::make_shared<std::vector<Answer>>();
  auto answer_mutex = std::make_shared<std::mutex>();
  const auto answering = [&](std::string title) {
    Notification note;
    note.title = std::move(title);
    note.body = "Join now and start listening?";
    note.actions = {{.id = "calendar-accept", .label = "Join & Listen"}};
    note.on_answer = [this, answers, answer_mutex](std::string_view answer) {
      std::lock_guard lock(*answer_mutex);
      answers->push_back({std::string(answer), std::this_thread::get_id() == main_thread_id_});
    };
    return note;
  };
  ASSERT_TRUE(shell_->notify(answering("Meeting starting now")));
  ASSERT_TRUE(shell_->notify(answering("Another meeting")));
  const std::string list = "/shell/notifications?" + token_query();
  EXPECT_EQ(json::parse(http_request(port_, "GET", list).body)[0],
            json::parse(R"({"id":1,"title":"Meeting starting now","body":"Join now and start listening?",)"
                        R"("actions":[{"id":"calendar-accept","label":"Join & Listen"}]})"));

  const std::string answer = "/shell/notifications/answer?" + token_query();
  // None of these uses up a notification: id 1 is refused twice here and still takes its real
  // answer afterwards.
  const struct {
    const char* body;
    int status;
  } refused[] = {
      {R"({"id":1,"answer":"join"})", 404},  // not one of its buttons
      {R"({"id":9,"answer":"closed"})", 404},
      {R"({"id":1})", 400},
      {R"({"id":"1","answer":"closed"})", 400},
  };
  for (const auto& c : refused) EXPECT_EQ(http_request(port_, "POST", answer, {}, c.body).status, c.status) << c.body;

  EXPECT_EQ(http_request(port_, "POST", answer, {}, R"({"id":1,"answer":"calendar-accept"})").status, 200);
  // "closed" is accepted although no button has that id; it stands for a notification dismissed
  // without a choice.
  EXPECT_EQ(http_request(port_, "POST", answer, {}, R"({"id":2,"answer":"closed"})").status, 200);
  // An answered notification leaves the list and cannot be answered again.
  EXPECT_EQ(http_request(port_, "POST", answer, {}, R"({"id":1,"answer":"default"})").status, 404);
  EXPECT_EQ(json::parse(http_request(port_, "GET", list).body), json::array());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(*answer_mutex);
    return answers->size() == 2;
  }));
  // The answers are expected in the order they were posted, one for each notification, so the
  // refused repeat for id 1 has left no third entry.
  std::lock_guard lock(*answer_mutex);
  EXPECT_EQ((*answers)[0].text, "calendar-accept");
  EXPECT_EQ((*answers)[1].text, "closed");
  EXPECT_TRUE((*answers)[0].on_main && (*answers)[1].on_main);
}

}  // namespace
}  // namespace corvalune::shell
