#pragma once
// The threads one owner starts on demand (connections, queue steps, expiry timers): each is named, gets
// a stop token, and is joined by stop_all(). Finished threads are joined when the next one starts.

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

namespace corvalune::phone_link {

class Workers {
 public:
  Workers();
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // False when the owner is stopping (nothing is started then).
  bool start(std::string name, std::function<void(std::stop_token)> body);
  // Sockets that stop_all() shuts down so blocked reads end at once.
  void add_socket(int fd);
  void remove_socket(int fd);
  void stop_all();

 private:
  struct Entry;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Entry>> entries_;
  std::set<int> sockets_;
  bool stopping_ = false;
};

}  // namespace corvalune::phone_link
