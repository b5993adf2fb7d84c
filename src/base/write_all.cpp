/*
 * Hands the unwritten rest to a writer again and again until nothing is left, with a descriptor
 * form that supplies write or send as that writer.
 */
#include "base/write_all.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace corvalune::base {

Result<void> write_all(std::string_view bytes, const std::function<ssize_t(std::string_view)>& write_some) {
  // An empty buffer succeeds without one call; with 10 bytes and 4 taken, the next round offers
  // the last 6.
  while (!bytes.empty()) {
    const ssize_t wrote = write_some(bytes);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return fail(uncoded, errno_text(errno));
    }
    if (wrote == 0) return fail(uncoded, "failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return ok();
}

Result<void> write_all(int fd, std::string_view bytes, WriteMode mode) {
  return write_all(bytes, [fd, mode](std::string_view rest) {
    return mode == WriteMode::send ? ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL)
                                   : ::write(fd, rest.data(), rest.size());
  });
}

}  // namespace corvalune::base
