/*
 * Ties the bridge to the application's start and stop: shared services are gathered into one
 * `Lifecycle`, the bridge is built from them and put into its slot, and the later steps reach it
 * through that slot. The bridge has to be created before the selection is restored, because
 * restoring skips silently when the slot is empty.
 */
#include "language_model/component.h"

#include <nlohmann/json.hpp>

#include "base/environment.h"
#include "language_model/bridge.h"
#include "language_model/selection.h"
#include "local_failure_log/local_failure_log.h"
#include "platform/opener.h"
#include "telemetry/manager.h"

namespace corvalune::language_model {

Result<std::unique_ptr<Lifecycle>> build_lifecycle(const base::ServiceRegistry& shared) {
  // The names bind by position, so their order must match the type list. The extra parentheses
  // keep the commas between the types from splitting the macro's argument.
  auto [bridge, store, opener, shell, environment, data_folder, telemetry, provider, discover] =
      TRY((shared.take<base::Slot<LanguageModelBridge>, base::Slot<store::StoreHandle>, platform::Opener,
                       shell::ShellRef, base::Environment, base::DataFolder,
                       base::Slot<telemetry::TelemetryManager>, ProviderSource, DiscoverProbe>()));
  return std::unique_ptr<Lifecycle>(new Lifecycle{
      .services =
          {.bridge = bridge, .store = store, .opener = opener, .shell = &shell, .discover = &discover},
      .environment = environment,
      .data_folder = data_folder,
      .telemetry = telemetry,
      .provider = provider});
}

void provide_hooks(base::ServiceRegistry& shared, Lifecycle& lifecycle) {
  shared.provide(lifecycle.services.preparation);
}

Result<void> create_bridge(Lifecycle& lifecycle) {
  ModelContext context;
  // Captured by reference: the folder must outlive every failure the bridge reports.
  context.append_failure_record = [&data_folder =
                                       lifecycle.data_folder](const nlohmann::ordered_json& record) {
    local_failure_log::append_failure(data_folder, record);
  };
  context.count_diagnostic = [&telemetry = lifecycle.telemetry](int kind, int slot,
                                                                std::optional<int> bucket) {
    // The manager is looked up for each diagnostic, so one set later is still used and an empty
    // slot counts nothing. A missing bucket is counted as 0.
    if (auto manager = telemetry.get()) manager->count_diagnostic(kind, slot, bucket.value_or(0));
  };
  lifecycle.services.bridge.set(std::make_shared<LanguageModelBridge>(
      lifecycle.provider.make(lifecycle.environment), std::move(context)));
  return ok();
}

Result<void> restore_provider_selection(Lifecycle& lifecycle, const base::StartContext&) {
  auto bridge = lifecycle.services.bridge.get();
  auto store = lifecycle.services.store.get();
  // Without a bridge or an open store the start still succeeds, and an existing bridge keeps its
  // initial built-in provider.
  if (bridge && store) restore_selection(*store, *bridge);
  return ok();
}

void stop_bridge(Lifecycle& lifecycle) {
  // The stopped bridge stays in its slot and refuses later jobs.
  if (auto bridge = lifecycle.services.bridge.get()) bridge->stop();
}

Result<void> install_commands(command::Registrar& registrar, Lifecycle& lifecycle) {
  return install_language_model_commands(registrar, lifecycle.services);
}

}  // namespace corvalune::language_model
