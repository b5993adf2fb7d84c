#pragma once
// Children start with a clean signal state: no blocked signals, and SIGPIPE and SIGCHLD back at their
// defaults, whatever this process ignores or blocks on the spawning thread.

#include <spawn.h>

namespace corvalune::platform {

// Sets the mask and defaults on `attributes`; returns the spawn flags that make them apply, for the
// caller to combine with its own.
short reset_child_signals(posix_spawnattr_t& attributes);

}  // namespace corvalune::platform
