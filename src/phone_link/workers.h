#pragma once
// The threads one owner starts on demand (connections, queue steps, expiry timers): each is named, gets
// a stop token, and is joined by stop_all(). Finished threads are joined when the next one starts.

#include <functional>
#include <set>
#include <stop_token>
#include <string>

#include "base/guarded.h"
#include "base/thread_group.h"

namespace corvalune::phone_link {

class Workers {
 public:
  Workers() = default;
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // False when the owner is stopping (nothing is started then) or no thread could be had.
  bool start(std::string name, std::function<void(std::stop_token)> body);
  // Sockets that stop_all() shuts down so blocked reads end at once.
  void add_socket(int fd);
  void remove_socket(int fd);
  void stop_all();

 private:
  struct Sockets {
    std::set<int> open;
    bool stopping = false;
  };
  base::Guarded<Sockets> sockets_;
  base::ThreadGroup threads_;
};

}  // namespace corvalune::phone_link
