#include "platform/opener.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/environment.h"
#include "base/result.h"
#include "base/text.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "base/wake_fd.h"
#include "platform/spawn_signals.h"

namespace corvalune::platform {
namespace {

// The authority of a "//" URL: everything up to the first "/", "?" or "#".
std::string_view authority_of(std::string_view rest) {
  return rest.substr(0, std::min(rest.size(), rest.find_first_of("/?#")));
}

// The inherited environment as the spawn takes it: pointers into `entries`, ending with a null pointer.
std::vector<char*> environment_pointers(std::vector<std::string>& entries) {
  std::vector<char*> pointers;
  pointers.reserve(entries.size() + 1);
  for (std::string& entry : entries) pointers.push_back(entry.data());
  pointers.push_back(nullptr);
  return pointers;
}

std::string start_failure(const std::string& program, int error) {
  return fmt::format("could not start {}: {}", program, base::errno_text(error));
}

// A descriptor that becomes readable when the process ends, or none (-1) when the kernel gives none.
base::UniqueFd process_descriptor(pid_t pid) {
  return base::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

}  // namespace

// Collects finished children without making the caller wait: xdg-open may stay until the opened program
// exits. One named thread, started with the first child and joined when the opener goes; it sleeps in
// poll() on a descriptor of each running child and on its wake (a new child, or its stop), so it wakes when
// a child ends and never in between. Only a child the kernel gave no descriptor for is looked at every
// 200 ms.
class Opener::Reaper {
 public:
  ~Reaper() {
    thread_.reset();  // stops and joins
    std::lock_guard lock(mutex_);
    reap_finished();
  }

  void adopt(pid_t pid, std::string name) {
    std::call_once(started_, [this] {
      wake_ = base::WakeFd::make({});
      thread_ = std::make_unique<base::NamedThread>("opener-reaper", [this](std::stop_token stop) { run(stop); });
    });
    {
      std::lock_guard lock(mutex_);
      children_.push_back({pid, std::move(name), process_descriptor(pid)});
    }
    if (wake_) wake_->wake();
  }

 private:
  static constexpr int kLookMs = 200;

  void run(std::stop_token stop) {
    if (wake_) wake_->follow(stop);
    std::vector<pollfd> watched;
    while (!stop.stop_requested()) {
      int timeout = -1;
      {
        std::lock_guard lock(mutex_);
        reap_finished();
        watched.assign(1, pollfd{wake_ ? wake_->fd() : -1, POLLIN, 0});
        for (const Child& child : children_) {
          if (child.process.get() >= 0) {
            watched.push_back({child.process.get(), POLLIN, 0});
          } else {
            timeout = kLookMs;
          }
        }
      }
      if (!wake_) timeout = kLookMs;  // no wake: a new child and the stop are seen at the next look
      (void)::poll(watched.data(), watched.size(), timeout);
      if (wake_) wake_->drain();
    }
  }

  // Called with the mutex held.
  void reap_finished() {
    std::erase_if(children_, [](const Child& child) {
      int status = 0;
      const pid_t done = waitpid(child.pid, &status, WNOHANG);
      if (done == 0) return false;
      if (done == child.pid && WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        fmt::print(stderr, "[corvalune] {} exited with status {}\n", child.name, WEXITSTATUS(status));
      }
      return true;  // reaped, or no longer ours to wait for
    });
  }

  struct Child {
    pid_t pid;
    std::string name;         // the program's file name, for the log line
    base::UniqueFd process;  // readable once it ended; -1 without one
  };
  std::mutex mutex_;
  std::vector<Child> children_;
  std::once_flag started_;
  std::unique_ptr<base::WakeFd> wake_;
  std::unique_ptr<base::NamedThread> thread_;
};

Opener::Opener(const base::Environment& environment, OpenFn open_instead)
    : environment_(environment), open_(std::move(open_instead)), reaper_(std::make_unique<Reaper>()) {}

Opener::~Opener() = default;

int Opener::spawn_detached(std::vector<std::string> argv, bool search_path, bool quiet) {
  pid_t pid = 0;
  if (const int error = spawn(argv, search_path, quiet, pid); error != 0) return error;
  reaper_->adopt(pid, std::filesystem::path(argv[0]).filename().string());
  return 0;
}

int Opener::spawn(std::vector<std::string> argv, bool search_path, bool quiet, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // No terminal input for the child, and a fresh signal state: the application may ignore SIGPIPE or
  // block signals that the started program needs.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Only the standard streams pass to the opened program.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // A quiet child's complaints (xdg-open tries six browsers in turn where none is installed, each with a
  // line) stay off our terminal; its exit status is still logged in one line.
  if (quiet) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  short flags = reset_child_signals(attributes);
#ifdef POSIX_SPAWN_SETSID
  flags |= POSIX_SPAWN_SETSID;  // the started program outlives us without our terminal's signals
#endif
  posix_spawnattr_setflags(&attributes, flags);

  std::vector<char*> pointers;
  for (auto& argument : argv) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  std::vector<std::string> inherited = base::child_environment(environment_.entries(), {});
  std::vector<char*> envp = environment_pointers(inherited);
  const int error =
      search_path ? posix_spawnp(&pid, argv[0].c_str(), &actions, &attributes, pointers.data(), envp.data())
                  : posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, pointers.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return error;
}

Result<void> check_openable_url(std::string_view url, UrlSchemes allowed) {
  if (url.empty()) return fail(uncoded, "the URL is empty");
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F) return fail(uncoded, "the URL contains white space or control characters");
  }
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !base::is_ascii_alpha(url[0]))
    return fail(uncoded, "the URL has no scheme");
  const std::string_view raw_scheme = url.substr(0, colon);
  if (!std::ranges::all_of(raw_scheme, [](char c) {
        return base::is_ascii_alpha(c) || base::is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
      })) {
    return fail(uncoded, "the URL has no scheme");
  }
  const std::string scheme = base::ascii_lower(raw_scheme);
  const std::string_view rest = url.substr(colon + 1);

  if (scheme == "http" || scheme == "https") {
    if (!rest.starts_with("//")) return fail(uncoded, "the URL has no host");
    std::string_view authority = authority_of(rest.substr(2));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.empty() || authority.starts_with(':')) return fail(uncoded, "the URL has no host");
    return ok();
  }
  if (scheme == "file") {
    // Local files only: a host other than localhost would hand the path to a network file system.
    if (!rest.starts_with("//")) return fail(uncoded, "a file URL must be absolute");
    const std::string_view authority = authority_of(rest.substr(2));
    if (!authority.empty() && base::ascii_lower(authority) != "localhost")
      return fail(uncoded, "a file URL must name a local file");
    const std::string_view path = rest.substr(2 + authority.size());
    if (!path.starts_with('/')) return fail(uncoded, "a file URL must be absolute");
    return ok();
  }
  if (scheme == "mailto") {
    if (rest.empty()) return fail(uncoded, "the mail address is empty");
    return ok();
  }
  if (allowed == UrlSchemes::with_app_scheme && scheme == kAppUrlScheme) return ok();
  return fail(uncoded, fmt::format("URLs with the scheme \"{}\" are not opened", scheme));
}

Result<void> Opener::open_url(std::string_view url, UrlSchemes allowed) {
  TRY(check_openable_url(url, allowed));
  if (open_) return open_(url);
  const int error = spawn_detached({"xdg-open", std::string(url)}, true, true);
  if (error == 0) return ok();
  if (error == ENOENT) return fail(uncoded, "xdg-open is not installed");
  return fail(uncoded, start_failure("xdg-open", error));
}

Result<Opened> Opener::open_url_and_look(std::string_view url, UrlSchemes allowed,
                                         std::chrono::milliseconds look) {
  TRY(check_openable_url(url, allowed));
  if (open_) {
    TRY(open_(url));
    return Opened::yes;
  }
  pid_t pid = 0;
  if (const int error = spawn({"xdg-open", std::string(url)}, true, true, pid); error != 0) {
    if (error == ENOENT) return fail(uncoded, "xdg-open is not installed");
    return fail(uncoded, start_failure("xdg-open", error));
  }
  // xdg-open that finds no program for the address ends at once with a status of its own; one that
  // started a program ends with 0 or stays while that program runs.
  return look_at(pid, "xdg-open", look);
}

Opened Opener::look_at(pid_t pid, std::string name, std::chrono::milliseconds look) {
  // The end is waited for, at most `look`, on a descriptor of the process (without one, what it has
  // done so far is the answer).
  if (const base::UniqueFd process = process_descriptor(pid); process.get() >= 0) {
    const auto deadline = std::chrono::steady_clock::now() + look;
    pollfd ended{process.get(), POLLIN, 0};
    for (;;) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (::poll(&ended, 1, static_cast<int>(std::max<std::int64_t>(0, left.count()))) >= 0 || errno != EINTR)
        break;
    }
  }
  int status = 0;
  const pid_t done = waitpid(pid, &status, WNOHANG);
  if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Opened::yes : Opened::no_program;
  if (done < 0) return Opened::yes;  // no longer ours to ask about
  reaper_->adopt(pid, std::move(name));
  return Opened::yes;
}

Result<void> Opener::start_detached(const std::filesystem::path& program,
                                    const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  if (const int error = spawn_detached(argv, false, false); error != 0) return fail(uncoded, start_failure(argv[0], error));
  return ok();
}

Result<Opened> Opener::start_and_look(const std::filesystem::path& program,
                                      const std::vector<std::string>& arguments, std::chrono::milliseconds look) {
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  pid_t pid = 0;
  if (const int error = spawn(argv, false, false, pid); error != 0) return fail(uncoded, start_failure(argv[0], error));
  return look_at(pid, program.filename().string(), look);
}

}  // namespace corvalune::platform
