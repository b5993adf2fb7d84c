#pragma once
// Opens an address or a file with the user's default application (`xdg-open`). Only web, mail and file
// URLs are handed on, plus the application's own schemes when the caller asks for them; anything else
// (javascript:, data:, custom handlers of other programs, bare words) is refused before a process starts.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "base/environment_fwd.h"
#include "base/result.h"

namespace corvalune::platform {

enum class UrlSchemes {
  standard,         // http, https, mailto, file
  with_app_scheme,  // the above and the application's own deep-link scheme
};

// The application's deep-link scheme, as registered by its desktop entry.
inline constexpr std::string_view kAppUrlScheme = "pelmar-corvalune";

// How long `open_url_and_look` waits for xdg-open to fail before it counts the address as opened.
inline constexpr std::chrono::milliseconds kOpenerLook{1500};

// What `open_url_and_look` saw of the opener it started.
enum class Opened {
  yes,         // the opener ended well, or is still running the program it started
  no_program,  // the opener ended with a failure at once, as xdg-open does on a computer without a browser
};

// Checks `url` against the allowed schemes and its shape (no control characters or white space, a host
// for web URLs); the error names the reason, never the URL.
Result<void> check_openable_url(std::string_view url, UrlSchemes allowed = UrlSchemes::standard);

// Starts the user's programs without waiting for them: `xdg-open` for an address or a file, and programs
// that keep running after the application, such as a local server. Every child inherits the environment the
// program entry read and is reaped in the background by one named thread, started with the first child and
// joined when the opener goes.
class Opener {
 public:
  // What `open_url` runs in place of `xdg-open` once the address passed the scheme check (for tests).
  using OpenFn = std::function<Result<void>(std::string_view url)>;

  // Children inherit `environment.entries()`; the environment outlives the opener.
  explicit Opener(const base::Environment& environment, OpenFn open_instead = {});
  ~Opener();
  Opener(const Opener&) = delete;
  Opener& operator=(const Opener&) = delete;

  // Starts `xdg-open <url>` and returns without waiting.
  Result<void> open_url(std::string_view url, UrlSchemes allowed = UrlSchemes::standard);
  // The same start, then a look of at most `look` at whether xdg-open failed at once, so the person can
  // hear of it on the page. It waits: for a command that runs as a task, never on the main thread.
  Result<Opened> open_url_and_look(std::string_view url, UrlSchemes allowed = UrlSchemes::standard,
                                   std::chrono::milliseconds look = kOpenerLook);

  // Starts `program` with `arguments` (an argument vector, never a shell) in a session of its own, with
  // standard input and output on /dev/null, and returns without waiting.
  Result<void> start_detached(const std::filesystem::path& program,
                              const std::vector<std::string>& arguments);
  // The same start, then a look of at most `look` at whether the program ended at once with a failure
  // (a browser that cannot open a window here): `no_program` then. It waits, as `open_url_and_look` does.
  Result<Opened> start_and_look(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                std::chrono::milliseconds look = kOpenerLook);

 private:
  class Reaper;

  // Starts `argv[0]` (looked up in PATH when `search_path`) detached from our terminal and stdio (its
  // standard error too when `quiet`): 0, or the spawn's error number.
  int spawn_detached(std::vector<std::string> argv, bool search_path, bool quiet);
  // The same start without handing the child to the reaper: 0 with `pid` set, or the error number.
  int spawn(std::vector<std::string> argv, bool search_path, bool quiet, pid_t& pid);
  // Waits at most `look` for the started child to end: `no_program` when it ended with a failure; one
  // still running is handed to the reaper under `name`.
  Opened look_at(pid_t pid, std::string name, std::chrono::milliseconds look);

  const base::Environment& environment_;
  OpenFn open_;
  std::unique_ptr<Reaper> reaper_;
};

}  // namespace corvalune::platform
