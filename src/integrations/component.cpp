#include "integrations/component.h"

#include <string>
#include <string_view>

#include "app_window/windows.h"
#include "base/environment.h"
#include "base/ignore_failure.h"
#include "platform/app_paths.h"
#include "platform/keychain.h"
#include "shell/open_link.h"
#include "shell/shell.h"

namespace corvalune::integrations {

Result<std::unique_ptr<Services>> build_services(const base::ServiceRegistry& shared) {
  auto [environment, shell, windows] =
      TRY((shared.take<base::Environment, shell::ShellRef, app_window::Windows>()));
  auto services = std::make_unique<Services>();
  services->environment = &environment;
  services->endpoints = endpoints_from(environment);
  // Every sign-in and every link of a sent action opens through the shell, which knows whether it did:
  // the web shell in the page's own tab, the desktop one through xdg-open, given a look at whether it
  // failed at once. A failure is what makes a sign-in offer its link on the page.
  services->browser = {.open_url = [&main = shell](std::string_view url) -> Result<void> {
                         if (!main.has()) return fail(std::string(shell::kNoOpenerText));
                         return main().open_url_and_look(url);
                       },
                       .emit_to_main =
                           [&main = shell](std::string payload) {
                             base::ignore_failure(
                                 main().emit(shell::kBrowserLinkEvent, std::move(payload), "main"),
                                 "the main window may already be gone");
                           },
                       .return_from_browser = [&shown = windows] { app_window::return_from_browser(shown); }};
  return services;
}

void provide_services(base::ServiceRegistry& shared, Services& services) {
  shared.provide(services);
  shared.provide(services.browser);
  shared.provide(services.workflow);
}

Result<void> create_manager(Services& services) {
  const base::Environment& environment = *services.environment;
  services.manager.set(
      std::make_shared<IntegrationManager>(platform::system_keychain(environment),
                                           [&environment] { return platform::app_data_dir(environment); }));
  return ok();
}

void close_sign_ins(Services& services) {
  services.closing.store(true, std::memory_order_release);
}

}  // namespace corvalune::integrations
