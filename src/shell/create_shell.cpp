#include <chrono>
#include <cstdlib>
#include <utility>

#include "base/environment.h"
#include "platform/accessibility_bridge.h"
#include "shell/gtk_shell.h"
#include "shell/shell.h"
#include "shell/web_shell.h"

namespace corvalune::shell {

namespace {

constexpr std::chrono::milliseconds kAccessibilityBusWait{1500};

// Whether an automatic choice tries GTK first.
bool has_display(const base::Environment& environment) {
  return base::is_set(environment.find("DISPLAY")) || base::is_set(environment.find("WAYLAND_DISPLAY"));
}

// Where no accessibility bus answers, GTK and the web views are told not to look for one: the bridge
// would only print a warning at start and publish nothing.
void keep_accessibility_bridge_quiet(const base::Environment& environment) {
  if (base::is_set(environment.find("NO_AT_BRIDGE"))) return;
  if (platform::accessibility_bus_answers(environment, kAccessibilityBusWait)) return;
  ::setenv("NO_AT_BRIDGE", "1", 1);
}

}  // namespace

const base::Environment& ShellConfig::process_environment() const {
  static const base::Environment none;
  return environment ? *environment : none;
}

void prepare_shell(Backend backend, const base::Environment& environment) {
  if (backend == Backend::gtk || (backend == Backend::automatic && has_display(environment))) {
    keep_accessibility_bridge_quiet(environment);  // before GTK starts, while the process has one thread
    prepare_gtk_shell();
  }
}

Result<std::unique_ptr<Shell>> create_shell(Backend backend, ShellConfig config) {
  if (backend == Backend::web) return make_web_shell(std::move(config));
  if (backend == Backend::gtk) return make_gtk_shell(std::move(config));
  if (has_display(config.process_environment())) {
    // A display that cannot be opened falls back to serving the pages in a browser.
    ShellConfig copy = config;
    if (auto gtk = make_gtk_shell(std::move(copy))) return gtk;
  }
  return make_web_shell(std::move(config));
}

}  // namespace corvalune::shell
