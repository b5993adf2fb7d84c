#include "lib/services.h"

#include "base/environment.h"
#include "base/ignore_failure.h"
#include "base/service_registry.h"
#include "lib/component.h"
#include "platform/opener.h"
#include "search/embedding/embed.h"
#include "shell/shell.h"
#include "storage_startup/gate.h"

namespace corvalune::lib {

struct Services::Core {
  base::Environment environment;
  platform::Opener opener{environment};
  shell::ShellRef shell;
  storage_startup::Gate gate;
  search::embedding::Embedder embedder;
};

// Every reference below is bound before anything is called; the modules build their views from the
// registry later, when their components are created.
Services::Services()
    : core_(std::make_unique<Core>()),
      environment(core_->environment),
      opener(core_->opener),
      shell(core_->shell),
      gate(core_->gate),
      embedder(core_->embedder) {
  // What assembly owns, each under its own type, for the modules to build their views from.
  shared_ = std::make_unique<base::ServiceRegistry>();
  base::ServiceRegistry& shared = *shared_;
  shared.provide(environment);
  shared.provide(opener);
  shared.provide(shell);
  shared.provide(gate);
  shared.provide(embedder);
  shared.provide(data_folder);
  shared.provide(store);
  shared.provide(ui_language);
  shared.provide(recording_privacy);
  shared.provide(vocabulary);
  shared.provide(language_guide);
  shared.provide(download_source);
  shared.provide(tray);
  shared.provide(telemetry);
  shared.provide(updates);
  shared.provide(search_model);
  shared.provide(mcp);
  shared.provide(language_model);
  shared.provide(sidecar);
  shared.provide(capture_state);
  views_ = std::make_unique<ModuleViews>();
}

base::ServiceRegistry& shared_services(Services& services) {
  return *services.shared_;
}

ModuleViews& module_views(Services& services) {
  return *services.views_;
}

Services::~Services() = default;

}  // namespace corvalune::lib
