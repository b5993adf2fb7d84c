#pragma once
// The integration services as the application assembles them, pointed at one fake provider: an in-memory
// keychain, a temporary data folder, every handler installed (the connection commands and the provider
// commands), and a test opener that plays a consenting user in the browser.

#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/environment.h"
#include "base/http.h"
#include "base/ignore_failure.h"
#include "integrations/commands.h"
#include "integrations/providers/commands.h"
#include "integrations/providers/fields.h"
#include "platform/keychain.h"
#include "support/fake_providers.h"
#include "support/temp_dir.h"

namespace corvalune::integrations::provider_testing {

struct ProviderHandlers final : command::Registrar {
  std::map<std::string, command::CommandFn, std::less<>> handlers;
  Result<void> set_handler(std::string_view name, command::CommandFn handler) override {
    handlers.insert_or_assign(std::string(name), std::move(handler));
    return ok();
  }
};

struct ProviderServices {
  corvalune::testing::TempDir data;
  std::shared_ptr<platform::MemoryKeychain> keychain = std::make_shared<platform::MemoryKeychain>();
  base::Environment environment;
  Services services;
  ProviderHandlers commands;
  std::string ca_file;
  // What the browser does with an opened address; by default it follows the consent and relay redirects.
  std::function<void(const std::string& url)> browser = [this](const std::string& url) { follow(url); };
  std::vector<std::string> opened;
  std::vector<std::thread> browsers;
  std::mutex browsers_mutex;

  explicit ProviderServices(const std::string& ca) : ca_file(ca) {
    using namespace std::chrono_literals;
    services.environment = &environment;
    services.endpoints.ca_file = ca;
    services.validate_fields = &providers::validate_fields;
    services.sign_in_limits = oauth_loopback::WaitLimits{.deadline = 5s, .poll = 20ms, .receive_timeout = 1s};
    services.browser.open_url = [this](std::string_view url) -> Result<void> {
      std::lock_guard lock(browsers_mutex);
      opened.emplace_back(url);
      // The browser of this moment, copied: a test sets the next one while an earlier browser still runs.
      browsers.emplace_back([open = browser, address = std::string(url)] { open(address); });
      return ok();
    };
    services.manager.set(std::make_shared<IntegrationManager>(
        keychain, [this]() -> Result<std::filesystem::path> { return data.path(); }));
    EXPECT_TRUE(install_integration_commands(commands, services));
    EXPECT_TRUE(providers::install_provider_commands(commands, services));
  }
  ~ProviderServices() {
    for (auto& thread : browsers) thread.join();
  }

  void follow(const std::string& url) {
    base::http::Request request;
    request.url = url;
    request.max_redirects = 5;
    request.ca_file = ca_file;
    request.total_timeout = std::chrono::seconds(5);
    base::ignore_failure(base::http::send(request), "the test checks what the application saved");
  }

  // The answer as the page gets it: the value, or the failure with its code, message and words.
  Result<std::string> call(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    auto value = commands.handlers.at(name)(command::CommandCall{name, "main", args.dump(), nullptr});
    if (!value) return fail(integrations::errors::failure(value.error().code, value.error().message, value.error().detail));
    return value->json;
  }

  Configuration configuration() {
    return services.manager.get()
        ->locked([](IntegrationStore& store, const StoreContext& context) -> Result<Configuration> {
          TRY(store.load(context));
          return store.configuration;
        })
        .value();
  }

  // Replaces the saved connections as another command would.
  void replace(const std::function<void(Configuration&)>& change) {
    ASSERT_TRUE(services.manager.get()->locked(
        [&](IntegrationStore& store, const StoreContext& context) -> Result<void> {
          TRY(store.load(context));
          Configuration next = store.configuration;
          change(next);
          return store.replace_connections(context, std::move(next));
        }));
  }
};

// Sends a prepared request the way the execute step does: POST with its content type and bearer token.
inline base::http::Response post_prepared(const std::string& ca_file, const std::string& url,
                                          const std::string& body, const std::optional<std::string>& token,
                                          const std::string& content_type = "application/json") {
  base::http::Request request;
  request.method = "POST";
  request.url = url;
  request.body = body;
  request.content_type = content_type;
  request.ca_file = ca_file;
  request.total_timeout = std::chrono::seconds(10);
  if (token) request.headers.push_back("Authorization: Bearer " + *token);
  return base::http::send(request).value();
}

}  // namespace corvalune::integrations::provider_testing
