#pragma once
// The start-up gate: set once when start-up stops on a storage failure and never cleared while the
// process lives. Registered as a managed state object; the command guard refuses every call while it
// is set.

#include <atomic>

namespace corvalune::storage_startup {

class Gate {
 public:
  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  bool blocked() const { return blocked_.load(std::memory_order_acquire); }
  void block() { blocked_.store(true, std::memory_order_release); }

 private:
  std::atomic<bool> blocked_{false};
};

}  // namespace corvalune::storage_startup
