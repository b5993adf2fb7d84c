#include <utility>

#include "shell/gtk_shell.h"
#include "shell/shell.h"
#include "shell/web_shell.h"

namespace corvalune::shell {

namespace {

// Whether an automatic choice tries GTK first.
bool has_display(const base::Environment& environment) {
  return base::is_set(environment.find("DISPLAY")) || base::is_set(environment.find("WAYLAND_DISPLAY"));
}

}  // namespace

void prepare_shell(Backend backend, const base::Environment& environment) {
  if (backend == Backend::gtk || (backend == Backend::automatic && has_display(environment)))
    prepare_gtk_shell();
}

Result<std::unique_ptr<Shell>> create_shell(Backend backend, ShellConfig config) {
  if (backend == Backend::web) return make_web_shell(std::move(config));
  if (backend == Backend::gtk) return make_gtk_shell(std::move(config));
  if (has_display(config.environment)) {
    // A display that cannot be opened falls back to serving the pages in a browser.
    ShellConfig copy = config;
    if (auto gtk = make_gtk_shell(std::move(copy))) return gtk;
  }
  return make_web_shell(std::move(config));
}

}  // namespace corvalune::shell
