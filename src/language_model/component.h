#pragma once
// The language model bridge's part in the application's life: created before the shell (its failure
// records go to the local failure log and are counted for the diagnostics batch), start-up restores the
// provider and Ollama model chosen in Settings (derived and stored on a first start), and at exit the
// first pass stops the bridge: every generation still waiting is told the runtime stopped, so what waits
// on one (summaries, translation, workflow runs) is joined in the second pass without waiting out its
// time limit. Its view of the application is built here from the shared services, with the settings
// commands beside it; the preparation hooks it shares are filled by live translation. What it asks of
// Discover is shared first, empty, by a component of its own, and filled by Discover as its view is built.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/component.h"
#include "base/data_folder.h"
#include "base/environment_fwd.h"
#include "base/service_registry.h"
#include "base/slot.h"
#include "command/module.h"
#include "language_model/commands.h"
#include "language_model/discover_probe.h"
#include "language_model/jobs.h"
#include "language_model/module_graph.h"

namespace corvalune::telemetry {
class TelemetryManager;
}

namespace corvalune::language_model {

// How the bridge's Ollama provider is made: the provider layer is built on the bridge, so the Ollama
// module (language_model/ollama/component.h) shares its maker.
struct ProviderSource {
  OllamaProvider (*make)(const base::Environment& environment) = nullptr;
};

inline Result<std::unique_ptr<DiscoverProbe>> build_discover_probe(const base::ServiceRegistry&) {
  return std::make_unique<DiscoverProbe>();
}
inline void provide_discover_probe(base::ServiceRegistry& shared, DiscoverProbe& probe) {
  shared.provide(probe);
}

inline constexpr command::Module<DiscoverProbe> kDiscoverProbeModule{
    .component = {.name = graph::kGraph.name("discover_probe"), .provides = base::provides<DiscoverProbe>},
    .build = build_discover_probe,
    .provide = provide_discover_probe};

struct Lifecycle {
  // The commands' view: the bridge's slot (the application's, asked by every module that generates),
  // the store, the opener and the hooks below.
  Services services;
  const base::Environment& environment;
  // Where the failure log lies; known once start-up has resolved it.
  const base::DataFolder& data_folder;
  base::Slot<telemetry::TelemetryManager>& telemetry;
  ProviderSource provider;
};

Result<std::unique_ptr<Lifecycle>> build_lifecycle(const base::ServiceRegistry& shared);
// Shares the preparation hooks, which live translation fills.
void provide_hooks(base::ServiceRegistry& shared, Lifecycle& lifecycle);
Result<void> create_bridge(Lifecycle& lifecycle);
Result<void> restore_provider_selection(Lifecycle& lifecycle, const base::StartContext&);
void stop_bridge(Lifecycle& lifecycle);
Result<void> install_commands(command::Registrar& registrar, Lifecycle& lifecycle);

inline constexpr command::Module<Lifecycle> kModule{
    .component = {.name = graph::kGraph.name("language_model"),
                  .takes =
                      base::takes<base::Slot<LanguageModelBridge>, base::Slot<store::StoreHandle>,
                                  platform::Opener, shell::ShellRef, base::Environment, base::DataFolder,
                                  base::Slot<telemetry::TelemetryManager>, ProviderSource, DiscoverProbe>,
                  .provides = base::provides<base::Slot<LanguageModelBridge>, PreparationHooks>,
                  .create = create_bridge,
                  .steps = {{"restore local model selection", restore_provider_selection}},
                  .quiesce = stop_bridge},
    .build = build_lifecycle,
    .provide = provide_hooks,
    .install = install_commands,
    .commands = kCommands};

}  // namespace corvalune::language_model
