// The loopback sign-in listener through real sockets: which requests count as the callback, what the
// browser is answered, and how a wait ends (code, refusal, cancellation, closing, deadline).

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "base/base64.h"
#include "base/sha256.h"
#include "integrations/oauth_loopback.h"
#include "support/descriptors.h"
#include "support/loopback_listener.h"
#include "support/wait.h"

namespace corvalune::integrations {
namespace {

using namespace std::chrono_literals;
using oauth_loopback::ProviderNames;
using oauth_loopback::WaitLimits;
using testing::eventually;

const ProviderNames kNames{.brand = "Atlassian", .display_name = "Jira"};
constexpr std::string_view kState = "s7ate";

// Sends `bytes` to the listener and gives back everything it answers before closing.
std::string talk(std::uint16_t port, std::string_view bytes, bool close_write = false) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // A browser gives up on a page that does not answer.
  const timeval patience{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return "<no connection>";
  }
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (close_write) ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
    answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

std::string get(std::uint16_t port, std::string_view target) {
  return talk(port, "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

// Local clients that hold the callback port: each connects and sends a request one byte at a time
// (or nothing at all), connecting again whenever it is dropped, until stopped or for a minute at most.
class Tricklers {
 public:
  Tricklers(std::uint16_t port, int trickling, int silent) {
    for (int i = 0; i < trickling + silent; ++i) {
      threads_.emplace_back([this, port, trickle = i < trickling] {
        const std::string request = "GET /oauth/callback?state=guess&code=guess HTTP/1.1\r\n";
        const auto give_up = std::chrono::steady_clock::now() + 60s;
        while (!stop_ && std::chrono::steady_clock::now() < give_up) {
          const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
          sockaddr_in address{};
          address.sin_family = AF_INET;
          address.sin_port = htons(port);
          ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
          if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            ++connected_;
            // Never the line end: the request stays one byte short of complete.
            for (std::size_t sent = 0; !stop_ && std::chrono::steady_clock::now() < give_up; ++sent) {
              if (trickle && ::send(fd, &request[sent % (request.size() - 2)], 1, MSG_NOSIGNAL) != 1) break;
              if (trickle) ++bytes_;
              char sink;
              // The pace of the trickle, and the moment a drop is noticed.
              pollfd dropped{fd, POLLIN, 0};
              if (::poll(&dropped, 1, 200) > 0 && ::recv(fd, &sink, 1, MSG_DONTWAIT) <= 0) break;
            }
          }
          ::close(fd);
        }
      });
    }
  }
  ~Tricklers() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
  }
  // Whether every client is connected and the trickling ones have sent a few bytes each.
  bool holding(int clients) const { return connected_ >= clients && bytes_ >= 3 * clients; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> connected_{0};
  std::atomic<int> bytes_{0};
  std::vector<std::thread> threads_;
};

struct Waiting {
  oauth_loopback::Listener listener = oauth_loopback::listen().value();
  std::atomic<bool> closing{false};
  std::atomic<bool> cancelled{false};
  std::future<Result<std::string, oauth_loopback::WaitError>> result;

  explicit Waiting(std::string state = std::string(kState),
                   WaitLimits limits = {.deadline = 900s, .poll = 100ms, .receive_timeout = 300ms}) {
    result = std::async(std::launch::async, [this, state, limits] {
      pthread_setname_np(pthread_self(), "loopback-wait");
      return oauth_loopback::wait_for_callback(
          listener, state, kNames, closing, [this] { return cancelled.load(); }, limits);
    });
  }
  bool still_waiting() { return result.wait_for(150ms) == std::future_status::timeout; }
};

TEST(LoopbackSignIn, TheCallbackWithOurStateEndsTheWaitOnAnyPath) {
  Waiting waiting;
  const std::uint16_t port = waiting.listener.port;
  EXPECT_EQ(waiting.listener.redirect_uri, "http://127.0.0.1:" + std::to_string(port) + "/oauth/callback");

  // Side requests carry none of the callback's keys: answered 404, and the wait goes on.
  for (const char* target : {"/favicon.ico", "/oauth/callback", "/oauth/callback?other=1"})
    EXPECT_EQ(get(port, target), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(waiting.still_waiting());

  // The path is not compared, and the last of a repeated key counts.
  const std::string accepted = get(port, "/x?state=wrong&code=the+code&state=s7ate");
  EXPECT_TRUE(accepted.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"));
  EXPECT_NE(accepted.find("Cache-Control: no-store, max-age=0\r\n"), std::string::npos);
  EXPECT_NE(accepted.find("Content-Security-Policy: default-src 'none';"), std::string::npos);
  EXPECT_NE(accepted.find("Atlassian authorization was received."), std::string::npos);
  auto code = waiting.result.get();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, "the code");
  // The listener is gone with the attempt: a second callback finds nobody.
}

TEST(LoopbackSignIn, CallbacksThatEndTheWaitWithoutACode) {
  using oauth::TokenRefusal;
  struct Case {
    std::string query;
    std::string error;
    TokenRefusal kind = TokenRefusal::other;
  };
  const Case cases[] = {
      // Another state, or none, ends the attempt whatever else the callback carries.
      {"state=other&code=c2", "Atlassian authorization state did not match. Try Connect again."},
      {"code=c3", "Atlassian authorization state did not match. Try Connect again."},
      {"state=&error=access_denied", "Atlassian authorization state did not match. Try Connect again."},
      {"state=s7ate&error=access_denied&error_description=The+user+said+no",
       "Atlassian authorization was not granted: access_denied: The user said no"},
      {"state=s7ate&error=", "Atlassian authorization was not granted: unknown OAuth error"},
      {"state=s7ate&code=", "Atlassian authorization code was missing."},
      // The provider's own codes tell what the caller says next: the administrator must consent, or the
      // user declined the permission.
      {"state=s7ate&error=access_denied&error_description=AADSTS90094%3A+Admin+consent+is+required",
       "Atlassian authorization was not granted: access_denied: AADSTS90094: Admin consent is required",
       TokenRefusal::admin_required},
      {"state=s7ate&error=access_denied&error_description=AADSTS65004%3A+User+declined+to+consent",
       "Atlassian authorization was not granted: access_denied: AADSTS65004: User declined to consent",
       TokenRefusal::permission_refused},
  };
  for (const auto& c : cases) {
    Waiting waiting;
    const std::string answer = get(waiting.listener.port, "/oauth/callback?" + c.query);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request")) << c.query;
    EXPECT_NE(answer.find("Return to Corvalune and try Connect Jira again."), std::string::npos) << c.query;
    EXPECT_EQ(answer.find("access_denied"), std::string::npos);  // the page never shows the error itself
    auto result = waiting.result.get();
    ASSERT_FALSE(result) << c.query;
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_EQ(result.error().code, c.kind) << c.query;
    EXPECT_TRUE(result.error().details.by_callback);
  }
}

TEST(LoopbackSignIn, ARelayedStateMustMatchWithItsPort) {
  {
    Waiting waiting("token.4242");
    EXPECT_TRUE(
        get(waiting.listener.port, "/oauth/callback?state=token.4243&code=c").starts_with("HTTP/1.1 400"));
    EXPECT_EQ(waiting.result.get().error().message(), "Atlassian authorization state did not match. Try Connect again.");
  }
  Waiting waiting("token.4242");
  EXPECT_TRUE(
      get(waiting.listener.port, "/oauth/callback?state=token.4242&code=c").starts_with("HTTP/1.1 200"));
  EXPECT_EQ(waiting.result.get().value(), "c");
}

TEST(LoopbackSignIn, SilentAndGarbledClientsAreDroppedAndTheWaitGoesOn) {
  Waiting waiting;
  const std::uint16_t port = waiting.listener.port;
  // Connects and says nothing: dropped after the receive time-out, unanswered.
  EXPECT_EQ(talk(port, ""), "");
  EXPECT_EQ(talk(port, "GET /oauth/callback?state=s7ate&code=\xff\xfe HTTP/1.1\r\n\r\n"), "");
  EXPECT_EQ(talk(port, "GARBAGE\r\n\r\n"), "");
  EXPECT_TRUE(waiting.still_waiting());
  waiting.cancelled = true;
  EXPECT_EQ(waiting.result.get().error().message(), "Atlassian authorization was cancelled.");
}

TEST(LoopbackSignIn, AWaitEndsOnClosingCancellationOrItsDeadline) {
  {
    Waiting waiting;
    waiting.closing = true;
    auto result = waiting.result.get();
    EXPECT_EQ(result.error().message(), "Atlassian authorization was cancelled because Corvalune is closing.");
    EXPECT_FALSE(result.error().details.by_callback);
  }
  {
    Waiting waiting(std::string(kState), {.deadline = 300ms, .poll = 100ms, .receive_timeout = 5s});
    auto result = waiting.result.get();
    EXPECT_EQ(result.error().message(), "Atlassian authorization timed out. Try Connect again.");
    EXPECT_FALSE(result.error().details.by_callback);
  }
}

TEST(LoopbackSignIn, TricklingClientsDelayNeitherTheBrowsersCallbackNorACancel) {
  // Real limits: a five-second allowance per request that the tricklers stay inside byte by byte.
  const WaitLimits limits{.deadline = 20s, .poll = 100ms, .receive_timeout = 5s};
  {
    Waiting waiting(std::string(kState), limits);
    Tricklers tricklers(waiting.listener.port, 2, 1);
    ASSERT_TRUE(eventually([&] { return tricklers.holding(2); }));
    // The browser's callback is answered, and ends the wait with its code, long before either the
    // browser or the wait would give up.
    const std::string answer = get(waiting.listener.port, "/oauth/callback?state=s7ate&code=real");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer.substr(0, 40);
    ASSERT_EQ(waiting.result.wait_for(limits.deadline), std::future_status::ready);
    EXPECT_EQ(waiting.result.get().value(), "real");
  }
  {
    Waiting waiting(std::string(kState), limits);
    Tricklers tricklers(waiting.listener.port, 2, 1);
    ASSERT_TRUE(eventually([&] { return tricklers.holding(2); }));
    // A cancel ends the wait as such, not at its deadline nor whenever the tricklers stop.
    waiting.cancelled = true;
    ASSERT_EQ(waiting.result.wait_for(limits.deadline), std::future_status::ready);
    EXPECT_EQ(waiting.result.get().error().message(), "Atlassian authorization was cancelled.");
  }
}

TEST(LoopbackSignIn, RunningOutOfDescriptorsOnlyPausesTheWait) {
  Waiting waiting;
  const std::uint16_t port = waiting.listener.port;
  const testing::ThreadWatch waiter("loopback-wait");
  ASSERT_TRUE(waiter.found());
  const testing::TcpAcceptQueue queue(port);
  ASSERT_TRUE(queue.readable());
  const int browser = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(browser, 0);
  {
    // The browser connects while the wait's accept fails for want of a descriptor.
    testing::DescriptorsTaken taken;
    ASSERT_TRUE(taken.full());
    ASSERT_TRUE(testing::connect_to_loopback(browser, port));
    ASSERT_TRUE(eventually([&] { return queue.holds_one() && waiter.asleep(); }));
  }

  // The wait goes on: the request that came meanwhile is answered, and a later callback ends the wait.
  const std::string request = "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(browser, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  const timeval patience{10, 0};
  ::setsockopt(browser, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(browser, buffer, sizeof buffer, 0)) > 0;)
    answer.append(buffer, static_cast<std::size_t>(n));
  ::close(browser);
  EXPECT_EQ(answer, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(get(port, "/oauth/callback?state=s7ate&code=later").starts_with("HTTP/1.1 200 OK"));
  auto code = waiting.result.get();
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(*code, "later");
}

TEST(LoopbackSignIn, StateAndPkceValues) {
  const std::string state = oauth::random_token(24).value();
  EXPECT_EQ(state.size(), 32u);
  EXPECT_EQ(state.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(state, oauth::random_token(24).value());
  const auto pkce = oauth::make_pkce().value();
  EXPECT_EQ(pkce.verifier.size(), 64u);
  EXPECT_EQ(pkce.challenge.size(), 43u);
  // RFC 7636, appendix B.
  EXPECT_EQ(oauth::pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(LoopbackSignIn, ALinkOfferedWhenNoBrowserOpensIsWithdrawnAfterwards) {
  std::vector<std::string> events;
  oauth::BrowserHost host{
      .open_url = [](std::string_view) -> Result<void> { return fail(uncoded, std::string("no browser")); },
      .emit_to_main = [&](std::string payload) { events.push_back(std::move(payload)); },
      .return_from_browser = {}};
  {
    auto pending = oauth::open_authorization_page(host, "Slack", "https://slack.example/authorize?x=1");
    EXPECT_TRUE(pending->offered());
    EXPECT_EQ(events,
              (std::vector<std::string>{
                  R"({"brand":"Slack","url":"https://slack.example/authorize?x=1","offered":true})"}));
  }
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], R"({"brand":"Slack","url":"https://slack.example/authorize?x=1","offered":false})");
}

}  // namespace
}  // namespace corvalune::integrations
