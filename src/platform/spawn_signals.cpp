/*
 * Fills a set of spawn attributes with an empty signal mask and default actions for two signals,
 * and returns the flags without which posix_spawn ignores both.
 */
#include "platform/spawn_signals.h"

#include <csignal>

namespace corvalune::platform {

short reset_child_signals(posix_spawnattr_t& attributes) {
  sigset_t empty;
  sigset_t defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigmask(&attributes, &empty);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  return POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
}

}  // namespace corvalune::platform
