#pragma once
// A small HTTP and WebSocket client for talking to the web shell over a real socket. Every wait has a
// deadline, so a server that never answers fails the test instead of hanging it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvalune::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  int status = 0;                              // 0: no answer
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string header(const std::string& lower_name) const {
    auto found = headers.find(lower_name);
    return found == headers.end() ? std::string() : found->second;
  }
};

// One request to 127.0.0.1:`port`. Host is "127.0.0.1:<port>" unless `headers` sets it (an empty
// value leaves it out).
HttpReply http_request(std::uint16_t port, std::string_view method, std::string_view target,
                       const Headers& headers = {}, std::string_view body = {});

class BridgeClient {
 public:
  // Opens a WebSocket on `target`; a refused handshake yields its HTTP status.
  static std::expected<std::unique_ptr<BridgeClient>, int> connect(std::uint16_t port,
                                                                   std::string_view target,
                                                                   const Headers& headers);
  ~BridgeClient();
  BridgeClient(const BridgeClient&) = delete;
  BridgeClient& operator=(const BridgeClient&) = delete;

  void send(std::string_view text);
  // The next text frame; nothing when the deadline passed or the connection closed first.
  std::optional<std::string> receive(std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // The server's close code once the connection is closed; nothing when still open at the deadline.
  std::optional<std::uint16_t> wait_closed(std::chrono::milliseconds deadline = std::chrono::seconds(10));

 private:
  struct Impl;
  explicit BridgeClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvalune::testing
