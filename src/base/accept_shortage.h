#pragma once
// An accept() that failed for want of descriptors or kernel memory: the connection stays queued and the
// listening socket readable, so trying again at once fails again at once. A listener that meets one rests
// a moment and tries again, neither spinning on it nor giving its service up.

#include <cerrno>

namespace corvalune::base {

inline bool accept_short_of_resources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace corvalune::base
