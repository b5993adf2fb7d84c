/*
 * Runs named threads and tracks the sockets they may block on, so that stopping can wake them
 * before joining.
 */
#include "phone_link/workers.h"

#include <utility>

#include <sys/socket.h>

#include "base/ignore_failure.h"

namespace corvalune::phone_link {

Workers::~Workers() {
  stop_all();
}

bool Workers::start(std::string name, std::function<void(std::stop_token)> body) {
  return threads_.spawn(std::move(name), std::move(body)).has_value();
}

void Workers::add_socket(int fd) {
  sockets_.with_locked([&](Sockets& sockets) {
    sockets.open.insert(fd);
    // A socket added after stop_all() went through the set would be missed there, so it is shut
    // down here at once.
    if (sockets.stopping) ::shutdown(fd, SHUT_RDWR);
  });
}

void Workers::remove_socket(int fd) {
  sockets_.with_locked([&](Sockets& sockets) { sockets.open.erase(fd); });
}

void Workers::stop_all() {
  // Sockets come first: joining before the shutdown would wait on threads still blocked in a read.
  // The descriptors are only shut down, not closed; closing stays with their owners.
  base::ignore_failure(sockets_.try_with_locked([](Sockets& sockets) {
    sockets.stopping = true;
    for (int fd : sockets.open) ::shutdown(fd, SHUT_RDWR);
  }),
                       "with a failed list the blocked reads end at their own time-outs");
  threads_.stop_and_join();
}

}  // namespace corvalune::phone_link
