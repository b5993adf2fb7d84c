#include "integrations/component.h"

#include <string>
#include <string_view>

#include "app_window/windows.h"
#include "base/data_folder.h"
#include "base/environment.h"
#include "base/ignore_failure.h"
#include "integrations/http.h"
#include "platform/keychain.h"
#include "shell/open_link.h"
#include "shell/shell.h"

namespace corvalune::integrations {

Result<std::unique_ptr<Services>> build_services(const base::ServiceRegistry& shared) {
  auto [environment, data_folder, shell, windows] =
      TRY((shared.take<base::Environment, base::DataFolder, shell::ShellRef, app_window::Windows>()));
  auto services = std::make_unique<Services>();
  services->environment = &environment;
  services->data_folder = &data_folder;
  services->endpoints = endpoints_from(environment);
  services->sign_in_limits = sign_in_limits_from(environment);
  // Every sign-in and every link of a sent action opens through the shell, which knows whether it did:
  // the web shell in the page's own tab, the desktop one through xdg-open, given a look at whether it
  // failed at once. A failure is what makes a sign-in offer its link on the page.
  services->browser = {.open_url = [&main = shell](std::string_view url) -> Result<void> {
                         if (!main.has()) return fail(uncoded, std::string(shell::kNoOpenerText));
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
  // The manager is created before start-up resolves the folder, and reads it only when it loads.
  services.manager.set(std::make_shared<IntegrationManager>(
      platform::system_keychain(*services.environment),
      [&data_folder = *services.data_folder]() -> Result<std::filesystem::path> {
        if (data_folder.path.empty()) return fail(uncoded, std::string(base::kDataFolderNotKnownText));
        return data_folder.path;
      }));
  return ok();
}

void close_sign_ins(Services& services) {
  services.closing.store(true, std::memory_order_release);
}

}  // namespace corvalune::integrations
