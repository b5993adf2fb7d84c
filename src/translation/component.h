#pragma once
// Live translation's part in the application's life: its manager exists before the shell, the chosen
// language is restored at start, and at exit its generations are cancelled while the language model bridge
// still runs (a loop that was about to send hears the bridge's stop instead); the loops are joined once
// the bridge has answered every waiter. Its view of the application is built here from the shared
// services: it follows the capture service's recordings and fills the language model's preparation hooks,
// and it shares its services with the capture service, which feeds it the live rows.

#include <memory>

#include "base/component.h"
#include "base/service_registry.h"
#include "base/slot.h"
#include "command/module.h"
#include "translation/commands.h"
#include "translation/module_graph.h"
#include "translation/translation.h"

namespace corvalune::language_model {
struct PreparationHooks;
}

namespace corvalune::translation {

// The manager and loops, set at creation, and the view over them the commands and the capture service use.
struct Lifecycle {
  Lifecycle(const shell::ShellRef& shell, base::Slot<language_model::LanguageModelBridge>& bridge,
            base::Slot<store::StoreHandle>& store, recording_events::RecordingObservers& recordings)
      : services{.shell = shell,
                 .bridge = bridge,
                 .store = store,
                 .translation = translation,
                 .recordings = &recordings} {}

  base::Slot<Translation> translation;
  Services services;
};

Result<std::unique_ptr<Lifecycle>> build_lifecycle(const base::ServiceRegistry& shared);
// Shares the services the capture service feeds.
void provide_services(base::ServiceRegistry& shared, Lifecycle& lifecycle);
Result<void> create_translation(Lifecycle& lifecycle);
// Live translation starts over with each recording of the capture service (subscribed by its creation).
void follow_recordings(recording_events::RecordingObservers& recordings, Services& services);
Result<void> restore_translation(Lifecycle& lifecycle, const base::StartContext&);
void request_translation_stop(Lifecycle& lifecycle);
void join_translation(Lifecycle& lifecycle);
Result<void> install_commands(command::Registrar& registrar, Lifecycle& lifecycle);

inline constexpr command::Module<Lifecycle> kModule{
    .component = {.name = graph::kGraph.name("translation"),
                  .takes = base::takes<shell::ShellRef, base::Slot<language_model::LanguageModelBridge>,
                                       base::Slot<store::StoreHandle>, recording_events::RecordingObservers,
                                       language_model::PreparationHooks>,
                  .provides = base::provides<Services>,
                  .create = create_translation,
                  .steps = {{"restore live translation", restore_translation}},
                  .quiesce = request_translation_stop,
                  .stop = join_translation},
    .build = build_lifecycle,
    .provide = provide_services,
    .install = install_commands,
    .commands = kCommands};

}  // namespace corvalune::translation
