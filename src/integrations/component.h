#pragma once
// The integrations' part in the application's life: their manager is created before the shell, in the
// system keychain under their own service, and loads on first use; at exit a sign-in waiting for the
// browser ends at once, so the task it runs on can be joined. Their view of the application is built here
// from the shared services, with their commands beside it. They share their services (the calendars' web
// sign-ins use the same endpoints, browser and keychain), their way to the browser (the connected imports
// sign in through it), and the hooks of what the workflows do around the actions they proposed, which
// the workflows fill; the provider layer fills the check of a connection's fields.

#include <memory>

#include "base/component.h"
#include "base/data_folder.h"
#include "base/service_registry.h"
#include "command/module.h"
#include "integrations/commands.h"
#include "integrations/module_graph.h"

namespace corvalune::app_window {
struct Windows;
}

namespace corvalune::shell {
class ShellRef;
}

namespace corvalune::integrations {

Result<std::unique_ptr<Services>> build_services(const base::ServiceRegistry& shared);
void provide_services(base::ServiceRegistry& shared, Services& services);
Result<void> create_manager(Services& services);
void close_sign_ins(Services& services);

inline constexpr command::Module<Services> kModule{
    .component = {.name = graph::kGraph.name("integrations"),
                  .takes =
                      base::takes<base::Environment, base::DataFolder, shell::ShellRef, app_window::Windows>,
                  .provides = base::provides<Services, oauth::BrowserHost, ActionWorkflowHooks>,
                  .create = create_manager,
                  .quiesce = close_sign_ins},
    .build = build_services,
    .provide = provide_services,
    .install = install_integration_commands,
    .commands = kCommands};

}  // namespace corvalune::integrations
