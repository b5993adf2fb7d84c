#pragma once
// One running application per user. The first process takes a lock file and listens on a local socket
// beside it (in $XDG_RUNTIME_DIR, else a private folder /tmp/corvalune-<uid>); a later launch finds the
// lock taken, hands its arguments to the first one as one JSON line ({"args": [...]}) and exits. Deep
// links arrive this way: the desktop starts a second process with "pelmar-corvalune://open".
// Only peers of the same user are heard (SO_PEERCRED), in both directions.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment_fwd.h"
#include "base/result.h"

namespace corvalune::base {
class NamedThread;
}

namespace corvalune::platform {

// The per-user folder for the lock and the socket: $XDG_RUNTIME_DIR when it is an absolute path to a
// private folder of this user, else /tmp/corvalune-<uid> (created 0700; refused when it exists with
// another owner or looser permissions). `runtime_dir` is XDG_RUNTIME_DIR.
Result<std::filesystem::path> single_instance_dir(const base::Variable& runtime_dir);

class SingleInstance {
 public:
  enum class Role { primary, secondary };
  using LaunchHandler = std::function<void(std::vector<std::string> args)>;
  // What the first instance tells a second launch besides taking it: the address its pages are served
  // at, when they are served to a browser.
  using AddressReader = std::function<std::optional<std::string>()>;

  // Takes the guard `name` (ASCII letters, digits, ".", "-", "_"; at most 64) in `dir` (the
  // application's is single_instance_dir(); tests use a private folder of their own).
  static Result<std::unique_ptr<SingleInstance>> acquire(std::string_view name, std::filesystem::path dir);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Role role() const { return role_; }

  // Primary only: from now on each forwarded launch calls `on_launch` with its arguments, on the listener
  // thread "single-instance". Launches that arrived before this call wait for it.
  Result<void> start_listening(LaunchHandler on_launch, AddressReader address = {});
  // Stops the listener and joins it (also done by the destructor).
  void stop();

  // Secondary only: hands `args` to the primary and waits until it has taken them; the address the
  // primary's pages are served at, when it told one.
  Result<std::optional<std::string>> forward(const std::vector<std::string>& args);
  // Secondary only, once forward has reached the first instance: that process's id.
  std::optional<int> peer_process() const { return peer_process_; }

 private:
  SingleInstance(Role role, std::filesystem::path socket_path, int lock_fd, int listen_fd);

  Role role_;
  std::filesystem::path socket_path_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::unique_ptr<base::NamedThread> listener_;
  std::optional<int> peer_process_;
};

// The line a second launch ends with when its hand-over failed: what failed, the process that holds the
// guard (when it was reached) and what to do about it.
std::string hand_over_failed_text(std::string_view failure, std::optional<int> owner);

}  // namespace corvalune::platform
