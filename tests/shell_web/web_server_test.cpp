// The web shell's transport over real sockets: what pages that stop reading may hold.

#include "shell/web_server.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <cerrno>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "support/descriptors.h"
#include "support/loopback_listener.h"
#include "support/wait.h"
#include "support/web_client.h"

namespace corvalune::shell::web {
namespace {

using namespace std::chrono_literals;
using corvalune::testing::eventually;

// A page that opens its bridge and then never reads again. Its receive buffer is kept small, so what
// the server sends it piles up in the server's outbox instead of the kernel's buffers.
class SilentPage {
 public:
  explicit SilentPage(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    if (!testing::connect_to_loopback(fd_, port)) return;
    const std::string request = fmt::format(
        "GET /silent HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
        port);
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return;
    // The answer's head, one byte at a time so that nothing after it is read.
    std::string head;
    char byte = 0;
    while (!head.ends_with("\r\n\r\n") && head.size() < 4096 && wait_readable(10s) && ::recv(fd_, &byte, 1, 0) == 1) {
      head.push_back(byte);
    }
    upgraded_ = head.starts_with("HTTP/1.1 101");
  }
  ~SilentPage() { ::close(fd_); }
  SilentPage(const SilentPage&) = delete;
  SilentPage& operator=(const SilentPage&) = delete;

  bool upgraded() const { return upgraded_; }

  // Reads what is left until the server has let go (end of stream or reset).
  bool dropped_by_server(std::chrono::milliseconds deadline) {
    char chunk[65536];
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
      if (!wait_readable(10ms)) continue;
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return true;
    }
    return false;
  }

 private:
  bool wait_readable(std::chrono::milliseconds deadline) {
    pollfd watch{fd_, POLLIN, 0};
    return ::poll(&watch, 1, static_cast<int>(deadline.count())) == 1;
  }

  int fd_;
  bool upgraded_ = false;
};

struct Opened {
  std::mutex mutex;
  std::vector<ConnectionId> silent;
  std::vector<ConnectionId> reading;
  std::set<ConnectionId> closed;
};

TEST(WebServerTest, PagesThatStopReadingAreDroppedWithinOneTotalBoundWhileAReadingPageKeepsItsEvents) {
  constexpr OutboxLimits kLimits{.per_connection = 512 * 1024, .total = 2 * 1024 * 1024};
  constexpr int kSilentPages = 16;
  auto bound = WebServer::bind(0, kLimits);
  ASSERT_TRUE(bound) << bound.error();
  std::shared_ptr<WebServer> server = *bound;
  auto opened = std::make_shared<Opened>();
  ServerHooks hooks;
  hooks.route = [](const HttpRequest& request) -> Route {
    return UpgradeTo{request.target == "/silent" ? "silent" : "reading"};
  };
  hooks.authenticated = [](const HttpRequest&) { return true; };
  hooks.on_open = [opened](ConnectionId id, const std::string& window) {
    std::lock_guard lock(opened->mutex);
    (window == "silent" ? opened->silent : opened->reading).push_back(id);
    return true;
  };
  hooks.on_message = [](ConnectionId, std::string) {};
  hooks.on_close = [opened](ConnectionId id) {
    std::lock_guard lock(opened->mutex);
    opened->closed.insert(id);
  };
  ASSERT_TRUE(server->start(std::move(hooks)));

  std::vector<std::unique_ptr<SilentPage>> silent;
  for (int i = 0; i < kSilentPages; ++i) {
    silent.push_back(std::make_unique<SilentPage>(server->port()));
    ASSERT_TRUE(silent.back()->upgraded());
  }
  auto reader = testing::BridgeClient::connect(server->port(), "/reading", {});
  ASSERT_TRUE(reader);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(opened->mutex);
    return opened->silent.size() == kSilentPages && opened->reading.size() == 1;
  }));
  std::vector<ConnectionId> everyone = opened->silent;
  everyone.push_back(opened->reading.front());

  // The same state events to every page, round after round, until every silent page is gone; the
  // reading page takes each round's event before the next one is sent.
  const auto all_silent_closed = [&] {
    std::lock_guard lock(opened->mutex);
    return std::ranges::all_of(opened->silent, [&](ConnectionId id) { return opened->closed.contains(id); });
  };
  std::size_t most_queued = 0;
  int round = 0;
  for (; round < 2000 && !all_silent_closed(); ++round) {
    std::string event = fmt::format(R"({{"event":"corvalune://state","payload":{{"round":{},"pad":"{}"}}}})",
                                    round, std::string(16 * 1024, 'x'));
    for (ConnectionId id : everyone) server->send(id, event);
    auto received = (*reader)->receive();
    ASSERT_TRUE(received) << "round " << round;
    ASSERT_EQ(*received, event);
    most_queued = std::max(most_queued, server->queued_bytes());
  }
  EXPECT_TRUE(all_silent_closed()) << "after " << round << " rounds";
  EXPECT_LE(most_queued, kLimits.total);
  EXPECT_GT(most_queued, kLimits.total / 2) << "the silent pages never filled their outboxes";
  for (auto& page : silent) EXPECT_TRUE(page->dropped_by_server(10s));
  // Their frames are freed; the reading page is still served.
  EXPECT_TRUE(eventually([&] { return server->queued_bytes() == 0; }));
  {
    std::lock_guard lock(opened->mutex);
    EXPECT_FALSE(opened->closed.contains(opened->reading.front()));
  }
  server->send(opened->reading.front(), R"({"event":"marker"})");
  EXPECT_EQ((*reader)->receive(), R"({"event":"marker"})");
  server->stop();
}

TEST(WebServerTest, RunningOutOfDescriptorsOnlyPausesTheListener) {
  auto bound = WebServer::bind(0);
  ASSERT_TRUE(bound) << bound.error();
  std::shared_ptr<WebServer> server = *bound;
  ServerHooks hooks;
  hooks.route = [](const HttpRequest& request) -> Route { return HttpResponse{200, {}, request.target}; };
  hooks.authenticated = [](const HttpRequest&) { return true; };
  ASSERT_TRUE(server->start(std::move(hooks)));
  const testing::ThreadWatch io("corvalune-web");
  ASSERT_TRUE(io.found());
  const testing::TcpAcceptQueue queue(server->port());
  ASSERT_TRUE(queue.readable());
  const int waiting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(waiting, 0);
  {
    // The page connects while the listener's accept fails for want of a descriptor.
    testing::DescriptorsTaken taken;
    ASSERT_TRUE(taken.full());
    ASSERT_TRUE(testing::connect_to_loopback(waiting, server->port()));
    ASSERT_TRUE(eventually([&] { return queue.holds_one() && io.asleep(); }));
  }

  // The connection that came meanwhile is answered, and so is a later one.
  const std::string request =
      fmt::format("GET /waited HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", server->port());
  ASSERT_EQ(::send(waiting, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  const timeval patience{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(waiting, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  std::string answer;
  char chunk[4096];
  for (ssize_t got; (got = ::recv(waiting, chunk, sizeof chunk, 0)) > 0;)
    answer.append(chunk, static_cast<std::size_t>(got));
  ::close(waiting);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n/waited")) << answer;
  const auto later = testing::http_request(server->port(), "GET", "/later");
  EXPECT_EQ(later.status, 200);
  EXPECT_EQ(later.body, "/later");
  server->stop();
}

}  // namespace
}  // namespace corvalune::shell::web
