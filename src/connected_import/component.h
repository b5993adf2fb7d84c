#pragma once
// The connected imports' part in the application's life: they are created before the shell (their host
// reaches the shell, the store, the summaries and the browser), start-up spawns their worker, and at exit
// the worker and the sign-ins end their waits at once and are joined in the second pass. Their view of the
// application is built here from the shared services, with their commands beside it.

#include <memory>

#include "base/component.h"
#include "base/data_folder.h"
#include "base/environment_fwd.h"
#include "base/service_registry.h"
#include "base/slot.h"
#include "command/module.h"
#include "connected_import/commands.h"
#include "connected_import/module_graph.h"
#include "integrations/oauth_loopback.h"
#include "shell/shell.h"

namespace corvalune::store {
class StoreHandle;
}
namespace corvalune::summary {
class Summaries;
struct RunningSummaries;
}  // namespace corvalune::summary

namespace corvalune::connected_import {

struct Lifecycle {
  // The imports, as the commands answer from them.
  Services services;
  // What the imports' host reaches of the application.
  shell::ShellRef& shell;
  const base::Environment& environment;
  // Known once start-up has resolved it, before the imports' worker starts.
  const base::DataFolder& data_folder;
  base::Slot<store::StoreHandle>& store;
  summary::Summaries& summaries;
  // The integrations' way to the browser, filled when the integrations are created (before these).
  const integrations::oauth::BrowserHost& browser;
};

Result<std::unique_ptr<Lifecycle>> build_lifecycle(const base::ServiceRegistry& shared);
Result<void> create_imports(Lifecycle& lifecycle);
Result<void> start_imports(Lifecycle& lifecycle, const base::StartContext&);
void request_imports_stop(Lifecycle& lifecycle);
void join_imports(Lifecycle& lifecycle);
Result<void> install_commands(command::Registrar& registrar, Lifecycle& lifecycle);

inline constexpr command::Module<Lifecycle> kModule{
    .component =
        {.name = graph::kGraph.name("connected_import"),
         .takes =
             base::takes<shell::ShellRef, base::Environment, base::DataFolder, base::Slot<store::StoreHandle>,
                         summary::RunningSummaries, integrations::oauth::BrowserHost>,
         .create = create_imports,
         .steps = {{"start connected imports", start_imports}},
         .quiesce = request_imports_stop,
         .stop = join_imports},
    .build = build_lifecycle,
    .install = install_commands,
    .commands = kCommands};

}  // namespace corvalune::connected_import
