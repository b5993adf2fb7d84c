#pragma once
// The running application as commands and services see it: the shell, and the managed state objects,
// each registered once by type at assembly or start-up and found by type from then on.

#include <any>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace corvalune::shell {
class Shell;
}

namespace corvalune::lib {

class App {
 public:
  App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Registers a state object; each type is registered exactly once (a second registration of the same
  // type is ignored and returns false).
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    std::lock_guard lock(mutex_);
    return states_.try_emplace(std::type_index(typeid(T)), std::move(state)).second;
  }

  // The registered object of type T, or null when none is registered (yet).
  template <class T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lock(mutex_);
    auto found = states_.find(std::type_index(typeid(T)));
    if (found == states_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(found->second);
  }

  void set_shell(shell::Shell* shell) { shell_ = shell; }
  // The shell; present from assembly on.
  shell::Shell& shell() const { return *shell_; }
  bool has_shell() const { return shell_ != nullptr; }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::any> states_;
  shell::Shell* shell_ = nullptr;
};

}  // namespace corvalune::lib
