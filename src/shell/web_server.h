#pragma once
// The web shell's transport: an HTTP/1.1 and WebSocket listener on 127.0.0.1 with one named I/O
// thread ("corvalune-web"). It knows nothing of tokens, windows or commands: every request goes to the
// `route` hook, which answers it or turns it into a bridge connection, and bridge frames go to the
// other hooks. All hooks run on the I/O thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"

namespace corvalune::shell::web {

using ConnectionId = std::uint64_t;

struct HttpRequest {
  std::string method;
  std::string target;  // path with query, as sent
  std::string host;
  std::string origin;
  std::string cookie;
  std::string authorization;
  std::string body;
  bool websocket_upgrade = false;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Accept the request's WebSocket upgrade as a bridge connection of this window.
struct UpgradeTo {
  std::string window_id;
};

using Route = std::variant<HttpResponse, UpgradeTo>;

struct ServerHooks {
  std::function<Route(const HttpRequest&)> route;
  // Whether a request carries the launch token. A connection counts as unproven until one of its
  // requests does; unproven connections share a smaller part of the connection budget, so a local
  // process without the token cannot crowd the real pages out.
  std::function<bool(const HttpRequest&)> authenticated;
  // A bridge connection is open; returning false closes it again (its window went away meanwhile).
  std::function<bool(ConnectionId, const std::string& window_id)> on_open;
  std::function<void(ConnectionId, std::string text)> on_message;
  std::function<void(ConnectionId)> on_close;
};

// What the bridge connections may hold in frames not yet written: a page that stops reading keeps its
// frames queued here, so each page and all of them together are bounded. A page whose frames would pass
// its own bound, or the largest one when the total would pass its bound, is dropped and its frames freed.
struct OutboxLimits {
  std::size_t per_connection = 64 * 1024 * 1024;
  std::size_t total = 128 * 1024 * 1024;
};

class WebServer {
 public:
  // Close code sent to a page whose window was closed.
  static constexpr std::uint16_t kWindowClosed = 4000;
  // Close code for a connection that sent a frame the shell cannot answer (invalid frame payload data).
  static constexpr std::uint16_t kRefusedFrame = 1007;
  // Close code and reason for a page whose bridge was closed to let a newer page in, once more pages were
  // open than the shell serves at once (the one that spoke last the longest ago goes).
  static constexpr std::uint16_t kTooManyPages = 4001;
  static constexpr std::string_view kTooManyPagesText =
      "Corvalune closed this page's connection: too many of its pages were open. Reload the page to use "
      "it again.";

  // Binds 127.0.0.1:`port` (0: a free port); nothing is served before start().
  static Result<std::shared_ptr<WebServer>> bind(std::uint16_t port, OutboxLimits limits = {});
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  std::uint16_t port() const;
  // The bytes queued in every bridge connection's outbox now (tests).
  std::size_t queued_bytes() const;
  // Starts accepting on the I/O thread.
  Result<void> start(ServerHooks hooks);
  // Queues a text frame to a bridge connection; from any thread. Unknown or closed: dropped.
  void send(ConnectionId connection, std::string text);
  // Closes a bridge connection with a short reason for the page (at most 123 bytes are sent); from any
  // thread.
  void close(ConnectionId connection, std::uint16_t code, std::string reason = {});
  // Closes every connection, stops and joins the I/O thread; no hook runs afterwards. Idempotent.
  void stop();

  struct Impl;  // the Beast side, in web_server.cpp

 private:
  explicit WebServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvalune::shell::web
