/*
 * Collects a pipe's output for waiting tests: the blocking read runs without the lock, and an end
 * or a read error other than EINTR sets `closed`.
 */
#include "support/pipe_text.h"

#include <unistd.h>

#include <cerrno>

namespace corvalune::testing {

void PipeText::drain(int fd) {
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    std::lock_guard lock(mutex);
    text.append(buffer, static_cast<std::size_t>(got));
    changed.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mutex);
  closed = true;
  changed.notify_all();
}

}  // namespace corvalune::testing
