#include "phone_link/workers.h"

#include <atomic>

#include <sys/socket.h>

#include "base/thread.h"

namespace corvalune::phone_link {

struct Workers::Entry {
  std::atomic<bool> done{false};
  std::unique_ptr<base::NamedThread> thread;
};

Workers::Workers() = default;
Workers::~Workers() {
  stop_all();
}

bool Workers::start(std::string name, std::function<void(std::stop_token)> body) {
  std::vector<std::shared_ptr<Entry>> finished;
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  std::erase_if(entries_, [&](const std::shared_ptr<Entry>& entry) {
    if (!entry->done.load(std::memory_order_acquire)) return false;
    finished.push_back(entry);
    return true;
  });
  for (auto& entry : finished) entry->thread->join();
  auto entry = std::make_shared<Entry>();
  entry->thread = std::make_unique<base::NamedThread>(
      std::move(name), [body = std::move(body), raw = entry.get()](std::stop_token stop) {
        body(stop);
        raw->done.store(true, std::memory_order_release);
      });
  entries_.push_back(std::move(entry));
  return true;
}

void Workers::add_socket(int fd) {
  std::lock_guard lock(mutex_);
  sockets_.insert(fd);
  if (stopping_) ::shutdown(fd, SHUT_RDWR);
}

void Workers::remove_socket(int fd) {
  std::lock_guard lock(mutex_);
  sockets_.erase(fd);
}

void Workers::stop_all() {
  std::vector<std::shared_ptr<Entry>> entries;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
    entries.swap(entries_);
  }
  for (auto& entry : entries) entry->thread->request_stop();
  for (auto& entry : entries) entry->thread->join();
}

}  // namespace corvalune::phone_link
