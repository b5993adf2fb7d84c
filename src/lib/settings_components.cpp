// The components that read settings rows for several modules: the states registered from their rows
// (the recording settings, the interface language) and the start-at-login choice, which the shell
// applies.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "lib/lib_components.h"
#include "lib/module_graph.h"
#include "lib/services.h"
#include "shell/shell.h"
#include "sidecar/recording_settings.h"
#include "store/module_graph.h"
#include "store/settings.h"
#include "store/store_handle.h"
#include "ui_language/ui_language.h"

namespace corvalune::lib {
namespace {

std::optional<std::string> read_setting(Services& services, std::string_view key) {
  auto store = services.store.get();
  if (!store) return std::nullopt;
  auto value = store::load_setting(*store, key);
  return value ? *value : std::nullopt;
}

// The states whose content comes from settings rows, in their registration order. A missing,
// unreadable or invalid row gives the state its default.
void register_settings_states(Services& services) {
  sidecar::register_recording_settings_states(services.capture);
  services.ui_language.set(std::make_shared<ui_language::UiLanguageState>(
      ui_language::preference_from_setting(read_setting(services, "ui_language"))));
}

// Applies the stored start-at-login choice: "on" registers, "off" removes; anything else (a first
// start included) registers and stores "on". Failures are dropped.
void apply_open_at_login(Services& services) {
  const auto stored = read_setting(services, "open_at_login");
  if (stored == "off") {
    if (auto disabled = services.shell().disable_autostart(); !disabled) {
      fmt::print(stderr, "[corvalune] turn start at login off: {}\n", disabled.error());
    }
    return;
  }
  const bool registered = services.shell().enable_autostart().has_value();
  if (stored == "on" || !registered) return;
  if (auto store = services.store.get(); store && store->is_open()) {
    base::ignore_failure(store::save_setting(*store, "open_at_login", "on"),
                         "the setting is written again at the next start");
  }
}

}  // namespace

// The recording settings and the interface language, from their rows.
Component settings_component() {
  return {.name = store::graph::kGraph.name("settings"),
          .needs = store::graph::kGraph.needs({"store"}),
          .steps = {{"register settings states", always<register_settings_states>}}};
}

Component autostart_component() {
  return {.name = graph::kGraph.name("autostart"),
          .needs = graph::kGraph.needs({"store"}),
          .steps = {{"apply start at login", always<apply_open_at_login>}}};
}

}  // namespace corvalune::lib
