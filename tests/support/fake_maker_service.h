#pragma once
// A fake of the maker's release, telemetry and support services on 127.0.0.1 (port 0): plain HTTP/1.1,
// one request per connection. Each path answers its scripted reply (404 when none); every request is
// recorded with its method, path, headers and body. Point the application at it with the three base
// addresses of base::Environment (release_base_url, telemetry_base_url, support_base_url).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvalune::testing {

class FakeMakerService {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
  };
  struct Recorded {
    std::string method;
    std::string path;
    std::string headers;  // the raw header block, lower-cased names kept as sent
    std::string body;
  };

  FakeMakerService();
  ~FakeMakerService();
  FakeMakerService(const FakeMakerService&) = delete;
  FakeMakerService& operator=(const FakeMakerService&) = delete;

  // "http://127.0.0.1:<port>".
  std::string base_url() const;
  void set_reply(const std::string& path, Reply reply);
  std::vector<Recorded> requests() const;
  // Waits until `count` requests to `path` arrived or `timeout` passed; the requests to it so far.
  std::vector<Recorded> wait_for(const std::string& path, std::size_t count,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  void serve();
  void answer(int client);

  int socket_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::map<std::string, Reply> replies_;
  std::vector<Recorded> requests_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace corvalune::testing
