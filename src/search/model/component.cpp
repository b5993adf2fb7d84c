#include "search/model/component.h"

#include "platform/app_paths.h"

namespace corvalune::search::model {

Result<std::unique_ptr<Lifecycle>> build_lifecycle(const base::ServiceRegistry& shared) {
  return std::unique_ptr<Lifecycle>(
      new Lifecycle{.manager = *TRY(shared.find<base::Slot<SearchModelManager>>()),
                    .embedder = *TRY(shared.find<search::embedding::Embedder>()),
                    .environment = *TRY(shared.find<base::Environment>())});
}

Result<void> install_commands(command::Registrar& registrar, Lifecycle& lifecycle) {
  return install_search_model_commands(registrar, lifecycle.manager);
}

Result<void> create_manager(Lifecycle& lifecycle) {
  SearchModelOptions options;
  if (auto data_dir = platform::app_data_dir(lifecycle.environment)) options.data_dir = std::move(*data_dir);
  options.probe.inherited = lifecycle.environment.entries();
  lifecycle.manager.set(std::make_shared<SearchModelManager>(lifecycle.embedder, std::move(options)));
  return ok();
}

void stop_checks(Lifecycle& lifecycle) {
  if (auto manager = lifecycle.manager.get()) manager->stop_checks();
}

}  // namespace corvalune::search::model
