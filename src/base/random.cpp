#include "base/random.h"

#include "base/sha256.h"

#include <cerrno>
#include <system_error>

#include <sys/random.h>

namespace corvalune::base {

Result<void> fill_random(void* out, std::size_t size) {
  auto* at = static_cast<unsigned char*>(out);
  std::size_t filled = 0;
  while (filled < size) {
    // Large requests may come back in parts, and a wait for seeding may be interrupted by a signal.
    const ssize_t got = ::getrandom(at + filled, size - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(uncoded, errno_text(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  return ok();
}

Result<std::string> random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  TRY(fill_random(bytes.data(), bytes.size()));
  return bytes;
}

Result<std::string> random_hex(std::size_t count) {
  return to_hex(TRY(random_bytes(count)));
}

}  // namespace corvalune::base
