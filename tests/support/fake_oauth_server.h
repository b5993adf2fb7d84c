#pragma once
// A fake OAuth authorisation and token server, and provider API, over HTTPS on 127.0.0.1 (port 0), with a
// test CA generated for it (OpenSSL): the CA's certificate is written to a PEM file that the application
// is pointed at (CORVALUNE_PROVIDER_CA_FILE), and the server's certificate (for the IP 127.0.0.1) is signed
// by it. One request per connection, served in arrival order; every request is recorded.
//
// Built-in paths besides the scripted replies:
//   GET …/authorize redirects (302) to its redirect_uri with "code" and the "state" it was given, the way a
//                   provider's consent page does once the user agreed;
//   GET /relay      the maker's relay page: redirects to http://127.0.0.1:{port}/oauth/callback with the
//                   query unchanged, the port taken from the state after its last full stop.
// A test opener that follows the authorisation URL through these redirects plays the user's browser.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corvalune::testing {

class FakeOAuthServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    // Held back this long before answering (to overlap concurrent callers).
    std::chrono::milliseconds delay{0};
  };
  // A reply with every member named (aggregate initialisers must name them all here).
  static Reply reply(int status, std::string body, std::string content_type = "application/json",
                     std::vector<std::pair<std::string, std::string>> headers = {},
                     std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    return Reply{status, std::move(body), std::move(content_type), std::move(headers), delay};
  }
  struct Recorded {
    std::string method;
    std::string path;   // without the query
    std::string query;  // as sent
    std::string headers;
    std::string body;
  };

  // Writes the CA to `ca_file` when given, else to a file of its own beside the temporary folder.
  explicit FakeOAuthServer(std::optional<std::string> ca_file = std::nullopt);
  ~FakeOAuthServer();
  FakeOAuthServer(const FakeOAuthServer&) = delete;
  FakeOAuthServer& operator=(const FakeOAuthServer&) = delete;

  // "https://127.0.0.1:<port>".
  std::string base_url() const;
  const std::string& ca_file() const { return ca_file_; }

  // The reply of a path (its query ignored) from now on.
  void set_reply(const std::string& path, Reply reply);
  // A reply used once, before the path's standing reply.
  void push_reply(const std::string& path, Reply reply);
  // Answers what the scripted replies do not: a fake provider's own paths. None falls through to the
  // standing replies and the built-in paths.
  using Router = std::function<std::optional<Reply>(const Recorded& request)>;
  void set_router(Router router);
  // Hears each request once it is recorded and before its reply is sent, so what it writes down is there
  // by the time the caller has its answer.
  using Recorder = std::function<void(const Recorded& request)>;
  void set_recorder(Recorder recorder);
  // The code /authorize hands out ("fake-code" unless set).
  void set_authorization_code(std::string code);

  std::vector<Recorded> requests() const;
  std::vector<Recorded> requests_to(const std::string& path) const;
  // Waits until `count` requests to `path` arrived or `timeout` passed; those requests.
  std::vector<Recorded> wait_for(const std::string& path, std::size_t count,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // "key=value&…" decoded into pairs (for checking recorded queries and form bodies).
  static std::map<std::string, std::string> decode_form(const std::string& text);

 private:
  struct Tls;
  void serve();
  void answer(int client);
  Reply reply_for(const Recorded& request);

  std::unique_ptr<Tls> tls_;
  std::string ca_file_;
  bool own_ca_file_ = false;
  int socket_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::map<std::string, Reply> replies_;
  std::map<std::string, std::deque<Reply>> queued_;
  std::string code_ = "fake-code";
  Router router_;
  Recorder recorder_;
  std::vector<Recorded> requests_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace corvalune::testing
