#pragma once
// A model hub on 127.0.0.1 (port 0) for the download tests: plain HTTP/1.1, one request per connection,
// files served by exact request target, every request recorded. A file's body can be held part way until
// the test releases it, HEAD answers can leave out their Content-Length, and a target can redirect.

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvalune::testing {

class ModelServer {
 public:
  ModelServer();
  ~ModelServer();
  ModelServer(const ModelServer&) = delete;
  ModelServer& operator=(const ModelServer&) = delete;

  // "http://127.0.0.1:<port>", without a trailing slash.
  std::string base_address() const;

  // Serves `body` for the request target `target` ("/a/b?c"); other targets answer 404.
  void serve(const std::string& target, std::string body);
  void omit_head_length(bool omit);
  // HEAD and GET `target` answer "302 Found" with `location` (absolute or relative).
  void redirect(const std::string& target, std::string location);
  // GET `target` sends its first `bytes` bytes, then waits for release().
  void hold(const std::string& target, std::size_t bytes);
  void release();

  // "HEAD /target" or "GET /target", in arrival order.
  std::vector<std::string> requests() const;
  void clear_requests();

 private:
  void accept_loop();
  void answer(int connection);

  int listener_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::string> redirects_;
  std::optional<std::pair<std::string, std::size_t>> hold_;
  bool held_ = false;
  bool stopping_ = false;
  bool omit_head_length_ = false;
  std::vector<std::string> requests_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace corvalune::testing
