// Assembly's part of creating two modules' views: what each takes from the rest of the application
// (the keychain, the shell's events, the store, telemetry), run before the module's own create.

#include "lib/lib_components.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_window/windows.h"
#include "integrations/component.h"
#include "integrations/http.h"
#include "integrations/manager.h"
#include "integrations/providers/fields.h"
#include "language_model/bridge.h"
#include "language_model/component.h"
#include "language_model/ollama/provider.h"
#include "lib/services.h"
#include "local_failure_log/local_failure_log.h"
#include "platform/app_paths.h"
#include "platform/keychain.h"
#include "platform/opener.h"
#include "shell/shell.h"
#include "store/store_handle.h"
#include "telemetry/manager.h"

namespace corvalune::lib {
// The integrations keep their connections in the system keychain, under their own service; what the
// workflows do around the actions they proposed comes in as hooks, which the workflows fill.
Result<void> create_integrations(Services& services) {
  const base::Environment& environment = services.environment;
  services.integrations.manager.set(std::make_shared<integrations::IntegrationManager>(
      platform::system_keychain(environment),
      [&services] { return platform::app_data_dir(services.environment); }));
  services.integrations.validate_fields = &integrations::providers::validate_fields;
  services.integrations.environment = &services.environment;
  services.integrations.endpoints = integrations::endpoints_from(environment);
  services.integrations.browser = {
      .open_url = [&services](std::string_view url) { return services.opener.open_url(url); },
      .emit_to_main =
          [&services](std::string payload) {
            base::ignore_failure(
                services.shell().emit("corvalune://browser-link", std::move(payload), "main"),
                "the main window may already be gone");
          },
      .return_from_browser = [&services] { app_window::return_from_browser(services.windows); }};
  return ok();
}

// Failed generations go to the local failure log and are counted for the diagnostics batch.
Result<void> create_language_model(Services& services) {
  language_model::ModelContext model_context;
  model_context.append_failure_record = [&services](const nlohmann::ordered_json& record) {
    local_failure_log::append_failure(services.environment, record);
  };
  model_context.count_diagnostic = [&services](int kind, int slot, std::optional<int> bucket) {
    if (auto telemetry = services.telemetry.get())
      telemetry->count_diagnostic(kind, slot, bucket.value_or(0));
  };
  services.language_model.set(std::make_shared<language_model::LanguageModelBridge>(
      language_model::ollama::make_provider(language_model::ollama::options_from(services.environment)),
      std::move(model_context)));
  return ok();
}

}  // namespace corvalune::lib
